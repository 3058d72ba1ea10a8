// HMAC with a key the token holds: the token hands out the keyed digest context, the host absorbs the
// data into it, and the token finishes it. The context's layout is fixed, little-endian: byte count,
// chaining state, partial block, inner pad, outer pad, and for the SHA-256 and SHA-512 families the
// 224/384 flag (and, for SHA-512, 4 bytes of padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p11.h"

namespace tovelin11 {

bool isHmacMechanism(CK_MECHANISM_TYPE m);
bool isGeneralHmac(CK_MECHANISM_TYPE m);
// The full MAC length of an HMAC mechanism (plain and general forms alike); 0 for others.
size_t hmacFullLength(CK_MECHANISM_TYPE m);
// 216 MD5, 220 SHA-1, 236 SHA-224/256, 472 SHA-384/512; 0 for others.
size_t hmacContextSize(CK_MECHANISM_TYPE m);
// Absorbs data into the context with its hash's update step (SHA-224 with SHA-256's, SHA-384 with
// SHA-512's); the pads and the flag are not touched. False when the context has not its size.
bool hmacAbsorb(CK_MECHANISM_TYPE m, std::vector<uint8_t>& context, const uint8_t* data, size_t n);

}  // namespace tovelin11
