// RSA keys, digests and key identifiers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pki/buf.h>
#include <pki/owned.h>

#include <openssl/rsa.h>

class PKI_Algorithm {
 public:
  virtual ~PKI_Algorithm() = default;
};

// Digest codes follow signatureAlgorithmCode: 0 MD5, 2 SHA-1, 3 SHA-256.
class PKI_Hash : public PKI_Algorithm {
 public:
  PKI_Hash() = default;
  PKI_Hash(const PKI_Hash&) = delete;
  PKI_Hash& operator=(const PKI_Hash&) = delete;
  ~PKI_Hash() override;

  static int hash(const PKI_Buf* in, PKI_Buf* out, int code);
  // Replaces the digest held in buf by its DigestInfo DER.
  static int createTBS(PKI_Buf* buf, int code);

  // Records the type and starts a digest of it: 4 other type, 3 digest unknown to the crypto library.
  int init(int code);
  int type() const { return type_; }

 private:
  int type_ = -1;
  void* ctx_ = nullptr;  // EVP_MD_CTX of the digest started by init
};

class PKI_AsymmetricAlgorithm : public PKI_Algorithm {};

// Token-facing form of an RSA key: unsigned big-endian magnitudes, malloc-owned; null = absent.
// C++ callers fill and read the components through set() and get() and never touch their memory.
class PKI_RSAParts {
 public:
  enum Component {
    kModulus,
    kPrime1,
    kPrime2,
    kPublicExponent,
    kPrivateExponent,
    kExponent1,
    kExponent2,
    kCoefficient,
    kComponentCount
  };

  int32_t modulusLength = 0;
  unsigned char* modulus = nullptr;
  unsigned char* prime1 = nullptr;
  int32_t prime1Length = 0;
  unsigned char* prime2 = nullptr;
  int32_t prime2Length = 0;
  unsigned char* publicExponent = nullptr;
  int32_t publicExponentLength = 0;
  unsigned char* privateExponent = nullptr;
  int32_t privateExponentLength = 0;
  unsigned char* exponent1 = nullptr;
  int32_t exponent1Length = 0;
  unsigned char* exponent2 = nullptr;
  int32_t exponent2Length = 0;
  unsigned char* coefficient = nullptr;
  int32_t coefficientLength = 0;
  int32_t complete = 1;

  PKI_RSAParts() = default;
  PKI_RSAParts(const PKI_RSAParts& other);
  PKI_RSAParts& operator=(const PKI_RSAParts&) = delete;
  virtual ~PKI_RSAParts();
  void clear();
  // Replaces a component by a copy of n bytes (null: absent; n may be 0); false when memory runs out.
  bool set(Component c, const unsigned char* bytes, size_t n);
  // A component's bytes and length (null and 0 when absent).
  const unsigned char* get(Component c, size_t* n) const;

 private:
  struct Slot {
    unsigned char** bytes;
    int32_t* length;
  };
  Slot slot(Component c);
};

// load formats
enum { PKI_KEY_PRIVATE = 0, PKI_KEY_PUBLIC = 1, PKI_KEY_BLOCK = 2 };
// save2Buffer key types and formats
enum { PKI_KEYTYPE_PRIVATE = 0, PKI_KEYTYPE_SPKI = 1, PKI_KEYTYPE_PKCS1_PUBLIC = 3 };
enum { PKI_FMT_DER = 0, PKI_FMT_PEM = 1, PKI_FMT_KEYBLOCK = 3 };

class PKI_RSAAgent : public PKI_AsymmetricAlgorithm {
 public:
  RSA* key = nullptr;

  PKI_RSAAgent() = default;
  PKI_RSAAgent(const PKI_RSAAgent&) = delete;
  PKI_RSAAgent& operator=(const PKI_RSAAgent&) = delete;
  ~PKI_RSAAgent() override;

  int getKeyLen(int* out) const;
  int getKey(RSA** out) const;
  int getKey(PKI_RsaPtr& out) const;
  int setKey(const RSA* rsa);
  int load(const PKI_Buf* data, int format, const char* password);
  int load(const PKI_RSAParts* parts);
  int save2Buffer(PKI_Buf* out, const char* password, int keyType, int format) const;
  int dump2Struct(PKI_RSAParts* parts) const;
  int verify(const PKI_Buf* tbs, const PKI_Buf* signature, int code, bool hashFirst) const;
};

// Deep copy of an RSA key (pad, version, flags and every present component); null on failure.
RSA* pkiRsaDup(const RSA* rsa);

namespace PKI_Extensions {
// Key identifier: SHA-1 of the DER of the PKCS#1 RSAPublicKey.
int getHash(const PKI_RSAAgent* key, PKI_Buf* out);
}  // namespace PKI_Extensions
