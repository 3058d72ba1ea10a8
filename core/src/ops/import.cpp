/*
 * Writes keys and certificates to the token and deletes them. Imports decode the input to DER,
 * derive a label and key identifier where the input type provides them, write the objects and read
 * back the CKA_ID the token holds. Private keys, PKCS#12 files, deletion and injectCertificate use
 * the current login session, while public keys and certificates use a session on the slot the
 * caller names. Errors of the PKI classes are logged with their own number and returned as one of
 * this library's result codes.
 */
#include "ops/import.h"

#include <memory>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/codec.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/pkcs12.h"
#include "pki/rsa.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// Certificate, subject (commonName "pki" when empty) and key identifier of certificate bytes.
int certificateFacts(const PKI_Buf& der, PKI_Certificate& cert, SubjectFields& subject, PKI_Buf& keyId) {
  int e = cert.load(&der);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kPkiCertLoad;
  }
  e = cert.getSubj(&subject);
  if (e != 0) {
    logErrorCode("PKI_Certificate.getSubj", e);
    return kPkiCertSubject;
  }
  // The default is stored in subject itself, so it reaches both the object's label and the text
  // injectCertificate builds.
  if (subject.commonName.empty()) subject.commonName = "pki";
  std::unique_ptr<PKI_RSAAgent> key;
  e = cert.getPubKey(key);
  if (e != 0 || !key) {
    // A missing key without an error code is logged as 1, so the log does not show 0 for a
    // failure.
    logErrorCode("PKI_Certificate.getPubKey", e ? e : 1);
    return kPkiCertPublicKey;
  }
  // The identifier is derived from the public key, so a certificate and a public key imported
  // separately get the same one and can be matched on the token.
  e = PKI_Extensions::getHash(key.get(), &keyId);
  if (e != 0) {
    logErrorCode("PKI_Extensions.getHash", e);
    return kPkiKeyIdDigest;
  }
  return kOk;
}

// The CKA_ID the token holds for an object, as upper-case hex.
int keyIdText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, std::string& hex) {
  PKI_Buf id;
  int rc = readObjectId(session, h, id);
  if (rc != kOk) return rc;
  hex = toHexUpper(id.start, id.len);
  return kOk;
}

// A write whose object exists afterwards: created, or already there (its handle handed back).
bool objectThere(int writeResult) { return writeResult == kOk || writeResult == kSameObject; }

// What a PKCS#12 file gives the token: the certificate, its public key and the private key, as DER,
// under the commonName and the key identifier of the certificate's key.
struct Pkcs12Items {
  std::string label;
  PKI_Buf certDer, pubDer, privDer, keyId;
};

// Runs completely before anything is written, so an unreadable file or a wrong password leaves the
// token unchanged. On failure items may be partly filled, and the caller drops it.
int readPkcs12(const char* path, const char* password, Pkcs12Items& items) {
  PKI_PKCS12 p12;
  int e = p12.load(path ? path : "", password ? password : "");
  if (e != 0) {
    logErrorCode("PKI_PKCS12.load", e);
    return kPkiP12Load;
  }
  PKI_Certificate cert;
  if ((e = p12.getCert(&cert)) != 0) {
    logErrorCode("PKI_PKCS12.getCert", e);
    return kPkiP12Cert;
  }
  SubjectFields subject;
  if ((e = cert.getSubj(&subject)) != 0) {
    logErrorCode("PKI_Certificate.getSubj", e);
    return kPkiCertSubject;
  }
  items.label = subject.commonName.empty() ? "pki" : subject.commonName;
  if ((e = cert.writeToBuffer(&items.certDer, 0)) != 0) {
    logErrorCode("PKI_Certificate.writeToBuffer", e);
    return kPkiCertWrite;
  }
  // The public key comes from the certificate, not from the private key in the file.
  std::unique_ptr<PKI_RSAAgent> pub;
  e = cert.getPubKey(pub);
  if (e != 0 || !pub) {
    logErrorCode("PKI_Certificate.getPubKey", e ? e : 1);
    return kPkiCertPublicKey;
  }
  if ((e = pub->save2Buffer(&items.pubDer, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER)) != 0) {
    logErrorCode("PKI_RSAAgent.save2Buffer", e);
    return kPkiKeySave;
  }
  PKI_RSAAgent priv;
  if ((e = p12.getPrvKey(&priv)) != 0) {
    logErrorCode("PKI_RSAAgent.getPrvKey", e);
    return kPkiP12Key;
  }
  if ((e = priv.save2Buffer(&items.privDer, "", PKI_KEYTYPE_PRIVATE, PKI_FMT_DER)) != 0) {
    logErrorCode("PKI_RSAAgent.save2Buffer", e);
    return kPkiKeySave;
  }
  // One identifier, computed from the certificate's key, serves all three objects and ties them
  // together on the token.
  if ((e = PKI_Extensions::getHash(pub.get(), &items.keyId)) != 0) {
    logErrorCode("PKI_Extensions.getHash", e);
    return kPkiKeyIdDigest;
  }
  return kOk;
}

