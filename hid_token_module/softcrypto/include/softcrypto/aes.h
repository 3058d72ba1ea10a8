// AES with 128, 192 and 256-bit keys: key set-up, single blocks and CBC with the chaining value kept in
// the context between calls.
#pragma once

#include "softcrypto/block_cipher.h"

namespace softcrypto {

inline constexpr size_t kAesBlock = 16;

struct AesContext : BlockCipher {
  AesContext() : BlockCipher(kAesBlock) {}
  int rounds = 0;  // 10, 12 or 14 once keyed
};

// 128, 192 or 256 bits; any other size (or a refusal) leaves the context unchanged and gives false.
bool soft_aes_setkey(AesContext& ctx, const uint8_t* key, unsigned keyBits);
// One block; input and output may coincide. False when the context has no key.
bool soft_aes_encrypt_block(AesContext& ctx, const uint8_t in[kAesBlock], uint8_t out[kAesBlock]);
bool soft_aes_decrypt_block(AesContext& ctx, const uint8_t in[kAesBlock], uint8_t out[kAesBlock]);
// CBC over length rounded up to whole blocks (the caller provides them); chaining value in the context.
bool soft_aes_cbc_encrypt(AesContext& ctx, const uint8_t* in, uint8_t* out, size_t length);
bool soft_aes_cbc_decrypt(AesContext& ctx, const uint8_t* in, uint8_t* out, size_t length);

}  // namespace softcrypto
