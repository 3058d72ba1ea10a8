#include "token_secret_ctx.h"

#include <openssl/crypto.h>

#include "token.h"

namespace hidp11 {

namespace {

constexpr uint32_t kMaxGenerated = 128;

}  // namespace

pkcs11_varnel_symetric_ctx::pkcs11_varnel_symetric_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : pkcs11_key_ctx(m), key_(std::move(key)), token_(t) {
  if (key_)
    key_->attributes().set(ZEFR_CKA_CONTAINER_NAME, kSessionKeyContainer, sizeof kSessionKeyContainer);
}

CK_RV pkcs11_varnel_symetric_ctx::generate_key() {
  if (!key_) return CKR_GENERAL_ERROR;
  pkcs11_attribute_mgr& a = key_->attributes();
  uint32_t asked = 0;
  const bool given = a.ulong_of(CKA_VALUE_LEN, asked);
  uint32_t length = 0;
  switch (mechanism_.type) {
    case CKM_DES_KEY_GEN:
      length = 8;
      break;
    case CKM_DES3_KEY_GEN:
      length = 24;
      break;
    case CKM_AES_KEY_GEN:
      length = given ? asked : 16;
      if (length != 16 && length != 24 && length != 32) return CKR_KEY_SIZE_RANGE;
      break;
    case CKM_GENERIC_SECRET_KEY_GEN:
      length = given ? asked : 0;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (length > kMaxGenerated) return CKR_KEY_SIZE_RANGE;
  bytes value(length);
  if (length) {
    CK_RV rv = token_.generate_random(value.data(), length);
    if (rv != CKR_OK) return rv;
  }
  a.set(CKA_VALUE, value.data(), value.size());
  a.set_ulong(CKA_VALUE_LEN, length);
  a.set_bool(CKA_LOCAL, true);
  const uint8_t none[8] = {};
  a.set(ZEFR_CKA_GM_HANDLE, none, sizeof none);
  OPENSSL_cleanse(value.data(), value.size());
  return CKR_OK;
}

}  // namespace hidp11
