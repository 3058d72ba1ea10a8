// Signature values and the common base of signed objects.
#pragma once
#include <cstdint>
#include <memory>
#include <pki/buf.h>

#include <openssl/x509.h>

class PKI_Certificate;

// signatureAlgorithmCode values
enum : int32_t {
  PKI_SIG_MD5_RSA = 0,
  PKI_SIG_MD2_RSA = 1,
  PKI_SIG_SHA1_RSA = 2,
  PKI_SIG_SHA256_RSA = 3,
};

class PKI_Sign {
 public:
  int32_t signatureAlgorithmCode = 0;
  PKI_Buf value;

  PKI_Sign() = default;
  PKI_Sign(const PKI_Sign& other);
  PKI_Sign& operator=(const PKI_Sign&) = delete;
  virtual ~PKI_Sign() = default;
  virtual int load(const char* path);
  virtual int save(const char* path, bool append);

  int verify(const PKI_Buf& tbs, PKI_Certificate* signer, bool hashFirst) const;
};

// Maps an algorithm identifier to a signatureAlgorithmCode; 5 for an algorithm outside the table.
int signatureAlgorithmOf(const X509_ALGOR* alg, int32_t* code);

class PKI_SignedObject {
 public:
  PKI_Sign* sign = nullptr;

  PKI_SignedObject() = default;
  PKI_SignedObject(const PKI_SignedObject&) = delete;
  PKI_SignedObject& operator=(const PKI_SignedObject&) = delete;
  virtual ~PKI_SignedObject();
  virtual int createTBS(PKI_Buf& tbs) = 0;
  // capacity: size of the caller's buffer; a signature that does not fit is refused with 2.
  virtual int getSignValue(unsigned char* bytes, int capacity, int* length, int32_t* code);
  virtual int getSign(PKI_Sign** out);
  // The same copy, owned by the caller's pointer.
  int getSign(std::unique_ptr<PKI_Sign>& out);
  virtual int verify(PKI_Certificate* signer);

  int setSign(const unsigned char* bytes, int length, int32_t code);
};

class PKI_API {
 public:
  virtual ~PKI_API() = default;
};
