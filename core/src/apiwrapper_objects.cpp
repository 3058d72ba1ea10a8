// Token objects: reading values, key identifiers and writing certificates and RSA keys.
#include <cstdlib>
#include <cstring>

#include "apiwrapper.h"
#include "configlog.h"
#include "pki/certificate.h"
#include "pki/rsa.h"
#include "resultcodes.h"

namespace kmtvxe {
namespace {

// Reads one attribute whole: its size, then its value. 526 when it is empty.
int readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                  std::vector<unsigned char>& out) {
  // With a null pValue the token only reports the length, so this first call sizes the buffer for
  // the second.
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // Both an empty value and CK_UNAVAILABLE_INFORMATION end here. The latter is the largest
  // CK_ULONG, so it must be caught before it is used as an allocation size below.
  if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return kAttributeInvalid;
  out.assign(a.ulValueLen, 0);
  a.pValue = out.data();
  rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The second call sets ulValueLen again to the bytes it wrote, so the vector is cut to that
  // length rather than to the first answer.
  out.resize(a.ulValueLen);
  return 0;
}

// PKI_RSAParts owns malloc'd components.
unsigned char* mallocCopy(const std::vector<unsigned char>& v) {
  // The size is never zero here: readAttribute refuses empty values, so a null result means that
  // memory ran out. The copy must come from malloc because the parts structure releases it.
  auto* p = static_cast<unsigned char*>(std::malloc(v.size()));
  if (p) std::memcpy(p, v.data(), v.size());
  return p;
}

// The attribute only borrows the pointer, so whatever p points at must outlive the PKCS#11 call.
// The const_cast is needed because pValue is not const; C_CreateObject just reads the template.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}

// The buffer's length is signed. Without the test a length of -1 would turn into a huge size_t;
// here it becomes 0.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const PKI_Buf& b) {
  return attr(t, b.start, b.len > 0 ? static_cast<size_t>(b.len) : 0);
}

// A key component that is absent goes into the template with length 0; it is not dropped from it.
CK_ATTRIBUTE attrParts(CK_ATTRIBUTE_TYPE t, const unsigned char* p, int32_t n) {
  return attr(t, p, n > 0 ? static_cast<size_t>(n) : 0);
}

// A key written by an earlier step under the same identifier and kind.
bool sameObjectExists(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& out) {
  // An empty identifier matches nothing, so no search is made. The private-key branch of
  // writeObjectToToken relies on this and asks again once it has worked out an identifier.
  if (!keyId.start || keyId.len < 1) return false;
  CK_OBJECT_HANDLE h = 0;
  // Any nonzero result counts as no match, and out is then left alone.
  if (findObjectById(kind, keyId, session, h) != 0) return false;
  out = h;
  return true;
}

}  // namespace

// Both attributes are read into local vectors before parts is cleared, so a failing read leaves
// the caller's parts as they were. An empty or unavailable attribute comes back as
// kAttributeInvalid, which inGenCSR turns into its own code 537.
int readRsaPublicParts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_RSAParts& parts) {
  if (!fl()) return kNoFunctionList;
  std::vector<unsigned char> modulus, exponent;
  int rc = readAttribute(session, object, CKA_MODULUS, modulus);
  if (rc != 0) return rc;
  rc = readAttribute(session, object, CKA_PUBLIC_EXPONENT, exponent);
  if (rc != 0) return rc;
  parts.clear();
  parts.modulus = mallocCopy(modulus);
  parts.publicExponent = mallocCopy(exponent);
  // The lengths are set only after both pointers are known to be good. If just one copy succeeded,
  // it stays in parts, which owns it.
  if (!parts.modulus || !parts.publicExponent) return kNoMemory;
  parts.modulusLength = static_cast<int32_t>(modulus.size());
  parts.publicExponentLength = static_cast<int32_t>(exponent.size());
  parts.complete = 0;
  return 0;
}

