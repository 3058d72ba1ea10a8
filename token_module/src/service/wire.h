// Integers on the token link, byte by byte.
#pragma once

#include <cstdint>

namespace tovelin {

inline uint32_t getLE32(const uint8_t* p) {
  // Each byte is widened before its shift: a plain int would push a p[3] of 0x80 or more into the
  // sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t getBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void putBE32(uint8_t* p, uint32_t v) {
  // Shift 24 comes first, so 0x0201AEAE is stored as 02 01 AE AE.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

}  // namespace tovelin
