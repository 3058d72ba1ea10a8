// Object exports: deletion, certificate injection and import of keys, certificates and PKCS#12 files.
#include <cstring>
#include <memory>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/pkcs12.h"
#include "pki/rsa.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// Base64 text (PEM armour and line breaks ignored) to bytes: 0, 1021 or 1120.
int decodeText(const char* text, PKI_Buf& der, bool addArmour) {
  // A null text is treated as an empty one. Certificates are decoded with addArmour set and keys
  // without it; a failure to add the armour has its own code, 1121.
  PKI_Buf in;
  int e = in.init(text ? text : "");
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return 1021;
  }
  if (addArmour) {
    PKI_Buf armoured;
    e = PKI_Convert::addHeader(&in, &armoured, "CERTIFICATE");
    if (e != 0) {
      logErrorCode("PKI_Convert.addHeader", e);
      return 1121;
    }
    // After the swap the armoured text is the input, so the conversion below serves both cases.
    in.swap(armoured);
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  return 0;
}

// Certificate, subject (commonName "pki" when empty) and key identifier of certificate bytes.
int certificateFacts(const PKI_Buf& der, PKI_Certificate& cert, SubjectFields& subject, PKI_Buf& keyId) {
  // Stops at the first failure with the outputs partly filled, so callers must not use them unless
  // the result is 0.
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
  // The common name becomes the label of the token object, so it must not stay empty.
  if (subject.commonName.empty()) subject.commonName = "pki";
  PKI_RSAAgent* raw = nullptr;
  e = cert.getPubKey(&raw);
  // Ownership is taken before the result is tested, so a key handed back together with an error is
  // freed as well.
  std::unique_ptr<PKI_RSAAgent> key(raw);
  if (e != 0 || !key) {
    // A call that returns 0 but gives no key is logged as 1, so that the log never shows success
    // for a failure.
    logErrorCode("PKI_Certificate.getPubKey", e ? e : 1);
    return 1000;
  }
  // The identifier is a hash of the public key. Import computes it the same way for a lone public
  // key, so a certificate and its key get the same identifier and can be matched on the token.
  e = PKI_Extensions::getHash(key.get(), &keyId);
  if (e != 0) {
    logErrorCode("PKI_Extensions.getHash", e);
    return kPkiKeyIdDigest;
  }
  return 0;
}

// The CKA_ID the token holds for an object, as upper-case hex.
int keyIdText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, std::string& hex) {
  PKI_Buf id;
  int rc = readObjectId(session, h, id);
  if (rc != 0) return rc;
  hex = toHexUpper(id.start, id.len);
  return 0;
}

// A write whose object exists afterwards: created, or already there (its handle handed back).
bool objectThere(int writeResult) { return writeResult == 0 || writeResult == kSameObject; }

}  // namespace

extern "C" {

// Types 0 to 2 look the object up by its hexadecimal identifier and ignore the handle passed in;
// type 3 deletes exactly that handle and ignores the identifier.
KMTVXE_API int deleteObj(int objectType, const char* keyId, unsigned long handle, int* status) {
  ExportCall call("deleteObj", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
    CK_OBJECT_HANDLE target = handle;
    if (objectType >= 0 && objectType <= 2) {
      PKI_Buf id;
      int e = id.initHex(keyId ? keyId : "");
      if (e != 0) {
        logErrorCode("PKI_Buf.initHex", e);
        KX_FAIL(call, 1022);
      }
      // Indexed by objectType, so the order matters: 0 is the private key, 1 the public key, 2 the
      // certificate.
      static const int kinds[3] = {kPrivateKey, kPublicKey, kCertificate};
      int rc = findObjectById(kinds[objectType], id, session, target);
      if (rc != 0) KX_FAIL(call, rc);
    } else if (objectType != 3) {
      KX_FAIL(call, kBadObjectKind);
    }
    int rc = destroyObject(session, target);
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, "Delete object has been run successfully.");
  });
}

