// RC2 with effective key bits: key set-up, blocks as two 32-bit halves or 8 bytes, and CBC with the
// caller's chaining value.
#pragma once

#include "softcrypto/block_cipher.h"

namespace softcrypto {

inline constexpr size_t kRc2Block = 8;
inline constexpr size_t kRc2MaxKey = 128;
inline constexpr int kRc2MaxEffectiveBits = 1024;

struct Rc2Key : BlockCipher {
  Rc2Key() : BlockCipher(kRc2Block) {}
};

// At most the first 128 key bytes are used; effective bits outside 1 to 1024 count as 1024. False, with
// the key unchanged, for an empty key.
bool soft_rc2_set_key(Rc2Key& key, size_t keyLength, const uint8_t* keyBytes, int effectiveBits);
// One block held as two halves, each the little-endian word of four block bytes; in place.
bool soft_rc2_encrypt_words(uint32_t halves[2], Rc2Key& key);
bool soft_rc2_decrypt_words(uint32_t halves[2], Rc2Key& key);
// One 8-byte block; encrypts when encrypt is nonzero.
bool soft_rc2_ecb_crypt(const uint8_t in[kRc2Block], uint8_t out[kRc2Block], Rc2Key& key, int encrypt);
// CBC over length bytes with the 8-byte chaining value iv (updated). Encryption completes a last partial
// block with zero bytes and writes it whole, so out holds length rounded up to whole blocks. Decryption
// reads whole blocks of input (the caller provides them) and writes only length bytes.
bool soft_rc2_cbc_crypt(const uint8_t* in, uint8_t* out, size_t length, Rc2Key& key, uint8_t iv[kRc2Block],
                        int encrypt);

}  // namespace softcrypto