// A public key has no single stored value to copy, so it is rebuilt from modulus and exponent and
// returned as a DER SubjectPublicKeyInfo. Data objects and certificates are copied from CKA_VALUE.
// Every other kind, private keys included, gives kBadObjectKind.
int readObjectValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int kind, PKI_Buf& out) {
  if (!fl()) return kNoFunctionList;
  if (kind == kPublicKey) {
    PKI_RSAParts parts;
    int rc = readRsaPublicParts(session, object, parts);
    if (rc != 0) return rc;
    PKI_RSAAgent key;
    int e = key.load(&parts);
    if (e != 0) {
      logErrorCode("PKI_RSAAgent.load", e);
      return kPkiKeyLoad;
    }
    e = key.save2Buffer(&out, "", PKI_KEYTYPE_SPKI, PKI_FMT_DER);
    if (e != 0) logErrorCode("PKI_RSAAgent.save2Buffer", e);
    // The library's own code is passed on unchanged here, unlike the load failure above, which
    // becomes kPkiKeyLoad.
    return e;
  }
  if (kind == kData || kind == kCertificate) {
    std::vector<unsigned char> value;
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) return static_cast<int>(rv);
    // Only an unavailable value is refused; unlike in readAttribute, a zero length goes on to the
    // allocation.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return kAttributeInvalid;
    if (out.allocate(static_cast<int>(a.ulValueLen)) != 0) {
      logErrorCode("PKI_Buf.allocate", 1);
      return kNoMemory;
    }
    a.pValue = out.start;
    rv = fl()->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) return static_cast<int>(rv);
    out.len = static_cast<int32_t>(a.ulValueLen);
    return 0;
  }
  return kBadObjectKind;
}

// The identifier is computed from the key itself by PKI_Extensions::getHash. The private-key
// branch of writeObjectToToken uses the same call, so a change to one has to be made in the other.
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
  return 0;
}

