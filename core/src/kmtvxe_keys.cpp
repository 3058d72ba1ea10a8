// Key exports: key IDs of private keys, the public objects of a key ID, secret keys, and key
// generation on the token of the current login.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/rsa.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Counts the keys that pass the filter, not those on the token: 100 are listed and the 101st ends
// the walk with 548.
constexpr size_t kMaxListedKeys = 100;

// Any lookup failure counts as absent, not just a missing object.
bool present(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE h = 0;
  return findObjectById(kind, keyId, session, h) == 0;
}

// The private-key walk: the key IDs of the current slot's private keys that pass `filter`
// (-1: the key-pair test). 0, 517 (no private keys, list empty), 629, 548 or a layer code.
int privateKeyWalk(int filter, std::string& list) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_ULONG count = 0;
  // The first search has no buffer and only counts; the second fills a vector of that size.
  int rc = findObjectsByClass(kPrivateKey, session, nullptr, 0, count);
  if (rc != 0) return rc;
  if (count == 0) {
    list.clear();
    return 517;
  }
  std::vector<CK_OBJECT_HANDLE> handles(count, 0);
  CK_ULONG got = 0;
  rc = findObjectsByClass(kPrivateKey, session, handles.data(), count, got);
  if (rc != 0) return rc;
  // If the second search finds fewer objects, the unused zero handles at the end are dropped
  // rather than read as objects.
  if (got < handles.size()) handles.resize(got);
  size_t listed = 0;
  for (CK_OBJECT_HANDLE h : handles) {
    PKI_Buf keyId;
    rc = readObjectId(session, h, keyId);
    if (rc != 0) return rc;
    bool take = false;
    // The filters test what else carries the same key ID. A private key with a certificate but no
    // public key passes 0 and 2 only; one with a public key but no certificate passes -1, 0, 1 and
    // 4.
    switch (filter) {
      case -1:
        take = !present(kCertificate, keyId, session) && present(kPublicKey, keyId, session);
        break;
      case 0:
        take = true;
        break;
      case 1:
        take = present(kPublicKey, keyId, session);
        break;
      case 2:
        take = present(kCertificate, keyId, session);
        break;
      case 3:
        take = present(kPublicKey, keyId, session) && present(kCertificate, keyId, session);
        break;
      case 4:
        take = !present(kCertificate, keyId, session);
        break;
      default:
        // Reached only when there is a private key to test: with none on the token, an unknown
        // filter gives 517 instead.
        return 629;
    }
    if (!take) continue;
    if (++listed > kMaxListedKeys) return 548;
    // Each ID is followed by a semicolon, the last one too: two keys give "0A1B;2C3D;".
    list += toHexUpper(keyId.start, keyId.len) + ";";
  }
  return 0;
}

// Turns the walk's result into the export's answer. 517 is handled before the null check, so it is
// reported even without a buffer, and an existing buffer then holds an empty string. The line
// number comes from the caller, so both exports report their own place.
int writeKeyIdList(ExportCall& call, int rc, char* out, const std::string& list, const char* success,
                   int line) {
  if (rc == 517) {
    if (out) out[0] = 0;
    return call.fail(rc, line);
  }
  if (rc != 0) return call.fail(rc, line);
  if (!out) return call.fail(kNullOutput, line);
  if (!copyWithNul(out, list, kRoomKeyIdList)) return call.fail(kBufferTooSmall, line);
  return call.succeed(success, line);
}

}  // namespace

extern "C" {

// Lists the private keys that have a public key but no certificate under the same ID, by way of
// the internal filter -1.
KMTVXE_API int getKeyPairs(char* keyIds, int* status) {
  ExportCall call("getKeyPairs", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    std::string list;
    int rc = privateKeyWalk(-1, list);
    return writeKeyIdList(call, rc, keyIds, list, "getKeyPairs has been run successfully.", __LINE__);
  });
}

KMTVXE_API int getKeysId(int filter, char* keyIds, int* status) {
  ExportCall call("getKeysId", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    std::string list;
    // The key-pair test is internal: a negative filter is as invalid as any other outside 0 to 4.
    int rc = privateKeyWalk(filter < 0 ? 5 : filter, list);
    return writeKeyIdList(call, rc, keyIds, list, "getKeysId has been run successfully.", __LINE__);
  });
}

