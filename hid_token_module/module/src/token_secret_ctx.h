// Secret keys drawn from the token's random generator.
#pragma once

#include "contexts.h"

namespace hidp11 {

// The container the token's session keys are loaded into.
inline constexpr uint8_t kSessionKeyContainer[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0x00};

class pkcs11_varnel_symetric_ctx : public pkcs11_key_ctx {
 public:
  pkcs11_varnel_symetric_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t);
  CK_RV generate_key() override;

 private:
  object_ptr key_;
  pkcs11_token& token_;
};

}  // namespace hidp11
