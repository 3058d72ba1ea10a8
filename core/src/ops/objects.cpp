/*
 * Finds, reads, writes and destroys objects on a PKCS#11 token, and wraps its key generation,
 * encryption, decryption and digest calls. A search starts in beginSearch and then either stops at
 * the first match for a CKA_ID (findObjectById) or visits a whole class in batches (walkObjects).
 * Writing parses the certificate or RSA key first, fills an ObjectTemplate from it and ends in one
 * C_CreateObject. The calls that can add, change or remove a key first run forgetPrivateKeys, so
 * that no remembered key handle outlives the change.
 */
#include "ops/objects.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/key_cache.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/certificate.h"
#include "pki/rsa.h"

namespace kmtvxe {
namespace {

// Starts a search, finishing one left open by an earlier failure.
int beginSearch(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  // A session can hold one search at a time, so a search abandoned halfway makes this call answer
  // CKR_OPERATION_ACTIVE. Functions below count on the recovery here: they return at once when
  // C_FindObjects fails, without closing their search.
  CK_RV rv = fl()->C_FindObjectsInit(session, tmpl, count);
  if (rv == CKR_OPERATION_ACTIVE) {
    CK_RV f = fl()->C_FindObjectsFinal(session);
    if (f != CKR_OK) logErrorCode("C_FindObjectsFinal", static_cast<long>(f));
    rv = fl()->C_FindObjectsInit(session, tmpl, count);
    if (rv != CKR_OK) logErrorCode("C_FindObjectsInit", static_cast<long>(rv));
    return kOk;
  }
  return static_cast<int>(rv);
}

// Reads one attribute's value whole: a CK_RV, or 526 when the module gives no length. Room for most
// values is offered first, so that one call usually does (each call costs a module such as SoftHSM2 a
// look at its files); a longer value is read after asking its size.
int readValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
              std::vector<unsigned char>& out) {
  // A 1,200-byte certificate fits and costs one call. A 5,000-byte one costs three: the first
  // finds the room too small, the second learns the length 5,000, the third fills a vector of that
  // size.
  unsigned char room[4096];
  CK_ATTRIBUTE a{type, room, sizeof room};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  // The length test also catches CK_UNAVAILABLE_INFORMATION, which is the largest CK_ULONG: it
  // must not be used as a count of bytes in room. Such a value goes on to the size query below.
  if (rv == CKR_OK && a.ulValueLen <= sizeof room) {
    out.assign(room, room + a.ulValueLen);
    return kOk;
  }
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return static_cast<int>(rv);
  a = CK_ATTRIBUTE{type, nullptr, 0};
  rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return kAttributeInvalid;
  out.assign(a.ulValueLen, 0);
  a.pValue = out.data();
  rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The module may write fewer bytes than it announced, so the vector is cut to the length of the
  // last call.
  out.resize(a.ulValueLen);
  return kOk;
}

// Reads one attribute whole. 526 when it is empty.
int readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                  std::vector<unsigned char>& out) {
  // For attributes that make no sense when empty, such as a modulus. Callers that accept an empty
  // value use readValue directly.
  int rc = readValue(session, object, type, out);
  if (rc != kOk) return rc;
  return out.empty() ? static_cast<int>(kAttributeInvalid) : static_cast<int>(kOk);
}

// The result only points at the value, so what p points at must outlive each use of the attribute.
// The const_cast is there because CK_ATTRIBUTE has a non-const pointer; the templates built here
// are only read by the module.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}

// A negative length becomes 0, since converted to CK_ULONG it would turn into a huge size.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const PKI_Buf& b) {
  return attr(t, b.start, b.len > 0 ? static_cast<size_t>(b.len) : 0);
}

CK_ATTRIBUTE attrParts(CK_ATTRIBUTE_TYPE t, const unsigned char* p, int32_t n) {
  return attr(t, p, n > 0 ? static_cast<size_t>(n) : 0);
}