// keyId is both input and output: for a private key without an identifier the computed one is
// written back to the caller. The return value is 0, one of the library's codes, or the token's
// CK_RV cast to int.
int writeObjectToToken(const char* label, PKI_Buf& keyId, CK_SESSION_HANDLE session, unsigned char token,
                       const PKI_Buf& object, int kind, int algorithm, unsigned char privateFlag,
                       CK_OBJECT_HANDLE& out, const char* keyPassword) {
  if (!fl()) return kNoFunctionList;
  // On kSameObject, out holds the handle of the object already there. This test comes before the
  // check for empty input, so a duplicate is reported even when object is empty.
  if (sameObjectExists(kind, keyId, session, out)) return kSameObject;
  if (!object.start || object.len < 1) return kObjectEmpty;
  if (algorithm != 0 && algorithm != 1) return kBadAlgorithm;

  const std::string labelText = label ? label : "";
  CK_BBOOL bTrue = CK_TRUE, bFalse = CK_FALSE;
  CK_BBOOL bToken = token ? CK_TRUE : CK_FALSE;
  // The two flags are read differently: any nonzero token means true, but privateFlag must be
  // exactly 1. A value of 2 for both gives CKA_TOKEN true and CKA_PRIVATE false.
  CK_BBOOL bPrivate = privateFlag == 1 ? CK_TRUE : CK_FALSE;
  CK_KEY_TYPE keyType = CKK_RSA;  // the only key algorithm the library writes
  std::vector<CK_ATTRIBUTE> tmpl;
  // Declared outside the switch because the template keeps its address; each case sets it before
  // C_CreateObject reads it.
  CK_OBJECT_CLASS cls;

  // Everything the templates point at lives until C_CreateObject returns.
  PKI_Certificate cert;
  PKI_Buf der, subject, issuer, serial;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  PKI_RSAAgent key;
  PKI_RSAParts parts;

  switch (kind) {
    case kCertificate: {
      int e = cert.load(&object);
      // The comma operator logs the library's code and then returns the one on its right. The same
      // form is used throughout the switch.
      if (e != 0) return logErrorCode("PKI_Certificate.load", e), kPkiCertLoad;
      if ((e = cert.writeToBuffer(&der, 0)) != 0)
        return logErrorCode("PKI_Certificate.writeToBuffer", e), kPkiCertWrite;
      // PKCS#11 wants subject, issuer and serial number as DER encodings, so they are taken from
      // the parsed certificate in that form.
      if ((e = cert.getSubjDER(&subject)) != 0)
        return logErrorCode("PKI_Certificate.getSubjDER", e), kPkiCertSubject;
      if ((e = cert.getIssuerDER(&issuer)) != 0)
        return logErrorCode("PKI_Certificate.getIssuerDER", e), kPkiCertIssuer;
      if ((e = cert.getSerialNoDER(&serial)) != 0)
        return logErrorCode("PKI_Certificate.getSerialNoDER", e), kPkiCertSerial;
      cls = CKO_CERTIFICATE;
      // CKA_MODIFIABLE is false, so label and identifier have to be right at creation. An empty
      // keyId is written as a CKA_ID of length 0.
      tmpl = {attr(CKA_CLASS, &cls, sizeof cls),
              attr(CKA_TOKEN, &bToken, 1),
              attr(CKA_PRIVATE, &bPrivate, 1),
              attr(CKA_MODIFIABLE, &bFalse, 1),
              attr(CKA_LABEL, labelText.data(), labelText.size()),
              attr(CKA_CERTIFICATE_TYPE, &certType, sizeof certType),
              attr(CKA_SUBJECT, subject),
              attr(CKA_ISSUER, issuer),
              attr(CKA_SERIAL_NUMBER, serial),
              attr(CKA_VALUE, der),
              attr(CKA_ID, keyId)};
      break;
    }
    case kPublicKey: {
      int e = key.load(&object, PKI_KEY_PUBLIC, "");
      if (e != 0) return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
      if ((e = key.dump2Struct(&parts)) != 0)
        return logErrorCode("PKI_RSAAgent.dump2Struct", e), kPkiKeyFormat;
      cls = CKO_PUBLIC_KEY;
      tmpl = {attr(CKA_CLASS, &cls, sizeof cls),
              attr(CKA_TOKEN, &bToken, 1),
              attr(CKA_PRIVATE, &bPrivate, 1),
              attr(CKA_MODIFIABLE, &bTrue, 1),
              attr(CKA_LABEL, labelText.data(), labelText.size()),
              attr(CKA_KEY_TYPE, &keyType, sizeof keyType),
              attr(CKA_ID, keyId),
              attr(CKA_DERIVE, &bFalse, 1),
              attr(CKA_ENCRYPT, &bTrue, 1),
              attr(CKA_VERIFY, &bTrue, 1),
              attr(CKA_WRAP, &bTrue, 1),
              attrParts(CKA_MODULUS, parts.modulus, parts.modulusLength),
              attrParts(CKA_PUBLIC_EXPONENT, parts.publicExponent, parts.publicExponentLength)};
      break;
    }
    case kPrivateKey: {
      int e = key.load(&object, PKI_KEY_PRIVATE, keyPassword);
      if (e != 0) return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
      if ((e = key.dump2Struct(&parts)) != 0)
        return logErrorCode("PKI_RSAAgent.dump2Struct", e), kPkiKeyFormat;
      // Without an identifier the earlier duplicate test could find nothing. The identifier is
      // therefore computed from the key now, and the test is repeated before anything is written.
      if (!keyId.start || keyId.len < 1) {
        PKI_RSAAgent again;
        if ((e = again.load(&object, PKI_KEY_PRIVATE, keyPassword)) != 0)
          return logErrorCode("PKI_RSAAgent.load", e), kPkiKeyLoad;
        if ((e = PKI_Extensions::getHash(&again, &keyId)) != 0)
          return logErrorCode("PKI_Extensions.load", e), kPkiKeyIdDigest;
        if (sameObjectExists(kind, keyId, session, out)) return kSameObject;
      }
      // privateFlag has no effect on this kind, unlike on the other two.
      cls = CKO_PRIVATE_KEY;
      // A private key written here can never be read back out: always private and sensitive.
      tmpl = {attr(CKA_CLASS, &cls, sizeof cls),
              attr(CKA_TOKEN, &bToken, 1),
              attr(CKA_PRIVATE, &bTrue, 1),
              attr(CKA_LABEL, labelText.data(), labelText.size()),
              attr(CKA_ID, keyId),
              attr(CKA_KEY_TYPE, &keyType, sizeof keyType),
              attr(CKA_DERIVE, &bFalse, 1),
              attr(CKA_DECRYPT, &bTrue, 1),
              attr(CKA_SIGN, &bTrue, 1),
              attr(CKA_UNWRAP, &bTrue, 1),
              attr(CKA_EXTRACTABLE, &bFalse, 1),
              attr(CKA_SENSITIVE, &bTrue, 1),
              attrParts(CKA_MODULUS, parts.modulus, parts.modulusLength),
              attrParts(CKA_PRIVATE_EXPONENT, parts.privateExponent, parts.privateExponentLength),
              attrParts(CKA_PUBLIC_EXPONENT, parts.publicExponent, parts.publicExponentLength),
              attrParts(CKA_PRIME_1, parts.prime1, parts.prime1Length),
              attrParts(CKA_PRIME_2, parts.prime2, parts.prime2Length),
              attrParts(CKA_EXPONENT_1, parts.exponent1, parts.exponent1Length),
              attrParts(CKA_EXPONENT_2, parts.exponent2, parts.exponent2Length),
              attrParts(CKA_COEFFICIENT, parts.coefficient, parts.coefficientLength)};
      break;
    }
    default:
      return kBadObjectKind;
  }
  // The new handle goes to a local first, so out changes only when the object was really created.
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = fl()->C_CreateObject(session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &h);
  if (rv != CKR_OK) return static_cast<int>(rv);
  out = h;
  return 0;
}

}  // namespace kmtvxe
