/*
 * Finds, lists and generates keys on a token through PKCS#11. Private keys are listed by CKA_ID
 * and filtered by which other objects share that ID, while the public objects of one ID are read
 * on a session opened for the call. Secret keys are listed in two steps: listSecretKeys collects
 * the handles and secretKeyLabels turns them into labels and 32-bit numbers. Generation runs on
 * the current login's session, and a new RSA pair gets an ID computed from its public key, written
 * to both halves.
 */
#include "ops/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "frame/lock.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/codec.h"
#include "ops/key_cache.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "ops/templates.h"
#include "pki/rsa.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

constexpr size_t kMaxListedKeys = 100;
constexpr size_t kMaxSecretKeys = 100;

// Each condition is a lookup of its own on the token, so the filter costs up to two per private
// key, and none for filter 0. The default branch serves filter 4, because privateKeyIds turns
// unknown filters away first.
bool passes(int filter, const PKI_Buf& keyId, CK_SESSION_HANDLE session) {
  switch (filter) {
    case kKeyPairsOnly:
      return !objectWithIdExists(kCertificate, keyId, session) &&
             objectWithIdExists(kPublicKey, keyId, session);
    case 0:
      return true;
    case 1:
      return objectWithIdExists(kPublicKey, keyId, session);
    case 2:
      return objectWithIdExists(kCertificate, keyId, session);
    case 3:
      return objectWithIdExists(kPublicKey, keyId, session) &&
             objectWithIdExists(kCertificate, keyId, session);
    default:
      return !objectWithIdExists(kCertificate, keyId, session);
  }
}

bool knownFilter(int filter) { return filter >= kKeyPairsOnly && filter <= 4; }

// Runs work on a session of the call for the slot; the session's release decides the result when it
// fails.
int onCallSession(int slotIndex, const std::function<int(CK_SESSION_HANDLE)>& work) {
  CallSession session;
  int rc = session.open(slotIndex);
  if (rc != kOk) return rc;
  rc = work(session.handle());
  int released = session.release();
  return released != kOk ? released : rc;
}

// Generation needs a started library, a bound module and the current slot's login.
int generationSession(CK_SESSION_HANDLE& session) {
  // The order settles which code a caller sees when several conditions are missing: a library not
  // started is reported before an unbound module, and that before a missing login.
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  return kOk;
}

}  // namespace

int privateKeyIds(int filter, std::string& list) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  std::vector<CK_OBJECT_HANDLE> handles;
  int rc = listObjects(kPrivateKey, session, handles);
  if (rc != kOk) return rc;
  if (handles.empty()) {
    list.clear();
    return kNoPrivateKeys;
  }
  size_t listed = 0;
  for (CK_OBJECT_HANDLE h : handles) {
    PKI_Buf keyId;
    rc = readObjectId(session, h, keyId);
    if (rc != kOk) return rc;
    // An unknown filter is noticed at the first key.
    if (!knownFilter(filter)) return kBadKeyIdFilter;
    if (!passes(filter, keyId, session)) continue;
    // Only keys that pass the filter count: the 100th is still listed, the 101st ends the call.
    if (++listed > kMaxListedKeys) return kOutOfMemory;
    list += toHexUpper(keyId.start, keyId.len) + ";";
  }
  return kOk;
}