KMTVXE_API int injectCert(const char* certificate, char* information, int* status) {
  ExportCall call("injectCert", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
    PKI_Buf der, keyId;
    int rc = decodeText(certificate, der, true);
    if (rc != 0) KX_FAIL(call, rc);
    PKI_Certificate cert;
    SubjectFields subject;
    rc = certificateFacts(der, cert, subject, keyId);
    if (rc != 0) KX_FAIL(call, rc);

    // Everything that can fail is done before the write, so a failure leaves no certificate behind.
    std::string serial;
    // The serial number is that of the current slot, which is also where the login session used
    // for the write comes from.
    rc = getTokenSerial(serial, state().current.slotIndex);
    if (rc != 0) KX_FAIL(call, rc);
    X509Ptr x(nullptr, X509_free);
    rc = duplicateCert(cert, x);
    if (rc != 0) KX_FAIL(call, rc);
    // The name returned by X509_get_subject_name belongs to the certificate, so x must stay alive
    // during this call.
    getSurnameAndGivenName(subject, X509_get_subject_name(x.get()));
    std::string text;
    subjectFieldsToText(text, subject);
    const std::string description = serial + " " + text;
    if (!information) KX_FAIL(call, kNullOutput);
    // The room includes the terminator, so the longest description accepted is one character
    // shorter than kRoomInjectInfo.
    if (description.size() + 1 > kRoomInjectInfo) KX_FAIL(call, kBufferTooSmall);

    CK_OBJECT_HANDLE h = 0;
    // The literal 1 is the value import passes for sessionType 1: the certificate is stored on the
    // token and outlives the session.
    rc = writeObjectToToken(subject.commonName.c_str(), keyId, session, 1, der, kCertificate, 0, 0, h, "");
    if (rc != 0) KX_FAIL(call, rc);
    // The size was tested against the same room above, so the copy fits.
    copyWithNul(information, description, kRoomInjectInfo);
    KX_SUCCEED(call, "injectCert has been run successfully.");
  });
}