// Looks up the certificate and then the public key of one ID, in a session opened for this call.
// Either one is enough for success, and when both exist both buffers are filled. Once the session
// is open, every return has to go through the end lambda, which releases it.
KMTVXE_API int getPublicObject(int slot, const char* keyId, char* cert, char* pubKey, int* status) {
  ExportCall call("getPublicObject", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CallSession session;
    int rc = session.open(slot);
    if (rc != 0) KX_FAIL(call, rc);
    // Releases the session before reporting. A release failure replaces the code, even that of a
    // successful call.
    auto end = [&](int code, int line) {
      int rel = session.release();
      if (rel != 0) code = rel;
      return code == 0 ? call.succeed("getPublicObject has been run successfully.", line)
                       : call.fail(code, line);
    };
    if (!keyId) return end(kKeyIdEmpty, __LINE__);
    PKI_Buf id;
    int e = id.initHex(keyId);
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return end(1021, __LINE__);
    }
    bool found = false;
    CK_OBJECT_HANDLE h = 0;
    rc = findObjectById(kCertificate, id, session.handle(), h);
    // An empty key ID ends the call here. Any other failed lookup just means no certificate, and
    // the search goes on to the public key.
    if (rc == kKeyIdEmpty) return end(rc, __LINE__);
    if (rc == 0) {
      // Each buffer is required only once its object has been found, so a caller may pass a null
      // cert for an ID that has no certificate.
      if (!cert) return end(kNullOutput, __LINE__);
      PKI_Buf value, text;
      rc = readObjectValue(session.handle(), h, kCertificate, value);
      if (rc != 0) return end(rc, __LINE__);
      e = PKI_Convert::der2Pem(&value, &text, false);
      if (e != 0) {
        logErrorCode("PKI_Convert.der2Pem", e);
        return end(kPkiBase64, __LINE__);
      }
      // No terminator of its own: the callers zero-fill.
      if (static_cast<size_t>(text.len) + 1 > kRoomPublicObject) return end(kBufferTooSmall, __LINE__);
      std::memcpy(cert, text.start, static_cast<size_t>(text.len));
      found = true;
    }
    // A failure here is not returned as such: the found flag decides at the end between success
    // and kNoSuchObject.
    rc = findObjectById(kPublicKey, id, session.handle(), h);
    if (rc == 0) {
      if (!pubKey) return end(kNullOutput, __LINE__);
      PKI_Buf spki;
      rc = readObjectValue(session.handle(), h, kPublicKey, spki);
      if (rc != 0) return end(rc, __LINE__);
      // d2i_PUBKEY moves the pointer it is given, so it works on a copy and spki.start stays at
      // the start of the buffer.
      const unsigned char* p = spki.start;
      PkeyPtr key(spki.start ? d2i_PUBKEY(nullptr, &p, spki.len) : nullptr, EVP_PKEY_free);
      if (!key) {
        // OpenSSL keeps errors in a queue per thread; a failed parse is removed so that a later
        // call does not pick it up.
        ERR_clear_error();
        return end(1000, __LINE__);
      }
      std::string item;
      rc = publicKeyItem(key.get(), item);
      if (rc != 0) return end(rc, __LINE__);
      // The extra byte is room for the terminator, which the copy below does not write.
      if (item.size() + 1 > kRoomPublicObject) return end(kBufferTooSmall, __LINE__);
      std::memcpy(pubKey, item.data(), item.size());
      found = true;
    }
    return end(found ? 0 : kNoSuchObject, __LINE__);
  });
}