// Types 0 and 3, on the current slot's login session: every write is tried; the first failure is the
// result, and the private key's identifier is read back when the key is there.
int importPrivateKeyMaterial(int objectType, const char* object, const char* p12Password, unsigned char token,
                             std::string& keyIdHex, bool& handOut) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_OBJECT_HANDLE certH = 0, pubH = 0, privH = 0;
  // Slots are certificate, public key, private key. Type 0 writes only the last, and the other two
  // stay kOk.
  int results[3] = {kOk, kOk, kOk};
  if (objectType == 0) {
    PKI_Buf der, noId;
    int rc = base64ToDer(object, der);
    if (rc != kOk) return rc;
    // A bare key is written with an empty identifier, so the one handed back has to be read from
    // the token afterwards.
    results[2] =
        writeObjectToToken("RSA Private Key", noId, session, token, der, kPrivateKey, 1, 1, privH, "");
  } else {
    Pkcs12Items items;
    int rc = readPkcs12(object, p12Password, items);
    if (rc != kOk) return rc;
    const char* label = items.label.c_str();
    results[0] =
        writeObjectToToken(label, items.keyId, session, token, items.certDer, kCertificate, 0, 0, certH, "");
    results[1] =
        writeObjectToToken(label, items.keyId, session, token, items.pubDer, kPublicKey, 1, 0, pubH, "");
    results[2] =
        writeObjectToToken(label, items.keyId, session, token, items.privDer, kPrivateKey, 1, 1, privH, "");
  }
  int rc = kOk;
  // The order of the array decides which failure is reported. With kSameObject for the certificate
  // and kOk for both keys, the result is kSameObject, yet the key identifier is still handed out.
  // Objects already written are not removed when a later write fails.
  for (int r : results)
    if (rc == kOk) rc = r;
  if (objectThere(results[2])) {
    // A failed read-back replaces the write results and leaves handOut false.
    int read = keyIdText(session, privH, keyIdHex);
    if (read != kOk) return read;
    handOut = true;
  }
  return rc;
}

// The label and key identifier of a public key (type 1) or a certificate (type 2).
int describePublicObject(int objectType, const PKI_Buf& der, PKI_Buf& keyId, std::string& label) {
  if (objectType == 2) {
    PKI_Certificate cert;
    SubjectFields subject;
    int rc = certificateFacts(der, cert, subject, keyId);
    if (rc != kOk) return rc;
    label = subject.commonName;
    return kOk;
  }
  PKI_RSAAgent key;
  int e = key.load(&der, PKI_KEY_PUBLIC, "");
  if (e != 0) {
    logErrorCode("PKI_RSAAgent.load", e);
    return kPkiKeyLoad;
  }
  if ((e = PKI_Extensions::getHash(&key, &keyId)) != 0) {
    logErrorCode("PKI_Extensions.getHash", e);
    return kPkiKeyIdDigest;
  }
  label = "RSA Public Key";
  return kOk;
}