// A key written by an earlier step under the same identifier and kind.
bool sameObjectExists(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& out) {
  // Any failure of the lookup counts as no such object, not just an empty result, and out is then
  // left alone. An empty identifier never matches, so objects without one are not taken for
  // duplicates of each other.
  if (!keyId.start || keyId.len < 1) return false;
  CK_OBJECT_HANDLE h = 0;
  if (findObjectById(kind, keyId, session, h) != 0) return false;
  out = h;
  return true;
}

}  // namespace

// Writes cls only when it returns true. The kinds are the library's own numbers and do not equal
// the CKO_ values, so a kind must pass through here before it goes into a template.
bool classOfKind(int kind, CK_OBJECT_CLASS& cls) {
  switch (kind) {
    case kPrivateKey:
      cls = CKO_PRIVATE_KEY;
      return true;
    case kPublicKey:
      cls = CKO_PUBLIC_KEY;
      return true;
    case kSecretKey:
      cls = CKO_SECRET_KEY;
      return true;
    case kData:
      cls = CKO_DATA;
      return true;
    case kCertificate:
      cls = CKO_CERTIFICATE;
      return true;
    default:
      return false;
  }
}

int getObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId) {
  if (!fl()) return kNoFunctionList;
  // keyId.len plays two parts: here it is the room the caller offers, and after a successful read
  // it becomes the length of the identifier. Offering 20 bytes for an 8-byte CKA_ID leaves
  // keyId.len at 8.
  CK_ATTRIBUTE a{CKA_ID, keyId.start, static_cast<CK_ULONG>(keyId.len > 0 ? keyId.len : 0)};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= static_cast<CK_ULONG>(keyId.len))
    keyId.len = static_cast<int32_t>(a.ulValueLen);
  return kOk;
}

// Gives the first match the module returns; if several objects share class and CKA_ID, nothing
// here tells the caller so. object is written only on success.
int findObjectById(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& object) {
  if (!fl()) return kNoFunctionList;
  if (!keyId.start || keyId.len < 1) return kKeyIdEmpty;
  // cls must stay in scope until the search has started, because the template holds its address.
  CK_OBJECT_CLASS cls;
  if (!classOfKind(kind, cls)) return kBadObjectKind;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, keyId.start, static_cast<CK_ULONG>(keyId.len)},
  };
  int rc = beginSearch(session, tmpl, 2);
  if (rc != 0) return rc;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  CK_RV rv = fl()->C_FindObjects(session, &h, 1, &found);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The search is closed before the result is judged, so that a search without a match also leaves
  // the session free for the next one.
  rv = fl()->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (found == 0) return kNoSuchObject;
  object = h;
  return kOk;
}

namespace {

// The module is asked for this many handles at a time.
constexpr CK_ULONG kSearchBatch = 64;

// Walks every object of a kind (0, 1, 2 or 4) once, in batches, handing each handle to visit.
template <typename Visit>
int walkObjects(int kind, CK_SESSION_HANDLE session, Visit visit) {
  CK_OBJECT_CLASS cls;
  // Data objects are refused here although classOfKind knows them, so listing and counting them
  // gives kBadObjectKind while findObjectById accepts them.
  if (kind == kData || !classOfKind(kind, cls)) return kBadObjectKind;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  int rc = beginSearch(session, tmpl, 1);
  if (rc != kOk) return rc;
  CK_OBJECT_HANDLE batch[kSearchBatch];
  // Only an empty batch ends the loop; a part-filled one does not. With 150 objects the calls
  // bring 64, 64, 22 and 0 handles.
  for (;;) {
    CK_ULONG got = 0;
    CK_RV rv = fl()->C_FindObjects(session, batch, kSearchBatch, &got);
    if (rv != CKR_OK) return static_cast<int>(rv);  // the next search's recovery finishes this one
    if (got == 0) break;
    // The second bound keeps the loop inside the array even if the module reports more handles
    // than it was asked for.
    for (CK_ULONG i = 0; i < got && i < kSearchBatch; ++i) visit(batch[i]);
  }
  // The result is ignored because every handle has been visited by now.
  fl()->C_FindObjectsFinal(session);
  return kOk;
}

}  // namespace

