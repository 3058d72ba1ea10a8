// Secret keys drawn from the token's random generator.
#pragma once

#include "contexts.h"
#include "skapi/skapi.h"

namespace hidp11 {

// The container the token's session keys are loaded into.
inline constexpr uint8_t kSessionKeyContainer[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0x00};

// The smart-key handles of a session key loaded into the token, closed when no longer needed.
class pkcs11_token_cryption_handler {
 public:
  explicit pkcs11_token_cryption_handler(pkcs11_token& t) : token_(t) {}
  ~pkcs11_token_cryption_handler() { close(); }
  // Loads the key's value into the session-key container, or takes the handle the key carries.
  CK_RV setup(const pkcs11_object& key, uint32_t cipher);
  // Closes a key this handler loaded itself.
  CK_RV release();
  CK_RV close();
  skapi::HANDLE key() const { return key_; }

 private:
  pkcs11_token& token_;
  skapi::HANDLE key_ = 0;
  skapi::HCONTAINER container_ = 0;
  bool owns_ = false;
};

class pkcs11_varnel_symetric_ctx : public pkcs11_key_ctx {
 public:
  pkcs11_varnel_symetric_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);
  CK_RV generate_key() override;
  CK_RV encrypt_init() override { return begin(true); }
  CK_RV decrypt_init() override { return begin(false); }
  CK_RV encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return update(true, in, n, out, outLen);
  }
  CK_RV decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return update(false, in, n, out, outLen);
  }
  CK_RV encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return single(true, in, n, out, outLen);
  }
  CK_RV decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) override {
    return single(false, in, n, out, outLen);
  }
  CK_RV encrypt_final(uint8_t* out, CK_ULONG* outLen) override { return final(true, out, outLen); }
  CK_RV wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) override;
  CK_RV unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) override;
  CK_RV decrypt_final(uint8_t* out, CK_ULONG* outLen) override { return final(false, out, outLen); }

 private:
  CK_RV begin(bool encrypt);
  CK_RV update(bool encrypt, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
  CK_RV single(bool encrypt, const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
  CK_RV final(bool encrypt, uint8_t* out, CK_ULONG* outLen);

  object_ptr key_;
  pkcs11_token& token_;
  pkcs11_token_cryption_handler handler_;
};

}  // namespace hidp11
