// The token's mechanism table and the choice of operation context for a mechanism and key.
#pragma once

#include <array>
#include <cstdint>

#include "p11.h"

namespace hidp11 {

class pkcs11_object;

struct pkcs11_mechanism {
  CK_MECHANISM_TYPE type = 0;
  CK_ULONG min_key = 0, max_key = 0;
  CK_FLAGS flags = 0;
  // The caller's parameter, referenced only while the creating init call runs.
  const void* parameter = nullptr;
  CK_ULONG parameter_length = 0;
};

inline constexpr size_t kMechanismCount = 42;

// The announced mechanisms, built once per token in table order.
class pkcs11_mechanism_mgr {
 public:
  pkcs11_mechanism_mgr();
  CK_RV list(CK_MECHANISM_TYPE_PTR out, CK_ULONG_PTR count) const;
  CK_RV info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR out) const;
  const std::array<pkcs11_mechanism, kMechanismCount>& rows() const { return rows_; }

 private:
  std::array<pkcs11_mechanism, kMechanismCount> rows_;
};

// The context classes the factory chooses between.
enum class ctx_class {
  none,
  hardware_rsa_pkcs,
  hardware_rsa_raw,
  hardware_md5rsa_pkcs,
  hardware_shaxrsa_pkcs,
  hardware_rsa_x931,
  hardware_rsa_sha_x931,
  software_rsa_pkcs,
  software_rsa_raw,
  software_shaxrsa_pkcs,
  varnel_hash,
  varnel_symetric,
  soft_aes,
  soft_des,
  soft_des3,
  soft_rc2,
  soft_rc4,
};

// The class for a mechanism and its key (or the new public key's template object for key-pair
// generation); none when the factory has nothing for them. The token's list is not consulted.
ctx_class context_class_for(CK_MECHANISM_TYPE type, const pkcs11_object* key);

// The key-type check of C_GenerateKey: adds CKA_KEY_TYPE when missing.
CK_RV check_generate_key_type(CK_MECHANISM_TYPE type, pkcs11_object& key);

// The parameter check of C_EncryptInit and C_DecryptInit: a given IV of the wrong length is refused.
CK_RV check_cipher_parameter(CK_MECHANISM_TYPE type, const void* parameter, CK_ULONG length);

// The RSA key size of a key object in bits, 0 when it has neither CKA_MODULUS_BITS nor CKA_MODULUS.
CK_ULONG rsa_key_bits(const pkcs11_object& key);

}  // namespace hidp11