// Types 0 (private key) and 3 (PKCS#12) use the current login session and ignore slot. Types 1
// (public key) and 2 (certificate) open a session on the given slot.
KMTVXE_API int import(int slot, int sessionType, int objectType, const char* object, const char* p12Password,
                      char* keyId, int* keyIdLen, int* status) {
  ExportCall call("import", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (sessionType != 0 && sessionType != 1) KX_FAIL(call, 632);
    if (objectType < 0 || objectType > 3) KX_FAIL(call, kBadObjectKind);
    const unsigned char token = sessionType == 1 ? 1 : 0;
    // Without somewhere to put the identifier nothing is written to the token.
    if (!keyId || !keyIdLen) KX_FAIL(call, kNullOutput);

    // Hands the identifier out when it fits the callers' 256 bytes.
    auto giveKeyId = [&](const std::string& hex) -> int {
      if (!keyId || !keyIdLen) return kNullOutput;
      // The reported length leaves out the terminator: an identifier of 20 bytes gives 40
      // characters, so keyIdLen is 40 while 41 bytes of the buffer are used.
      if (!copyWithNul(keyId, hex, kRoomImportKeyId)) return static_cast<int>(kBufferTooSmall);
      *keyIdLen = static_cast<int>(hex.size());
      return 0;
    };
    // Takes the line from its caller, so the recorded place is the return that was taken and not
    // this lambda.
    auto finish = [&](int rc, int line) {
      return rc == 0 ? call.succeed("import has been run successfully.", line) : call.fail(rc, line);
    };

    if (objectType == 0 || objectType == 3) {
      CK_SESSION_HANDLE session = 0;
      if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
      CK_OBJECT_HANDLE certH = 0, pubH = 0, privH = 0;
      // Results in the order certificate, public key, private key. An entry that is not written
      // stays 0 and counts as success, which lets type 0 fill only the last one.
      int results[3] = {0, 0, 0};
      if (objectType == 0) {
        PKI_Buf der, noId;
        int rc = decodeText(object, der, false);
        if (rc != 0) KX_FAIL(call, rc);
        // The identifier passed in is empty for a lone private key; the one given to the caller is
        // read back from the token object further down.
        results[2] =
            writeObjectToToken("RSA Private Key", noId, session, token, der, kPrivateKey, 1, 1, privH, "");
      } else {
        PKI_PKCS12 p12;
        int e = p12.load(object ? object : "", p12Password ? p12Password : "");
        if (e != 0) {
          logErrorCode("PKI_PKCS12.load", e);
          KX_FAIL(call, 1110);
        }
        PKI_Certificate cert;
        if ((e = p12.getCert(&cert)) != 0) {
          logErrorCode("PKI_PKCS12.getCert", e);
          KX_FAIL(call, 1111);
        }
        SubjectFields subject;
        if ((e = cert.getSubj(&subject)) != 0) {
          logErrorCode("PKI_Certificate.getSubj", e);
          KX_FAIL(call, kPkiCertSubject);
        }
        if (subject.commonName.empty()) subject.commonName = "pki";
        // All parts are extracted and encoded before the first write, so an unreadable file or a
        // wrong password leaves nothing on the token.
        PKI_Buf certDer, pubDer, privDer, id;
        if ((e = cert.writeToBuffer(&certDer, 0)) != 0) {
          logErrorCode("PKI_Certificate.writeToBuffer", e);
          KX_FAIL(call, kPkiCertWrite);
        }
        PKI_RSAAgent* raw = nullptr;
        e = cert.getPubKey(&raw);
        std::unique_ptr<PKI_RSAAgent> pub(raw);
        if (e != 0 || !pub) {
          logErrorCode("PKI_Certificate.getPubKey", e ? e : 1);
          KX_FAIL(call, 1000);
        }
        // The public key comes from the certificate, not from the private key in the file.
        if ((e = pub->save2Buffer(&pubDer, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER)) != 0) {
          logErrorCode("PKI_RSAAgent.save2Buffer", e);
          KX_FAIL(call, 1100);
        }
        PKI_RSAAgent priv;
        if ((e = p12.getPrvKey(&priv)) != 0) {
          logErrorCode("PKI_RSAAgent.getPrvKey", e);
          KX_FAIL(call, 1112);
        }
        if ((e = priv.save2Buffer(&privDer, "", PKI_KEYTYPE_PRIVATE, PKI_FMT_DER)) != 0) {
          logErrorCode("PKI_RSAAgent.save2Buffer", e);
          KX_FAIL(call, 1100);
        }
        // One identifier serves all three objects, which ties them together on the token.
        if ((e = PKI_Extensions::getHash(pub.get(), &id)) != 0) {
          logErrorCode("PKI_Extensions.getHash", e);
          KX_FAIL(call, kPkiKeyIdDigest);
        }
        const char* label = subject.commonName.c_str();
        // The three writes do not depend on each other: a certificate that is already there does
        // not keep the keys from being stored. Nothing is undone when a later write fails.
        results[0] = writeObjectToToken(label, id, session, token, certDer, kCertificate, 0, 0, certH, "");
        results[1] = writeObjectToToken(label, id, session, token, pubDer, kPublicKey, 1, 0, pubH, "");
        results[2] = writeObjectToToken(label, id, session, token, privDer, kPrivateKey, 1, 1, privH, "");
      }
      int rc = 0;
      // The first nonzero result is reported. With kSameObject, 0, 0 the call returns kSameObject,
      // yet the identifier is still handed out because the private key was written.
      for (int r : results)
        if (rc == 0) rc = r;
      // The identifier is read from the private key object when one is there to read.
      if (objectThere(results[2])) {
        std::string hex;
        int rr = keyIdText(session, privH, hex);
        if (rr != 0) return finish(rr, __LINE__);
        int g = giveKeyId(hex);
        // An identifier that does not fit is reported only when no write has failed; a failed
        // read, just above, is returned at once.
        if (g != 0 && rc == 0) rc = g;
      }
      return finish(rc, __LINE__);
    }

    // Types 1 and 2: a public key or a certificate, on the session of the given slot.
    PKI_Buf der, id;
    // Only certificate text gets armour added before decoding.
    int rc = decodeText(object, der, objectType == 2);
    if (rc != 0) KX_FAIL(call, rc);
    std::string label;
    if (objectType == 2) {
      PKI_Certificate cert;
      SubjectFields subject;
      rc = certificateFacts(der, cert, subject, id);
      if (rc != 0) KX_FAIL(call, rc);
      label = subject.commonName;
    } else {
      // The key is loaded only to check it and to compute its identifier; the token receives the
      // decoded bytes as they came.
      PKI_RSAAgent key;
      int e = key.load(&der, PKI_KEY_PUBLIC, "");
      if (e != 0) {
        logErrorCode("PKI_RSAAgent.load", e);
        KX_FAIL(call, kPkiKeyLoad);
      }
      if ((e = PKI_Extensions::getHash(&key, &id)) != 0) {
        logErrorCode("PKI_Extensions.getHash", e);
        KX_FAIL(call, kPkiKeyIdDigest);
      }
      label = "RSA Public Key";
    }
    CK_SLOT_ID slotId = 0;
    rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    // Session objects in a session this call opens and closes would be gone before the caller
    // could use them.
    auto rec = state().sessions.find(slotId);
    // The lookup uses find, so asking about a slot without a record does not add one.
    if (sessionType == 0 && (rec == state().sessions.end() || !rec->second.loggedIn)) KX_FAIL(call, 632);
    CallSession session;
    rc = session.open(slot);
    if (rc != 0) KX_FAIL(call, rc);
    CK_OBJECT_HANDLE h = 0;
    const int kind = objectType == 2 ? kCertificate : kPublicKey;
    // The result is kept rather than returned at once, because the session must be released first.
    const int write = writeObjectToToken(label.c_str(), id, session.handle(), token, der, kind,
                                         objectType == 2 ? 0 : 1, 0, h, "");
    std::string hex;
    // The identifier has to be read while the session is still open. After a failed write hex
    // stays empty.
    int readResult = objectThere(write) ? keyIdText(session.handle(), h, hex) : 0;
    int rel = session.release();
    if (rel != 0) return finish(rel, __LINE__);
    // Runs even after a failed write, where the empty text sets keyIdLen to 0. The returns below
    // rank the write result first, then the read, then the fit, so kSameObject is returned with a
    // usable identifier.
    int g = giveKeyId(hex);
    if (write != 0) return finish(write, __LINE__);
    if (readResult != 0) return finish(readResult, __LINE__);
    return finish(g, __LINE__);
  });
}

}  // extern "C"
