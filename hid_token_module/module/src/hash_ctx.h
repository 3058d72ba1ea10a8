// Digests, HMACs and digest key derivation computed in the host.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "contexts.h"
#include "token_rsa.h"

namespace hidp11 {

struct mac_ctx_free {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Each init call releases both contexts and creates one, so at most one of digest_ and mac_ is
// set, and it shows which kind of operation runs.
class pkcs11_varnel_hash_ctx : public pkcs11_key_ctx {
 public:
  pkcs11_varnel_hash_ctx(const CK_MECHANISM& m, object_ptr key);
  ~pkcs11_varnel_hash_ctx() override;

  CK_RV digest_init() override;
  CK_RV digest_update(const uint8_t* in, CK_ULONG n) override;
  CK_RV digest_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV digest_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  // Signing and verifying compute the same HMAC and differ only in the final step.
  CK_RV sign_init() override { return mac_init(); }
  CK_RV verify_init() override { return mac_init(); }
  CK_RV sign_update(const uint8_t* in, CK_ULONG n) override;
  CK_RV verify_update(const uint8_t* in, CK_ULONG n) override { return sign_update(in, n); }
  CK_RV sign_final(uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_final(const uint8_t* sig, CK_ULONG sigLen) override;
  CK_RV sign_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV verify_single(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen) override {
    return verify_by_parts(in, n, sig, sigLen);
  }
  CK_RV derive_key(pkcs11_object& key) override;

 private:
  CK_RV mac_init();
  CK_RV mac_value(uint8_t* out);
  void release();

  // May be null for a plain digest; mac_init() and derive_key() then return
  // CKR_ATTRIBUTE_TYPE_INVALID.
  object_ptr key_;
  const EVP_MD* md_ = nullptr;
  // Digest size in bytes, which is also the HMAC length: 32 for SHA-256, 0 while md_ is null.
  CK_ULONG length_ = 0;
  digest_ptr digest_;
  std::unique_ptr<EVP_MAC_CTX, mac_ctx_free> mac_;
};

}  // namespace hidp11
