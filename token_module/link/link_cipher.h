// RC5-32/12/16 and the byte stream that enciphers the token link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovelin {

// Start block of the link stream. Real tokens expect their own value; module and simulator share this one.
inline constexpr uint32_t kLinkStartBlock[2] = {0x243F6A88u, 0x85A308D3u};

inline constexpr int kRc5Rounds = 12;
inline constexpr int kRc5ScheduleWords = 2 * (kRc5Rounds + 1);  // 26
inline constexpr int kRc5KeyBytes = 16;

// Published RC5 key expansion of a 16-byte key.
void rc5SetupKey(uint32_t schedule[kRc5ScheduleWords], const uint8_t key[kRc5KeyBytes]);
// Published RC5 encryption of one block of two words.
void rc5EncryptBlock(const uint32_t in[2], const uint32_t schedule[kRc5ScheduleWords], uint32_t out[2]);
// The link stream from the start block; the same call enciphers and deciphers. in and out may alias.
void rc5StreamCrypt(const uint32_t schedule[kRc5ScheduleWords], const uint8_t* in, uint8_t* out, long length);

// Overwrites key material so the compiler cannot drop the stores.
void secureWipe(void* p, size_t n);

}  // namespace tovelin
