// The token's cryptography, all through OpenSSL: random bytes, RSA keys and their operations, and the
// block ciphers of its session keys.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "hidsim/firmware.h"

namespace hidsim {

Bytes randomBytes(size_t n);

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A new RSA key pair (exponent 65537) as DER RSAPrivateKey.
Bytes generateRsaKey(int bits);
// Null when the DER (RSAPrivateKey or PKCS #8) is not an RSA private key.
Pkey loadRsaKey(const Bytes& der);
// Null when the numbers do not make a public key.
Pkey rsaPublicKey(const Bytes& modulus, const Bytes& exponent);
int rsaBits(EVP_PKEY* key);
// The modulus as (bits + 7) / 8 big-endian bytes, the public exponent as 4 (none when it does not fit).
Bytes rsaModulus(EVP_PKEY* key);
std::optional<Bytes> rsaExponent4(EVP_PKEY* key);
// The DER of a key pair given by the token's private-key blob (1164 bytes: algorithm, bits, n, e, d,
// p, q, dP, dQ, qInv); none when the numbers do not make a consistent key.
std::optional<Bytes> rsaKeyFromBlob(const Bytes& blob);

// The RSA primitive without padding over a modulus-sized block; none when the block is not below
// the modulus.
std::optional<Bytes> rsaRaw(EVP_PKEY* key, const Bytes& block, bool usePrivate);
// PKCS #1 v1.5 signature of a digest (wrapped in the digest's DigestInfo), or of data as it stands
// when md is null.
std::optional<Bytes> rsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data);
bool rsaVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature);
// PKCS #1 v1.5 block type 2 decryption; none when the block is not one.
std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, const Bytes& block);

// A session-key algorithm as the token names it.
struct CipherSpec {
  const EVP_CIPHER* (*cipher)();
  size_t block;
  size_t keyLength;  // bytes taken from the key field
  bool cbc;
};
std::optional<CipherSpec> cipherSpec(uint32_t algorithm);

// One running encryption or decryption over whole blocks, no padding of its own.
class BlockCipher {
 public:
  // key: keyLength bytes (single and two-key DES are widened to three keys); iv: one block for CBC.
  BlockCipher(const CipherSpec& spec, const Bytes& key, const Bytes& iv, bool encrypt);
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;
  Bytes run(const Bytes& data);  // data: whole blocks

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace hidsim