// The certificate is delivered before the public key is looked up, so a later failure can follow a
// delivery that has already happened. Either object alone is enough for success.
int publicObjectsOf(int slotIndex, const char* keyIdHex,
                    const std::function<int(const std::string&)>& deliverCert,
                    const std::function<int(const std::string&)>& deliverPubKey) {
  if (!state().binding.moduleBound) return kNotBound;
  return onCallSession(slotIndex, [&](CK_SESSION_HANDLE session) -> int {
    if (!keyIdHex) return kKeyIdEmpty;
    PKI_Buf id;
    // The ID is decoded inside the session's work, so a malformed one is reported only after the
    // slot could be opened.
    int e = id.initHex(keyIdHex);
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return kPkiInvalidInput;
    }
    bool found = false, read = false;
    CK_OBJECT_HANDLE h = 0;
    // Values that fit these rooms come with the check of a remembered handle, in one call.
    unsigned char certRoom[4096];
    CK_ATTRIBUTE certValue{CKA_VALUE, certRoom, sizeof certRoom};
    int rc = publicObjectById(kCertificate, session, id, h, &certValue, 1, read);
    // Only an empty ID ends the call here. Any other failed lookup means no certificate was found,
    // and the public key still gets its chance.
    if (rc == kKeyIdEmpty) return rc;
    if (rc == kOk) {
      PKI_Buf value;
      std::string text;
      // The room holds the value only when read is set. After a fresh search, or for a certificate
      // over 4096 bytes, which fails the check of the remembered handle, the value is read
      // separately.
      rc = read ? bufOfBytes(certRoom, certValue.ulValueLen, value)
                : readObjectValue(session, h, kCertificate, value);
      if (rc == kOk) rc = derToBase64(value, text);
      if (rc == kOk) rc = deliverCert(text);
      if (rc != kOk) return rc;
      found = true;
    }
    // The certificate alone is asked for: the public key is not looked up.
    if (!deliverPubKey) return found ? kOk : kNoSuchObject;
    unsigned char modulusRoom[2048], exponentRoom[64];
    CK_ATTRIBUTE parts[] = {{CKA_MODULUS, modulusRoom, sizeof modulusRoom},
                            {CKA_PUBLIC_EXPONENT, exponentRoom, sizeof exponentRoom}};
    // A failed lookup is no error of its own: the result is then kOk if the certificate was
    // delivered and kNoSuchObject if not.
    if (publicObjectById(kPublicKey, session, id, h, parts, 2, read) == kOk) {
      PKI_Buf spki;
      PKI_RSAParts rsa;
      // An empty part is readObjectValue's to report.
      if (read && parts[0].ulValueLen > 0 && parts[1].ulValueLen > 0) {
        // Modulus and exponent are put together into a SubjectPublicKeyInfo here, so both branches
        // leave the same kind of DER for publicKeyItemOfDer.
        rc = rsaPartsOf(modulusRoom, parts[0].ulValueLen, exponentRoom, parts[1].ulValueLen, rsa);
        if (rc == kOk) rc = spkiOfRsaParts(rsa, spki);
      } else {
        rc = readObjectValue(session, h, kPublicKey, spki);
      }
      if (rc != kOk) return rc;
      std::string item;
      rc = publicKeyItemOfDer(spki, item);
      if (rc == kOk) rc = deliverPubKey(item);
      if (rc != kOk) return rc;
      found = true;
    }
    return found ? kOk : kNoSuchObject;
  });
}

int listSecretKeys(std::vector<CK_OBJECT_HANDLE>& keys) {
  CK_SESSION_HANDLE session = 0;
  int rc = generationSession(session);
  if (rc != kOk) return rc;
  rc = listObjects(kSecretKey, session, keys);
  if (rc != kOk) return rc;
  if (keys.empty()) return kNoSecretKeys;
  // Exactly 100 keys are accepted. More are refused as a whole, although keys is already filled by
  // then.
  if (keys.size() > kMaxSecretKeys) return kOutOfMemory;
  return kOk;
}

// Label and handle are appended in the same pass, so the nth handle belongs to the nth label. On
// failure both outputs keep what was added before.
int secretKeyLabels(const std::vector<CK_OBJECT_HANDLE>& keys, std::string& labels,
                    std::vector<unsigned int>& handles) {
  for (CK_OBJECT_HANDLE h : keys) {
    CK_OBJECT_CLASS cls = 0;
    CK_KEY_TYPE type = 0;
    CK_BBOOL token = 0, priv = 0;
    char label[100] = {};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &token, sizeof token},
                           {CKA_PRIVATE, &priv, sizeof priv},
                           {CKA_LABEL, label, sizeof label}};
    int rc = getObjectAttributes(h, tmpl, 5);
    if (rc != kOk) return rc;
    // Handles travel as 32-bit numbers: refuse rather than cut one.
    if (h > 0xFFFFFFFFul) return kGeneralError;
    if (!labels.empty()) labels += ";";
    // Up to the length the module gave, and no further than the label's own text.
    labels.append(label, strnlen(label, std::min<CK_ULONG>(tmpl[4].ulValueLen, sizeof label)));
    handles.push_back(static_cast<unsigned int>(h));
  }
  return kOk;
}

