// The SM4 block cipher (16-byte key, 16-byte block) of device authentication and of the PIN commands'
// secure messaging.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidcmd {

inline constexpr size_t kSm4Block = 16;
inline constexpr size_t kSm4Rounds = 32;

// The 32 round keys of a 16-byte key.
void sm4_setkey(uint32_t round_keys[kSm4Rounds], const uint8_t key[kSm4Block]);
// One block; encrypts with the round keys in schedule order, decrypts with them reversed. input and
// output may be the same buffer.
void sm4_crypt_block(const uint32_t round_keys[kSm4Rounds], const uint8_t input[kSm4Block],
                     uint8_t output[kSm4Block]);
// ECB in place over the length rounded up to whole blocks (the buffer must hold them; nothing is
// padded). Mode 1 encrypts, any other mode decrypts; a length of 0 or less does nothing.
void sm4_ecb_crypt(const uint8_t key[kSm4Block], uint8_t* buffer, long length, int mode);

}  // namespace hidcmd