// Returns two parallel lists: the first label belongs to the first handle, and so on. Both are
// collected locally and copied out at the end, so a key that cannot be read leaves the caller's
// buffers untouched.
KMTVXE_API int getSecKeyHandle(char* labels, unsigned int* handles, int* status) {
  ExportCall call("getSecKeyHandle", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
    CK_ULONG count = 0;
    int rc = findObjectsByClass(kSecretKey, session, nullptr, 0, count);
    if (rc != 0) KX_FAIL(call, rc);
    if (count == 0) KX_FAIL(call, 637);
    std::vector<CK_OBJECT_HANDLE> found(count, 0);
    CK_ULONG got = 0;
    rc = findObjectsByClass(kSecretKey, session, found.data(), count, got);
    if (rc != 0) KX_FAIL(call, rc);
    if (got < found.size()) found.resize(got);
    // Refuses before any key is read; the caller's handle array is only expected to hold
    // kMaxSecKeyHandles entries.
    if (found.size() > kMaxSecKeyHandles) KX_FAIL(call, 548);
    if (!labels || !handles) KX_FAIL(call, kNullOutput);
    std::string text;
    std::vector<unsigned int> out;
    for (CK_OBJECT_HANDLE h : found) {
      CK_OBJECT_CLASS cls = 0;
      CK_KEY_TYPE type = 0;
      CK_BBOOL token = 0, priv = 0;
      char label[100] = {};
      // The label has to stay at index 4, because its returned length is read from tmpl[4] below.
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &token, sizeof token},
                             {CKA_PRIVATE, &priv, sizeof priv},
                             {CKA_LABEL, label, sizeof label}};
      rc = getObjectAttributes(h, tmpl, 5);
      if (rc != 0) KX_FAIL(call, rc);
      // Handles travel as 32-bit numbers: refuse rather than cut one.
      if (h > 0xFFFFFFFFul) KX_FAIL(call, kGeneralError);
      // Here the semicolon separates and does not end an entry: labels A and B give "A;B", unlike
      // the key ID lists.
      if (!text.empty()) text += ";";
      // Up to the length the module gave, and no further than the label's own text.
      text.append(label, strnlen(label, std::min<CK_ULONG>(tmpl[4].ulValueLen, sizeof label)));
      out.push_back(static_cast<unsigned int>(h));
    }
    if (!copyWithNul(labels, text, kRoomSecKeyLabels)) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(handles, out.data(), out.size() * sizeof(unsigned int));
    KX_SUCCEED(call, "getSecKeyHandle has been run successfully.");
  });
}

// Generates the pair, reads the modulus back, derives the key ID from it and writes that ID to
// both objects. The order is fixed: the ID depends on a modulus that does not exist before
// generation.
KMTVXE_API int genKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                          unsigned long* privateKeyHandle, unsigned long* publicKeyHandle, char* keyIdHex,
                          int* status) {
  ExportCall call("genKeyPair", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
    if (keyBits < 0) KX_FAIL(call, CKR_ATTRIBUTE_VALUE_INVALID);
    // Refused before the token is asked, so a missing output leaves no key pair behind.
    if (!keyIdHex || !privateKeyHandle || !publicKeyHandle) KX_FAIL(call, kNullOutput);
    KeyPairTemplates t;
    buildKeyPairTemplates(t, label, static_cast<CK_ULONG>(keyBits));
    // Any non-zero value counts as yes here, while genSymmetricKey accepts only 1.
    const CK_BBOOL ext = extractable ? CK_TRUE : CK_FALSE, sens = sensitive ? CK_TRUE : CK_FALSE;
    // The entries are found by attribute type, not by a fixed position, so the order inside the
    // private template may change.
    t.set(false, templateIndex(t.priv, CKA_EXTRACTABLE), CKA_EXTRACTABLE, &ext, 1);
    t.set(false, templateIndex(t.priv, CKA_SENSITIVE), CKA_SENSITIVE, &sens, 1);
    CK_MECHANISM mech{x931 ? CKM_RSA_X9_31_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0, unused = 0;
    // The true flag asks for a key pair; the last output is for a single secret key and stays
    // unused.
    int rc = generateKeyOnToken(session, mech, true, t.pub, KeyPairTemplates::kCount, t.priv,
                                KeyPairTemplates::kCount, nullptr, 0, pub, priv, unused);
    if (rc != 0) KX_FAIL(call, rc);

    // The modulus through the public template's first entry, then the identifier through it.
    t.setEmpty(true, 0, CKA_MODULUS, 0);
    // The first read learns the length and the second, with that much room, fetches the bytes. A
    // 2048-bit key gives 256.
    rc = getObjectAttributes(pub, t.pub, 1);
    if (rc != 0) KX_FAIL(call, rc);
    const CK_ULONG modLen = t.pub[0].ulValueLen;
    // PKCS#11 reports an attribute it cannot give with the special length
    // CK_UNAVAILABLE_INFORMATION. That value and anything above 65536 bytes are refused before
    // being used as an allocation size.
    if (modLen == 0 || modLen == CK_UNAVAILABLE_INFORMATION || modLen > 0x10000) KX_FAIL(call, 636);
    t.setEmpty(true, 0, CKA_MODULUS, modLen);
    rc = getObjectAttributes(pub, t.pub, 1);
    if (rc != 0) KX_FAIL(call, rc);
    PKI_RSAParts parts;
    parts.modulus = static_cast<unsigned char*>(std::malloc(t.pub[0].ulValueLen));
    parts.publicExponent = static_cast<unsigned char*>(std::malloc(3));
    if (!parts.modulus || !parts.publicExponent) KX_FAIL(call, 636);
    std::memcpy(parts.modulus, t.pub[0].pValue, t.pub[0].ulValueLen);
    parts.modulusLength = static_cast<int32_t>(t.pub[0].ulValueLen);
    // The exponent 65537 as big-endian bytes. It is not read back from the token, so it must match
    // the one the pair was generated with, or the key ID would be derived from the wrong public
    // key.
    const unsigned char exponent[3] = {0x01, 0x00, 0x01};
    std::memcpy(parts.publicExponent, exponent, 3);
    parts.publicExponentLength = 3;
    parts.complete = 0;
    PKI_Buf keyId;
    rc = keyIdFromRsaParts(keyId, parts);
    if (rc != 0) KX_FAIL(call, rc);

    // Entry 0 of each template is reused to carry the ID. The same bytes go to both objects, which
    // is how privateKeyWalk later finds the public key belonging to a private one.
    t.set(true, 0, CKA_ID, keyId.start, static_cast<size_t>(keyId.len));
    rc = setObjectAttribute(pub, t.pub[0]);
    if (rc != 0) KX_FAIL(call, rc);
    t.set(false, 0, CKA_ID, keyId.start, static_cast<size_t>(keyId.len));
    rc = setObjectAttribute(priv, t.priv[0]);
    if (rc != 0) KX_FAIL(call, rc);

    // Lower case here, while the key ID lists use upper case, so callers comparing the two must
    // ignore case.
    std::string hex;
    toHexLower(hex, keyId.len, keyId.start);
    // Copies the terminator as well: a 20-byte ID takes 41 bytes of the caller's buffer.
    std::memcpy(keyIdHex, hex.c_str(), hex.size() + 1);
    *privateKeyHandle = priv;
    *publicKeyHandle = pub;
    KX_SUCCEED(call, "generate key pair has been run successfully.");
  });
}

