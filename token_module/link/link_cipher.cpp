/*
 * Enciphers the token link by running RC5 as a keystream generator. rc5SetupKey expands the key
 * into the schedule, which must be filled before rc5StreamCrypt passes it to rc5EncryptBlock, once
 * per data byte. No state outlasts a call, so two calls with the same schedule repeat the same
 * keystream.
 */
#include "link_cipher.h"

#include <openssl/crypto.h>

namespace tovelin {
namespace {

constexpr uint32_t kP32 = 0xB7E15163u;
constexpr uint32_t kQ32 = 0x9E3779B9u;

inline uint32_t rotl(uint32_t x, uint32_t n) {
  // Rotation counts arrive as whole data words, so just their low five bits count; a count of 0
  // must skip the shift by 32, which C++ leaves undefined.
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}

}  // namespace

void rc5SetupKey(uint32_t schedule[kRc5ScheduleWords], const uint8_t key[kRc5KeyBytes]) {
  uint32_t l[4];
  for (int i = 0; i < 4; ++i) {
    l[i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
           uint32_t(key[4 * i + 3]) << 24;
  }
  schedule[0] = kP32;
  for (int i = 1; i < kRc5ScheduleWords; ++i) schedule[i] = schedule[i - 1] + kQ32;
  uint32_t a = 0, b = 0;
  int i = 0, j = 0;
  for (int k = 0; k < 3 * kRc5ScheduleWords; ++k) {
    a = schedule[i] = rotl(schedule[i] + a + b, 3);
    b = l[j] = rotl(l[j] + a + b, a + b);
    i = (i + 1) % kRc5ScheduleWords;
    j = (j + 1) % 4;
  }
  secureWipe(l, sizeof l);
}

void rc5EncryptBlock(const uint32_t in[2], const uint32_t schedule[kRc5ScheduleWords], uint32_t out[2]) {
  uint32_t a = in[0] + schedule[0];
  uint32_t b = in[1] + schedule[1];
  for (int r = 1; r <= kRc5Rounds; ++r) {
    a = rotl(a ^ b, b) + schedule[2 * r];
    b = rotl(b ^ a, a) + schedule[2 * r + 1];
  }
  out[0] = a;
  out[1] = b;
}

void rc5StreamCrypt(const uint32_t schedule[kRc5ScheduleWords], const uint8_t* in, uint8_t* out,
                    long length) {
  if (length <= 0) return;
  uint32_t w[2] = {kLinkStartBlock[0], kLinkStartBlock[1]};
  for (long k = 0; k < length; ++k) {
    uint32_t e[2];
    rc5EncryptBlock(w, schedule, e);
    // The block feeds on its own output, not on the data, which is why deciphering can regenerate
    // the same keystream.
    w[1] = w[0];
    w[0] = e[1];
    out[k] = in[k] ^ uint8_t(e[1] >> 24);
  }
}

void secureWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace tovelin
