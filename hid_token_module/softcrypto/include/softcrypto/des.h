// DES and triple DES (encrypt-decrypt-encrypt): key set-up, single blocks and CBC with the chaining value
// kept in the context between calls.
#pragma once

#include "softcrypto/block_cipher.h"

namespace softcrypto {

inline constexpr size_t kDesBlock = 8;

struct DesContext : BlockCipher {
  DesContext() : BlockCipher(kDesBlock) {}
};

struct Des3Context : BlockCipher {
  Des3Context() : BlockCipher(kDesBlock) {}
};

// Parity bits are ignored. False (context unchanged) when the cipher is not available.
bool soft_des_setkey(DesContext& ctx, const uint8_t key[8]);
bool soft_des_crypt_block(DesContext& ctx, Direction direction, const uint8_t in[kDesBlock],
                          uint8_t out[kDesBlock]);
bool soft_des_cbc_encrypt(DesContext& ctx, const uint8_t* in, uint8_t* out, size_t length);
bool soft_des_cbc_decrypt(DesContext& ctx, const uint8_t* in, uint8_t* out, size_t length);

// Keys K1, K2, K3 in order: encryption E(K1) D(K2) E(K3), decryption D(K3) E(K2) D(K1).
bool soft_des3_set3key(Des3Context& ctx, const uint8_t key[24]);
// A key value of 16 bytes (K1 K2, used as K1 K2 K1) or 24 bytes (K1 K2 K3); any other length gives false
// with the context unchanged, which a key context answers with CKR_KEY_SIZE_RANGE.
bool soft_des3_setkey(Des3Context& ctx, const uint8_t* key, size_t length);
bool soft_des3_crypt_block(Des3Context& ctx, Direction direction, const uint8_t in[kDesBlock],
                           uint8_t out[kDesBlock]);
bool soft_des3_cbc_encrypt(Des3Context& ctx, const uint8_t* in, uint8_t* out, size_t length);
bool soft_des3_cbc_decrypt(Des3Context& ctx, const uint8_t* in, uint8_t* out, size_t length);

}  // namespace softcrypto