KMTVXE_API int genSymmetricKey(int mechanism, const char* label, int keyLength, int extractable,
                               int sensitive, unsigned long* keyHandle, int* status) {
  ExportCall call("genSymmetricKey", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CK_SESSION_HANDLE session = 0;
    if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);

    // 100 bytes, zero-filled; a label of 100 characters or more is cut to 99.
    char field[100] = {};
    // The last byte of the field is never written, so the text stays terminated. A null label
    // leaves the field empty and gets the default below.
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
        KX_FAIL(call, 638);
    }
    if (!field[0]) std::strcpy(field, defaultLabel);
    CK_ULONG valueLen = 0;
    // AES alone has a choice of length, given in bits and passed on in bytes: 192 becomes 24. DES
    // and DES3 keys have a fixed size, so keyLength is ignored for them.
    if (mechanism == 2) {
      if (keyLength == 128)
        valueLen = 16;
      else if (keyLength == 192)
        valueLen = 24;
      else if (keyLength == 256)
        valueLen = 32;
      else
        KX_FAIL(call, 639);
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    // Only the value 1 means yes; any other number, 2 included, gives CK_FALSE.
    CK_BBOOL ext = extractable == 1 ? CK_TRUE : CK_FALSE, sens = sensitive == 1 ? CK_TRUE : CK_FALSE;
    // The value length must stay last, since DES and DES3 leave it out by passing a count of 9
    // instead of 10. The label is sent as the full 100 bytes with its zeros, and getSecKeyHandle
    // cuts it at the first zero when reading it back.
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
    if (!keyHandle) KX_FAIL(call, kNullOutput);  // before the key exists, so none is left behind
    CK_MECHANISM mech{gen, nullptr, 0};
    CK_OBJECT_HANDLE key = 0, unusedPub = 0, unusedPriv = 0;
    // The false flag asks for a single secret key, so the pair templates are null and only the
    // last output is used.
    int rc = generateKeyOnToken(session, mech, false, nullptr, 0, nullptr, 0, tmpl, mechanism == 2 ? 10 : 9,
                                unusedPub, unusedPriv, key);
    if (rc != 0) KX_FAIL(call, rc);
    *keyHandle = key;
    KX_SUCCEED(call, "genSymmetricKey has been run successfully.");
  });
}

}  // extern "C"
