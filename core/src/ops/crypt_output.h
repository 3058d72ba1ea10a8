// The Base64 form of a result, put into a caller's buffer of known room.
#pragma once
#include <cstddef>

namespace kmtvxe {

// One-line Base64 of bytes into out, which has `room` bytes; no terminator. 0, 504, 1120 or 531.
int putBase64(const unsigned char* bytes, size_t n, unsigned char* out, size_t room, int& outLen);

}  // namespace kmtvxe
