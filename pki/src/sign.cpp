/*
 * Keeps a signature value together with its algorithm code, stores that pair in a small binary
 * file, and checks it against a signer's certificate. A PKI_SignedObject owns its PKI_Sign through
 * a raw pointer, so setSign and the destructor delete it, while getSign hands out a separate copy.
 * Verification runs from createTBS, which builds the signed bytes, through the signature to the
 * signer's public key. Errors from a lower layer are wrapped together with the number of the step
 * that failed.
 */
#include <pki/sign.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/asn1.h>

#include <pki/certificate.h>
#include <pki/rsa.h>

#include "internal.h"

PKI_Sign::PKI_Sign(const PKI_Sign& other) : signatureAlgorithmCode(other.signatureAlgorithmCode) {
  value.copy(other.value);
}

int PKI_Sign::verify(const PKI_Buf& tbs, PKI_Certificate* signer, bool hashFirst) const {
  if (!signer) return 1;
  PKI_RSAAgent* agent = nullptr;
  int e = signer->getPubKey(&agent);
  if (e) return PkiError{2, e}.code();
  std::unique_ptr<PKI_RSAAgent> owned(agent);
  e = agent->verify(&tbs, &value, signatureAlgorithmCode, hashFirst);
  return nestedFailure(3, e);
}

// The layout is a 4-byte big-endian code, a 4-byte big-endian length, then the value: code 2 with
// 256 bytes starts 00 00 00 02 00 00 01 00.
int PKI_Sign::save(const char* path, bool append) {
  PKI_Buf head, length;
  if (head.initUInt32(static_cast<uint32_t>(signatureAlgorithmCode)) != 0) return 2;
  if (length.initUInt32(static_cast<uint32_t>(value.len)) != 0) return 3;
  if (head.insert(head.len, length, false) != 0) return 4;
  if (head.saveFile(path, append) != 0) return 1;
  // Appends whatever the caller chose, because opening afresh here would wipe the header just
  // written.
  if (value.saveFile(path, true) != 0) return 5;
  return 0;
}

int PKI_Sign::load(const char* path) {
  PKI_Buf file;
  if (file.loadFile(path) != 0) return 1;
  uint32_t code = 0, n = 0;
  if (file.getUInt32(&code) != 0) return 2;
  signatureAlgorithmCode = static_cast<int32_t>(code);
  // Keeps file.len - 8 from going negative below, where the unsigned cast would turn it into a
  // huge limit.
  if (file.len < 8) return 3;
  file.getUInt32(&n, file.start + 4);
  if (n > uint32_t(file.len - 8)) return 3;  // promises more bytes than follow
  PKI_Buf v;
  if (v.allocate(static_cast<int>(n)) != 0) return 4;
  if (n) memcpy(v.start, file.start + 8, n);
  value.swap(v);
  return 0;
}

int signatureAlgorithmOf(const X509_ALGOR* alg, int32_t* code) {
  pki_internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return 1;
  const ASN1_OBJECT* obj = nullptr;
  if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (!obj || i2a_ASN1_OBJECT(bio.get(), obj) <= 0) return 2;
  PKI_Buf text;
  if (!pki_internal::drainBio(bio.get(), text)) return 3;
  // The position in this table is the returned code, so sha256WithRSAEncryption gives 3.
  // Reordering changes existing codes, and a longer table needs a higher loop bound.
  static const char* const names[] = {"md5WithRSAEncryption", "md2WithRSAEncryption", "sha1WithRSAEncryption",
                                      "sha256WithRSAEncryption"};
  std::string name = text.str();
  for (int i = 0; i < 4; ++i) {
    if (name == names[i]) {
      if (code) *code = i;
      return 0;
    }
  }
  return 5;
}

PKI_SignedObject::~PKI_SignedObject() { delete sign; }

int PKI_SignedObject::getSignValue(unsigned char* bytes, int capacity, int* length, int32_t* code) {
  if (!sign || !bytes) return 1;
  if (sign->value.len > capacity) return 2;
  if (sign->value.len > 0) memcpy(bytes, sign->value.start, sign->value.len);
  if (length) *length = sign->value.len;
  if (code) *code = sign->signatureAlgorithmCode;
  return 0;
}

int PKI_SignedObject::getSign(PKI_Sign** out) {
  if (out) *out = nullptr;
  if (!sign || !out) return 1;
  PKI_Sign* s = new (std::nothrow) PKI_Sign(*sign);
  if (!s) return 1;
  // The copy constructor cannot report a failed value copy, so a differing length is how it shows
  // here.
  if (s->value.len != sign->value.len) {
    delete s;
    return 1;
  }
  *out = s;
  return 0;
}

int PKI_SignedObject::getSign(std::unique_ptr<PKI_Sign>& out) {
  PKI_Sign* raw = nullptr;
  int e = getSign(&raw);  // the object's own override
  out.reset(raw);
  return e;
}

int PKI_SignedObject::verify(PKI_Certificate* signer) {
  PKI_Buf tbs;
  int e = createTBS(tbs);
  if (e) return PkiError{1, e}.code();
  if (sign) {
    e = sign->verify(tbs, signer, true);
  } else {
    std::unique_ptr<PKI_Sign> s;
    e = getSign(s);  // a certificate hands the object out even with an unmapped algorithm
    if (e) return PkiError{2, e}.code();
    e = s->verify(tbs, signer, true);
  }
  return nestedFailure(3, e);
}

int PKI_SignedObject::setSign(const unsigned char* bytes, int length, int32_t code) {
  if (!bytes || length == 0) {
    delete sign;
    sign = nullptr;
    return 0;
  }
  if (!sign) {
    sign = new (std::nothrow) PKI_Sign();
    if (!sign) return 1;
  }
  PKI_Buf v;
  if (length < 0 || v.allocate(length) != 0) {
    // A bad length or failed allocation leaves the object unsigned instead of keeping its former
    // signature.
    delete sign;
    sign = nullptr;
    return 3;
  }
  memcpy(v.start, bytes, length);
  sign->value.swap(v);
  sign->signatureAlgorithmCode = code;
  return 0;
}
