// Byte order of the token's command data: every integer inside a command or a reply is big-endian.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidcmd {

using bytes = std::vector<uint8_t>;

// Works in place; a second call restores the original order.
inline void reverse_bytes(uint8_t* buffer, size_t n) { std::reverse(buffer, buffer + n); }

// The caller provides two writable bytes; 0x1234 is stored as 12 34.
inline void put_be16(uint16_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void put_be32(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t get_be32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Appenders for building command data field by field.
inline void append_be16(bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// High half first, so 0x00010203 appends 00 01 02 03.
inline void append_be32(bytes& out, uint32_t value) {
  append_be16(out, static_cast<uint16_t>(value >> 16));
  append_be16(out, static_cast<uint16_t>(value));
}

inline void append(bytes& out, const uint8_t* data, size_t length) {
  // With length 0 the pointer is not used and may be null. Data must not point into out, whose
  // storage can move as it grows.
  if (length) out.insert(out.end(), data, data + length);
}

// Adds neither a length nor a terminator.
inline void append(bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace hidcmd