// Types 1 and 2, on a session of the slot the caller names.
int importPublicObject(int slotIndex, int sessionType, int objectType, const char* object,
                       unsigned char token, std::string& keyIdHex, bool& handOut) {
  PKI_Buf der, id;
  // Decoding and describing come before the session is opened, so malformed input is rejected
  // without touching the slot.
  int rc = objectType == 2 ? armouredCertificateToDer(object, der) : base64ToDer(object, der);
  if (rc != kOk) return rc;
  std::string label;
  rc = describePublicObject(objectType, der, id, label);
  if (rc != kOk) return rc;
  CK_SLOT_ID slotId = 0;
  rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  // Session objects in a session this call opens and closes would be gone before the caller could
  // use them.
  auto rec = state().sessions.find(slotId);
  // Session type 0 is accepted only if the slot already has a logged-in session on record. The
  // record is read before session.open, so it shows the state before this call.
  if (sessionType == 0 && (rec == state().sessions.end() || !rec->second.loggedIn)) return kBadSessionType;
  CallSession session;
  rc = session.open(slotIndex);
  if (rc != kOk) return rc;
  CK_OBJECT_HANDLE h = 0;
  const int kind = objectType == 2 ? kCertificate : kPublicKey;
  const int written = writeObjectToToken(label.c_str(), id, session.handle(), token, der, kind,
                                         objectType == 2 ? 0 : 1, 0, h, "");
  // The identifier is read while the session is still open, since the object handle is used
  // through it.
  const int read = objectThere(written) ? keyIdText(session.handle(), h, keyIdHex) : kOk;
  // Released explicitly so that a failure can be returned. It outranks a write error, which in
  // turn outranks a read error.
  int released = session.release();
  if (released != kOk) return released;
  // Set even when the write failed, so a true handOut does not prove that the object exists; the
  // return value has to be checked as well.
  handOut = true;
  return written != kOk ? written : read;
}

}  // namespace

// Types 0 to 2 look the object up by identifier and overwrite the given handle. Type 3 uses the
// handle directly and ignores keyIdHex.
int deleteObject(int objectType, const char* keyIdHex, unsigned long handle) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_OBJECT_HANDLE target = handle;
  if (objectType >= 0 && objectType <= 2) {
    PKI_Buf id;
    int e = id.initHex(keyIdHex ? keyIdHex : "");
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return kPkiNotHex;
    }
    // Indexed by objectType: 0 private key, 1 public key, 2 certificate. The order must match the
    // numbers importObject uses for those kinds.
    static const int kinds[3] = {kPrivateKey, kPublicKey, kCertificate};
    int rc = findObjectById(kinds[objectType], id, session, target);
    if (rc != kOk) return rc;
  } else if (objectType != 3) {
    return kBadObjectKind;
  }
  return destroyObject(session, target);
}

// Stores a certificate on the token in the current login session, after offering accept the token
// serial, a space and the subject text. Any result but kOk from accept cancels the import and is
// returned as it is.
int injectCertificate(const char* certificate, const std::function<int(const std::string&)>& accept) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  PKI_Buf der, keyId;
  int rc = armouredCertificateToDer(certificate, der);
  if (rc != kOk) return rc;
  PKI_Certificate cert;
  SubjectFields subject;
  rc = certificateFacts(der, cert, subject, keyId);
  if (rc != kOk) return rc;

  // Everything that can fail is done before the write, so a failure leaves no certificate behind.
  std::string serial;
  rc = getTokenSerial(serial, state().current.slotIndex);
  if (rc != kOk) return rc;
  PKI_X509Ptr x;
  rc = duplicateCert(cert, x);
  if (rc != kOk) return rc;
  getSurnameAndGivenName(subject, X509_get_subject_name(x.get()));
  std::string text;
  subjectFieldsToText(text, subject);
  // Runs before the write, which can still fail, so accept must not take its call as proof that
  // the certificate was stored.
  rc = accept(serial + " " + text);
  if (rc != kOk) return rc;
  CK_OBJECT_HANDLE h = 0;
  return writeObjectToToken(subject.commonName.c_str(), keyId, session, 1, der, kCertificate, 0, 0, h, "");
}

int importObject(int slotIndex, int sessionType, int objectType, const char* object, const char* p12Password,
                 std::string& keyIdHex, bool& handOut) {
  // Cleared first, so every early return leaves it false.
  handOut = false;
  // Only session type 1 sets the token flag; any other value gives 0.
  const unsigned char token = sessionType == 1 ? 1 : 0;
  // These two types ignore slotIndex and work on the current login session. The remaining values
  // go to importPublicObject, which treats everything except 2 as a public key.
  if (objectType == 0 || objectType == 3)
    return importPrivateKeyMaterial(objectType, object, p12Password, token, keyIdHex, handOut);
  return importPublicObject(slotIndex, sessionType, objectType, object, token, keyIdHex, handOut);
}

}  // namespace kmtvxe