// Works in three stages: the token makes the pair, the public parts are read back to compute the
// identifier, and the identifier is written to the public and then the private key. out is filled
// only after all of them succeed.
int generateKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                    bool outputsGiven, GeneratedPair& out) {
  CK_SESSION_HANDLE session = 0;
  int rc = generationSession(session);
  if (rc != kOk) return rc;
  // A negative number would turn into a huge unsigned modulus length in the cast below.
  if (keyBits < 0) return static_cast<int>(CKR_ATTRIBUTE_VALUE_INVALID);
  // Refused before the token is asked, so a missing output leaves no key pair behind.
  if (!outputsGiven) return kNullOutput;
  KeyPairTemplates t;
  buildKeyPairTemplates(t, label, static_cast<CK_ULONG>(keyBits));
  const CK_BBOOL ext = extractable ? CK_TRUE : CK_FALSE, sens = sensitive ? CK_TRUE : CK_FALSE;
  // The position of these attributes is looked up in the private template, so this code does not
  // depend on their order there. Any nonzero argument counts as true.
  t.set(false, templateIndex(t.priv, CKA_EXTRACTABLE), CKA_EXTRACTABLE, &ext, 1);
  t.set(false, templateIndex(t.priv, CKA_SENSITIVE), CKA_SENSITIVE, &sens, 1);
  CK_MECHANISM mech{x931 ? CKM_RSA_X9_31_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0, unused = 0;
  rc = generateKeyOnToken(session, mech, true, t.pub, KeyPairTemplates::kCount, t.priv,
                          KeyPairTemplates::kCount, nullptr, 0, pub, priv, unused);
  if (rc != kOk) return rc;

  // The identifier of the key as the token made it.
  PKI_RSAParts parts;
  rc = readRsaPublicParts(session, pub, parts);
  // An unreadable modulus or exponent is reported under the code for a bad public key attribute;
  // other failures pass through unchanged.
  if (rc == kAttributeInvalid || rc == kNoMemory) return kBadPublicKeyAttribute;
  if (rc != kOk) return rc;
  PKI_Buf keyId;
  rc = keyIdFromRsaParts(keyId, parts);
  if (rc != kOk) return rc;
  // The templates have done their work in the generation, so entry 0 of each is reused to carry
  // CKA_ID into the attribute call. The identifier depends on the finished public key and could
  // not be part of the generation request.
  t.set(true, 0, CKA_ID, keyId.start, static_cast<size_t>(keyId.len));
  rc = setObjectAttribute(pub, t.pub[0]);
  if (rc != kOk) return rc;
  t.set(false, 0, CKA_ID, keyId.start, static_cast<size_t>(keyId.len));
  rc = setObjectAttribute(priv, t.priv[0]);
  if (rc != kOk) return rc;
  toHexLower(out.keyIdHex, keyId.len, keyId.start);
  out.privateKey = priv;
  out.publicKey = pub;
  return kOk;
}

// Builds one template for all three algorithms and cuts it short for DES and triple DES. Arguments
// are checked in the order mechanism, AES length, output, all before the token creates anything.
int generateSecretKey(int mechanism, const char* label, int keyLength, int extractable, int sensitive,
                      bool outputGiven, CK_OBJECT_HANDLE& key) {
  CK_SESSION_HANDLE session = 0;
  int rc = generationSession(session);
  if (rc != kOk) return rc;

  // 100 bytes, zero-filled; a label of 100 characters or more is cut to 99.
  char field[100] = {};
  // Copying at most 99 bytes leaves the last byte zero, so the field stays a terminated string for
  // the test and the strcpy below.
  if (label) std::memcpy(field, label, strnlen(label, sizeof field - 1));

  CK_KEY_TYPE type;
  CK_MECHANISM_TYPE gen;
  const char* defaultLabel;
  switch (mechanism) {
    case 0:
      type = CKK_DES;
      gen = CKM_DES_KEY_GEN;
      defaultLabel = "DES secret key";
      break;
    case 1:
      type = CKK_DES3;
      gen = CKM_DES3_KEY_GEN;
      defaultLabel = "DES3 secret key";
      break;
    case 2:
      type = CKK_AES;
      gen = CKM_AES_KEY_GEN;
      defaultLabel = "AES secret key";
      break;
    default:
      return kBadKeyGenMechanism;
  }
  // A null label and an empty one both end up here, as the field then still starts with a zero
  // byte.
  if (!field[0]) std::strcpy(field, defaultLabel);
  CK_ULONG valueLen = 0;
  // keyLength is in bits and matters for AES only, where CKA_VALUE_LEN wants bytes: 256 becomes
  // 32. For the DES mechanisms it is ignored, even when it makes no sense.
  if (mechanism == 2) {
    if (keyLength == 128)
      valueLen = 16;
    else if (keyLength == 192)
      valueLen = 24;
    else if (keyLength == 256)
      valueLen = 32;
    else
      return kBadKeyLength;
  }
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE;
  // Only the value 1 means true here, whereas generateKeyPair takes any nonzero value: 2 gives
  // CK_FALSE in this function and CK_TRUE there.
  CK_BBOOL ext = extractable == 1 ? CK_TRUE : CK_FALSE, sens = sensitive == 1 ? CK_TRUE : CK_FALSE;
  // CKA_VALUE_LEN has to stay last. DES and triple DES keys have a fixed length, so the call below
  // passes 9 entries for them and leaves it out, and all 10 for AES.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_LABEL, field, sizeof field},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_DECRYPT, &yes, 1},
                         {CKA_EXTRACTABLE, &ext, 1},
                         {CKA_SENSITIVE, &sens, 1},
                         {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
  if (!outputGiven) return kNullOutput;  // before the key exists, so none is left behind
  CK_MECHANISM mech{gen, nullptr, 0};
  CK_OBJECT_HANDLE unusedPub = 0, unusedPriv = 0;
  return generateKeyOnToken(session, mech, false, nullptr, 0, nullptr, 0, tmpl, mechanism == 2 ? 10 : 9,
                            unusedPub, unusedPriv, key);
}

}  // namespace kmtvxe