int findObjectsByClass(int kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG capacity,
                       CK_ULONG& count) {
  if (!fl()) return kNoFunctionList;
  CK_ULONG n = 0;
  // n goes on counting past capacity, so a caller with too little room learns how much it needs:
  // 10 objects and a capacity of 4 store 4 handles and give count 10. If the walk fails midway,
  // count keeps its old value but handles may be partly filled.
  int rc = walkObjects(kind, session, [&](CK_OBJECT_HANDLE h) {
    if (handles && n < capacity) handles[n] = h;
    ++n;
  });
  if (rc != kOk) return rc;
  count = n;
  return kOk;
}

int getObjectAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (!fl()) return kNoFunctionList;
  const CurrentSlot& cur = state().current;
  // Without a current slot the session handle is 0, which PKCS#11 keeps as the invalid handle, so
  // the refusal comes from the module and no separate code is needed.
  CK_SESSION_HANDLE h = cur.any ? slotSession(cur.slotId).sessionHandle : 0;
  return static_cast<int>(fl()->C_GetAttributeValue(h, object, tmpl, count));
}

int setObjectAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE& attribute) {
  if (!fl()) return kNoFunctionList;
  forgetPrivateKeys();  // a key's CKA_ID may be what changes
  const CurrentSlot& cur = state().current;
  CK_SESSION_HANDLE h = cur.any ? slotSession(cur.slotId).sessionHandle : 0;
  return static_cast<int>(fl()->C_SetAttributeValue(h, object, &attribute, 1));
}

int destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  if (!fl()) return kNoFunctionList;
  // The handle may be one the key cache remembers. Forgetting before the call, whatever its
  // outcome, costs at most a new lookup.
  forgetPrivateKeys();
  return static_cast<int>(fl()->C_DestroyObject(session, object));
}

int generateKeyOnToken(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, bool keyPair,
                       CK_ATTRIBUTE_PTR pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl,
                       CK_ULONG privCount, CK_ATTRIBUTE_PTR secretTmpl, CK_ULONG secretCount,
                       CK_OBJECT_HANDLE& pubKey, CK_OBJECT_HANDLE& privKey, CK_OBJECT_HANDLE& secretKey) {
  if (!fl()) return kNoFunctionList;
  forgetPrivateKeys();  // a new key may carry an ID already remembered
  // keyPair decides which arguments count: with it the public and private templates and handles,
  // without it the secret ones. The unused handles are not touched.
  if (keyPair)
    return static_cast<int>(fl()->C_GenerateKeyPair(session, &mechanism, pubTmpl, pubCount, privTmpl,
                                                    privCount, &pubKey, &privKey));
  return static_cast<int>(fl()->C_GenerateKey(session, &mechanism, secretTmpl, secretCount, &secretKey));
}

int tokenEncrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  // Init and the single-part call belong together on the same session. outLen is the room in out
  // on entry and the length produced on return; if the init fails it keeps its entry value.
  CK_RV rv = fl()->C_EncryptInit(session, &mechanism, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  return static_cast<int>(fl()->C_Encrypt(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

int tokenDecrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  // Same two steps and the same double use of outLen as tokenEncrypt.
  CK_RV rv = fl()->C_DecryptInit(session, &mechanism, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  return static_cast<int>(fl()->C_Decrypt(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

int tokenDigest(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, const unsigned char* data,
                CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  // As in tokenEncrypt, but a digest needs no key.
  CK_RV rv = fl()->C_DigestInit(session, &mechanism);
  if (rv != CKR_OK) return static_cast<int>(rv);
  return static_cast<int>(fl()->C_Digest(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

bool objectWithIdExists(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE h = 0;
  return findObjectById(kind, keyId, session, h) == kOk;
}

int listObjects(int kind, CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& handles) {
  // Cleared even when no module is bound, so old handles never survive a failure. A walk that
  // breaks off can still leave the handles met so far, so the list counts only when the result is
  // 0.
  handles.clear();
  if (!fl()) return kNoFunctionList;
  return walkObjects(kind, session, [&](CK_OBJECT_HANDLE h) { handles.push_back(h); });
}

int readObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId) {
  if (!fl()) return kNoFunctionList;
  CK_ATTRIBUTE a{CKA_ID, nullptr, 0};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The upper limit keeps the length within the int that allocate takes.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 0x7FFFFFF0ul) return kAttributeInvalid;
  PKI_Buf buf;
  // An object with an empty CKA_ID is no error: the second read is skipped and keyId ends up as a
  // new, empty buffer.
  if (a.ulValueLen > 0) {
    if (buf.allocate(static_cast<int>(a.ulValueLen)) != 0) {
      logErrorCode("PKI_Buf.allocate", 1);
      return kNoMemory;
    }
    int rc = getObjectId(session, object, buf);
    if (rc != 0) return rc;
  }
  // Swapped in last, so keyId keeps its old content on every failure above.
  keyId.swap(buf);
  return kOk;
}

int readRsaPublicParts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_RSAParts& parts) {
  if (!fl()) return kNoFunctionList;
  std::vector<unsigned char> modulus, exponent;
  // Both in one call where they fit the room offered (a 16384-bit modulus does), else one by one.
  unsigned char modulusRoom[2048], exponentRoom[64];
  CK_ATTRIBUTE both[] = {{CKA_MODULUS, modulusRoom, sizeof modulusRoom},
                         {CKA_PUBLIC_EXPONENT, exponentRoom, sizeof exponentRoom}};
  // Both lengths are checked even after CKR_OK, because an empty or unavailable length must not
  // reach assign. Any doubt leads to the separate reads, which give the precise error: the
  // module's own code, or 526 for an empty part.
  if (fl()->C_GetAttributeValue(session, object, both, 2) == CKR_OK && both[0].ulValueLen > 0 &&
      both[0].ulValueLen <= sizeof modulusRoom && both[1].ulValueLen > 0 &&
      both[1].ulValueLen <= sizeof exponentRoom) {
    modulus.assign(modulusRoom, modulusRoom + both[0].ulValueLen);
    exponent.assign(exponentRoom, exponentRoom + both[1].ulValueLen);
  } else {
    int rc = readAttribute(session, object, CKA_MODULUS, modulus);
    if (rc != 0) return rc;
    rc = readAttribute(session, object, CKA_PUBLIC_EXPONENT, exponent);
    if (rc != 0) return rc;
  }
  return rsaPartsOf(modulus.data(), modulus.size(), exponent.data(), exponent.size(), parts);
}

int rsaPartsOf(const void* modulus, size_t modulusLength, const void* exponent, size_t exponentLength,
               PKI_RSAParts& parts) {
  // Old parts go first, so no private component of an earlier key can stay beside the new modulus
  // and exponent.
  parts.clear();
  if (!parts.set(PKI_RSAParts::kModulus, static_cast<const unsigned char*>(modulus), modulusLength) ||
      !parts.set(PKI_RSAParts::kPublicExponent, static_cast<const unsigned char*>(exponent), exponentLength))
    return kNoMemory;
  return kOk;
}

int bufOfBytes(const void* bytes, size_t length, PKI_Buf& out) {
  // The length is compared before the cast; otherwise a size above INT32_MAX could arrive at
  // allocate as a negative or small number.
  if (length > static_cast<size_t>(INT32_MAX) || out.allocate(static_cast<int>(length)) != 0) {
    logErrorCode("PKI_Buf.allocate", 1);
    return kNoMemory;
  }
  // With length 0 the source may be a null pointer, as data() of an empty vector can be, and
  // memcpy must not be given one.
  if (length > 0) std::memcpy(out.start, bytes, length);
  out.len = static_cast<int32_t>(length);
  return kOk;
}

int spkiOfRsaParts(const PKI_RSAParts& parts, PKI_Buf& out) {
  PKI_RSAAgent key;
  int e = key.load(&parts);
  if (e != 0) {
    logErrorCode("PKI_RSAAgent.load", e);
    return kPkiKeyLoad;
  }
  // A failed save returns its own code unchanged, while a failed load above is mapped to
  // kPkiKeyLoad.
  e = key.save2Buffer(&out, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER);
  if (e != 0) logErrorCode("PKI_RSAAgent.save2Buffer", e);
  return e;
}

int readObjectValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int kind, PKI_Buf& out) {
  if (!fl()) return kNoFunctionList;
  // A public key is rebuilt from its modulus and exponent instead of read from one attribute.
  // Private and secret keys match neither branch and get kBadObjectKind.
  if (kind == kPublicKey) {
    PKI_RSAParts parts;
    int rc = readRsaPublicParts(session, object, parts);
    if (rc != 0) return rc;
    return spkiOfRsaParts(parts, out);
  }
  if (kind == kData || kind == kCertificate) {
    std::vector<unsigned char> value;
    // readValue and not readAttribute, so that a data object with an empty value reads as empty
    // and not as 526.
    int rc = readValue(session, object, CKA_VALUE, value);
    return rc != kOk ? rc : bufOfBytes(value.data(), value.size(), out);
  }
  return kBadObjectKind;
}

// Goes through a loaded key object and getHash, the same call privateKeyTemplate uses, so a public
// key on the token and its private key written here come to the same identifier.
int keyIdFromRsaParts(PKI_Buf& keyId, const PKI_RSAParts& parts) {
  PKI_RSAAgent key;
  int e = key.load(&parts);
  if (e != 0) {
    logErrorCode("PKI_RSAAgent.load", e);
    return kPkiKeyLoad;
  }
  e = PKI_Extensions::getHash(&key, &keyId);
  if (e != 0) {
    logErrorCode("PKI_Extensions.load", e);
    return kPkiKeyIdDigest;
  }
  return kOk;
}

namespace {

// One object's creation template and everything its attributes point at, alive until C_CreateObject
// returns.
struct ObjectTemplate {
  // The attributes point into this very object, so it must not be copied or moved once they are
  // filled, and label must be set before a template function runs. The CKA_ID bytes are the
  // exception: they stay in the caller's keyId.
  std::string label;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL token = CK_FALSE, privateFlag = CK_FALSE;
  CK_KEY_TYPE keyType = CKK_RSA;  // the only key algorithm the library writes
  CK_OBJECT_CLASS cls = 0;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  PKI_Certificate cert;
  PKI_Buf der, subject, issuer, serial;
  PKI_RSAAgent key;
  PKI_RSAParts parts;
  std::vector<CK_ATTRIBUTE> attributes;
};

int certificateTemplate(const PKI_Buf& object, const PKI_Buf& keyId, ObjectTemplate& t) {
  int e = t.cert.load(&object);
  // Each failure logs the library's own code and, through the comma operator, returns the code for
  // that step.
  if (e != 0) return logErrorCode("PKI_Certificate.load", e), kPkiCertLoad;
  // The token gets the certificate as encoded again from the parsed form, not the caller's bytes.
  if ((e = t.cert.writeToBuffer(&t.der, 0)) != 0)
    return logErrorCode("PKI_Certificate.writeToBuffer", e), kPkiCertWrite;
  if ((e = t.cert.getSubjDER(&t.subject)) != 0)
    return logErrorCode("PKI_Certificate.getSubjDER", e), kPkiCertSubject;
  if ((e = t.cert.getIssuerDER(&t.issuer)) != 0)
    return logErrorCode("PKI_Certificate.getIssuerDER", e), kPkiCertIssuer;
  if ((e = t.cert.getSerialNoDER(&t.serial)) != 0)
    return logErrorCode("PKI_Certificate.getSerialNoDER", e), kPkiCertSerial;
  t.cls = CKO_CERTIFICATE;
  // The length 1 is the size of a CK_BBOOL; class and type are CK_ULONG values and need sizeof.
  // This object is written as not modifiable, unlike the public key below.
  t.attributes = {attr(CKA_CLASS, &t.cls, sizeof t.cls),
                  attr(CKA_TOKEN, &t.token, 1),
                  attr(CKA_PRIVATE, &t.privateFlag, 1),
                  attr(CKA_MODIFIABLE, &t.no, 1),
                  attr(CKA_LABEL, t.label.data(), t.label.size()),
                  attr(CKA_CERTIFICATE_TYPE, &t.certType, sizeof t.certType),
                  attr(CKA_SUBJECT, t.subject),
                  attr(CKA_ISSUER, t.issuer),
                  attr(CKA_SERIAL_NUMBER, t.serial),
                  attr(CKA_VALUE, t.der),
                  attr(CKA_ID, keyId)};
  return kOk;
}

int publicKeyTemplate(const PKI_Buf& object, const PKI_Buf& keyId, ObjectTemplate& t) {
  int e = t.key.load(&object, PKI_KEY_PUBLIC, "");
  if (e != 0) return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
  // The attributes need the bare numbers, so the loaded key is taken apart into t.parts, which
  // then owns the bytes the attributes point at.
  if ((e = t.key.dump2Struct(&t.parts)) != 0)
    return logErrorCode("PKI_RSAAgent.dump2Struct", e), kPkiKeyFormat;
  t.cls = CKO_PUBLIC_KEY;
  t.attributes = {attr(CKA_CLASS, &t.cls, sizeof t.cls),
                  attr(CKA_TOKEN, &t.token, 1),
                  attr(CKA_PRIVATE, &t.privateFlag, 1),
                  attr(CKA_MODIFIABLE, &t.yes, 1),
                  attr(CKA_LABEL, t.label.data(), t.label.size()),
                  attr(CKA_KEY_TYPE, &t.keyType, sizeof t.keyType),
                  attr(CKA_ID, keyId),
                  attr(CKA_DERIVE, &t.no, 1),
                  attr(CKA_ENCRYPT, &t.yes, 1),
                  attr(CKA_VERIFY, &t.yes, 1),
                  attr(CKA_WRAP, &t.yes, 1),
                  attrParts(CKA_MODULUS, t.parts.modulus, t.parts.modulusLength),
                  attrParts(CKA_PUBLIC_EXPONENT, t.parts.publicExponent, t.parts.publicExponentLength)};
  return kOk;
}

// A private key written with an empty keyId gets the identifier derived from it, left in keyId; an
// object of that identifier already there gives 633 and its handle.
int privateKeyTemplate(const PKI_Buf& object, const char* keyPassword, CK_SESSION_HANDLE session,
                       PKI_Buf& keyId, CK_OBJECT_HANDLE& existing, ObjectTemplate& t) {
  int e = t.key.load(&object, PKI_KEY_PRIVATE, keyPassword);
  if (e != 0) return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
  if ((e = t.key.dump2Struct(&t.parts)) != 0)
    return logErrorCode("PKI_RSAAgent.dump2Struct", e), kPkiKeyFormat;
  // The identifier has to exist before the attribute list is built, since the list takes keyId's
  // pointer and length as they are then.
  if (!keyId.start || keyId.len < 1) {
    PKI_RSAAgent again;
    if ((e = again.load(&object, PKI_KEY_PRIVATE, keyPassword)) != 0)
      return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
    if ((e = PKI_Extensions::getHash(&again, &keyId)) != 0)
      return logErrorCode("PKI_Extensions.load", e), kPkiKeyIdDigest;
    // writeObjectToToken made this check while keyId was still empty, when it could find nothing,
    // so it is made again with the derived identifier. keyId keeps that value even if the write
    // fails later.
    if (sameObjectExists(kPrivateKey, keyId, session, existing)) return kSameObject;
  }
  const PKI_RSAParts& p = t.parts;
  t.cls = CKO_PRIVATE_KEY;
  // A private key written here can never be read back out: always private and sensitive.
  t.attributes = {attr(CKA_CLASS, &t.cls, sizeof t.cls),
                  attr(CKA_TOKEN, &t.token, 1),
                  attr(CKA_PRIVATE, &t.yes, 1),
                  attr(CKA_LABEL, t.label.data(), t.label.size()),
                  attr(CKA_ID, keyId),
                  attr(CKA_KEY_TYPE, &t.keyType, sizeof t.keyType),
                  attr(CKA_DERIVE, &t.no, 1),
                  attr(CKA_DECRYPT, &t.yes, 1),
                  attr(CKA_SIGN, &t.yes, 1),
                  attr(CKA_UNWRAP, &t.yes, 1),
                  attr(CKA_EXTRACTABLE, &t.no, 1),
                  attr(CKA_SENSITIVE, &t.yes, 1),
                  attrParts(CKA_MODULUS, p.modulus, p.modulusLength),
                  attrParts(CKA_PRIVATE_EXPONENT, p.privateExponent, p.privateExponentLength),
                  attrParts(CKA_PUBLIC_EXPONENT, p.publicExponent, p.publicExponentLength),
                  attrParts(CKA_PRIME_1, p.prime1, p.prime1Length),
                  attrParts(CKA_PRIME_2, p.prime2, p.prime2Length),
                  attrParts(CKA_EXPONENT_1, p.exponent1, p.exponent1Length),
                  attrParts(CKA_EXPONENT_2, p.exponent2, p.exponent2Length),
                  attrParts(CKA_COEFFICIENT, p.coefficient, p.coefficientLength)};
  return kOk;
}

}  // namespace

// Kind alone picks the template; algorithm is only checked to be 0 or 1. out is set on success
// and, with kSameObject, to the handle of the object already there.
int writeObjectToToken(const char* label, PKI_Buf& keyId, CK_SESSION_HANDLE session, unsigned char token,
                       const PKI_Buf& object, int kind, int algorithm, unsigned char privateFlag,
                       CK_OBJECT_HANDLE& out, const char* keyPassword) {
  if (!fl()) return kNoFunctionList;
  forgetPrivateKeys();  // a new key may carry an ID already remembered
  // Comes before the input checks, so a known identifier is answered with the existing object even
  // when the new content is empty or unreadable.
  if (sameObjectExists(kind, keyId, session, out)) return kSameObject;
  if (!object.start || object.len < 1) return kObjectEmpty;
  if (algorithm != 0 && algorithm != 1) return kBadAlgorithm;
  ObjectTemplate t;
  t.label = label ? label : "";
  t.token = token ? CK_TRUE : CK_FALSE;
  // Only the value 1 makes the object private, while any nonzero token makes it permanent. A
  // private key ignores this flag, as its template always sets CKA_PRIVATE.
  t.privateFlag = privateFlag == 1 ? CK_TRUE : CK_FALSE;
  int rc;
  switch (kind) {
    case kCertificate:
      rc = certificateTemplate(object, keyId, t);
      break;
    case kPublicKey:
      rc = publicKeyTemplate(object, keyId, t);
      break;
    case kPrivateKey:
      rc = privateKeyTemplate(object, keyPassword, session, keyId, out, t);
      break;
    // Secret keys and data objects end here: this function has no template for them.
    default:
      rc = kBadObjectKind;
  }
  if (rc != kOk) return rc;
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv =
      fl()->C_CreateObject(session, t.attributes.data(), static_cast<CK_ULONG>(t.attributes.size()), &h);
  if (rv != CKR_OK) return static_cast<int>(rv);
  out = h;
  return kOk;
}

}  // namespace kmtvxe
