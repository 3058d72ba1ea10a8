// libcrypto's side of every cryptographic check: public keys built from token attributes, signature
// verification, digests, RSA public operations and AES, so that no token result is judged by the
// token itself.
#pragma once
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

namespace p11suite {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Public keys from the attributes a token shows (CKA_MODULUS and CKA_PUBLIC_EXPONENT; CKA_EC_PARAMS
// and CKA_EC_POINT, the point either DER-wrapped or bare). Null when the values make no key.
PKey rsaPublicKey(const std::string& modulus, const std::string& exponent);
PKey ecPublicKey(const std::string& ecParams, const std::string& ecPoint);

// The digest behind a PKCS#11 digest mechanism (CKM_SHA256 ...), or null.
const EVP_MD* digestOf(CK_MECHANISM_TYPE mechanism);
std::string digest(const EVP_MD* md, const std::string& data);
// DER DigestInfo of a digest, as CKM_RSA_PKCS signs it.
std::string digestInfo(const EVP_MD* md, const std::string& digestValue);

enum class Padding { Pkcs1, Pss, Oaep, None };

// Verifies sig over data. With hashData, data is hashed with md first (mechanisms that hash);
// otherwise data is already the digest made with md. PSS uses MGF1 with md and a salt of the digest's
// length. ECDSA signatures come as r||s (as tokens give them). why receives libcrypto's reason.
bool verifySignature(EVP_PKEY* key, const EVP_MD* md, bool hashData, Padding padding, const std::string& data,
                     const std::string& sig, std::string& why);

// RSA public-key encryption (PKCS#1 v1.5, OAEP with SHA-1, or none) and the bare public operation.
std::string rsaEncrypt(EVP_PKEY* key, Padding padding, const std::string& data);
std::string rsaPublicRaw(EVP_PKEY* key, const std::string& block);
size_t rsaBytes(EVP_PKEY* key);

// AES in ECB, CBC or CBC with PKCS#7 padding.
std::string aes(bool encrypt, CK_MECHANISM_TYPE mechanism, const std::string& key, const std::string& iv,
                const std::string& data);

std::string randomBytes(size_t n);

}  // namespace p11suite
