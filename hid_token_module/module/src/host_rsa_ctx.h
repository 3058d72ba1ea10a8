// RSA in the host for keys too large for the token, over the mbed TLS RSA functions.
#pragma once

#include <mbedtls/rsa.h>

#include "token_rsa.h"

namespace hidp11 {

// Shared base of the host RSA mechanisms. It holds the key, the mbed TLS context and the buffered
// input; the init and final steps come from the derived classes, and the one-shot calls here run
// those steps in order.
class host_rsa_ctx : public pkcs11_key_ctx {
 public:
  host_rsa_ctx(const CK_MECHANISM& m, object_ptr key);
  ~host_rsa_ctx() override;

  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override;
  // The call is virtual, so a class that overrides sign_update() changes verification as well.
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return sign_update(in, n); }
  CK_RV sign_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return sign_by_parts(in, n, out, outLen);
  }
  CK_RV verify_single(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen) override {
    return verify_by_parts(in, n, sig, sigLen);
  }

 protected:
  // Loads the public key, or the private key too; CKR_TEMPLATE_INCONSISTENT for another key class
  // when a class is required.
  CK_RV load(bool private_key);
  CK_RV begin(CK_OBJECT_CLASS cls, bool private_key);
  CK_RV require(CK_OBJECT_CLASS cls) const { return key_->cls() == cls ? CKR_OK : CKR_TEMPLATE_INCONSISTENT; }
  // Modulus length in bytes, 256 for a 2048-bit key. Block, signature and output lengths are
  // measured against it, so it is meaningful only once rsa_ holds a key.
  CK_ULONG k() const { return static_cast<CK_ULONG>(rsa_.len); }

  // load() and require() dereference it; generate_key_pair() works without it.
  object_ptr key_;
  // Owned by this object: initialized in the constructor, freed in the destructor, and rebuilt by
  // each load().
  mbedtls_rsa_context rsa_;
  // Input of a multi-part signature or verification, at most 256 bytes. Its own reset wipes the
  // bytes.
  data_buffer buffer_;
};

// PKCS #1 v1.5 on the data as given, without hashing it. Encryption, verification and wrapping
// load only the public numbers; decryption, signing and unwrapping load the private exponent too.
class pkcs11_software_rsa_pkcs_ctx : public host_rsa_ctx {
 public:
  using host_rsa_ctx::host_rsa_ctx;
  CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY, false); }
  CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY, true); }
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY, true); }
  CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY, false); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
  CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override;
  CK_RV wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override;
};

// RSA without padding: input and output are both exactly k() bytes, and the input read as a number
// must be below the modulus.
class pkcs11_software_rsa_raw_ctx : public host_rsa_ctx {
 public:
  using host_rsa_ctx::host_rsa_ctx;
  CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY, false); }
  CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY, true); }
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return crypt(false, in, n, out, outLen);
  }
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return crypt(true, in, n, out, outLen);
  }
  // Raw signing and verification check no key class.
  CK_RV sign_init() override { return begin(0, true); }
  CK_RV verify_init() override { return begin(0, false); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;

 private:
  CK_RV crypt(bool private_key, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
};

// Hashes the data and then signs or verifies the hash under PKCS #1 v1.5. Long messages need no
// extra memory because only the running digest is kept. Decryption, key generation and wrapping
// are refused.
class pkcs11_software_shaxrsa_pkcs_ctx : public host_rsa_ctx {
 public:
  pkcs11_software_shaxrsa_pkcs_ctx(const CK_MECHANISM& m, object_ptr key);
  CK_RV encrypt_init() override {
    CK_RV rv = require(CKO_PUBLIC_KEY);
    return rv == CKR_OK ? start() : rv;
  }
  CK_RV encrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV encrypt_final(uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV encrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV decrypt_init() override { return CKR_MECHANISM_INVALID; }
  CK_RV decrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV decrypt_final(uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV decrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override {
    return CKR_MECHANISM_INVALID;
  }
  CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override { return CKR_MECHANISM_INVALID; }
  CK_RV wrap_key(const pkcs11_object&, uint8_t*, CK_ULONG*) override { return CKR_MECHANISM_INVALID; }
  CK_RV unwrap_key(const uint8_t*, CK_ULONG, pkcs11_object&) override { return CKR_MECHANISM_INVALID; }
  CK_RV sign_init() override;
  CK_RV verify_init() override;
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override;
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;

 private:
  // Hash of the data so far; out needs room for EVP_MAX_MD_SIZE bytes.
  CK_RV value(uint8_t* out, unsigned& length);
  // Null for a mechanism digest_of() does not know; sign_init() and verify_init() then fail with
  // CKR_MECHANISM_INVALID.
  const EVP_MD* md_ = nullptr;
  digest_ptr digest_;
};

}  // namespace hidp11
