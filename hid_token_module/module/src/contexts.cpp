/*
 * Turns a ctx_class value into the object that carries out the operation, through one switch with
 * a case for each class it can build. The caller chooses the class beforehand and becomes the sole
 * owner of the new context. The context is only constructed here: its init method, or a key method
 * such as generate_key, is still the caller's next step.
 */
#include "contexts.h"

#include "hash_ctx.h"
#include "host_rsa_ctx.h"
#include "soft_cipher_ctx.h"
#include "token_secret_ctx.h"
#include "token_rsa.h"

namespace hidp11 {

std::unique_ptr<pkcs11_key_ctx> make_context(ctx_class cls, const CK_MECHANISM& m, const object_ptr& key,
                                             pkcs11_token& t) {
  switch (cls) {
    case ctx_class::hardware_rsa_pkcs:
      return std::make_unique<pkcs11_hardware_rsa_pkcs_ctx>(m, key, t);
    case ctx_class::hardware_rsa_raw:
      return std::make_unique<pkcs11_hardware_rsa_raw_ctx>(m, key, t);
    case ctx_class::hardware_md5rsa_pkcs:
      return std::make_unique<pkcs11_hardware_md5rsa_pkcs_ctx>(m, key, t);
    case ctx_class::hardware_shaxrsa_pkcs:
      return std::make_unique<pkcs11_hardware_shaxrsa_pkcs_ctx>(m, key, t);
    case ctx_class::hardware_rsa_x931:
      return std::make_unique<pkcs11_hardware_rsa_x931_ctx>(m, key, t);
    case ctx_class::hardware_rsa_sha_x931:
      return std::make_unique<pkcs11_hardware_rsa_sha_x931_ctx>(m, key, t);
    // The software RSA and hash contexts get no token, unlike the hardware, symmetric and soft
    // cipher ones.
    case ctx_class::software_rsa_pkcs:
      return std::make_unique<pkcs11_software_rsa_pkcs_ctx>(m, key);
    case ctx_class::software_rsa_raw:
      return std::make_unique<pkcs11_software_rsa_raw_ctx>(m, key);
    case ctx_class::software_shaxrsa_pkcs:
      return std::make_unique<pkcs11_software_shaxrsa_pkcs_ctx>(m, key);
    case ctx_class::varnel_hash:
      return std::make_unique<pkcs11_varnel_hash_ctx>(m, key);
    case ctx_class::varnel_symetric:
      return std::make_unique<pkcs11_varnel_symetric_ctx>(m, key, t);
    case ctx_class::soft_aes:
      return std::make_unique<pkcs11_soft_aes_ctx>(m, key, t);
    case ctx_class::soft_des:
      return std::make_unique<pkcs11_soft_des_ctx>(m, key, t);
    case ctx_class::soft_des3:
      return std::make_unique<pkcs11_soft_des3_ctx>(m, key, t);
    case ctx_class::soft_rc2:
      return std::make_unique<pkcs11_soft_rc2_ctx>(m, key, t);
    case ctx_class::soft_rc4:
      return std::make_unique<pkcs11_soft_rc4_ctx>(m, key, t);
    // A class without a case gives null, so callers must test the result before use; the exports
    // answer it with CKR_MECHANISM_INVALID.
    default:
      return nullptr;
  }
}

}  // namespace hidp11
