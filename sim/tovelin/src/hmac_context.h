// HMAC with a key the token holds: the token starts the MAC and hands out the keyed digest context,
// the host absorbs the data into it, and the token finishes it. The context's layout is fixed
// (little-endian): byte count, chaining state, partial block, inner pad, outer pad, and for the
// SHA-256 and SHA-512 families a truncation flag (224 or 384) and, for SHA-512, 4 bytes of padding.
#pragma once

#include "commands.h"

namespace tovsim {

struct HmacShape {
  size_t contextSize;  // 216 MD5, 220 SHA-1, 236 SHA-224/256, 472 SHA-384/512
  size_t macLength;    // 16, 20, 28, 32, 48, 64
  size_t wideLength;   // the width of the digest the MAC is cut from (32 for SHA-224, 64 for SHA-384)
};

// Plain and general HMAC mechanisms; none for anything else.
std::optional<HmacShape> hmacShape(uint32_t mechanism);
bool isGeneralHmac(uint32_t mechanism);
// The key as HMAC uses it: hashed when longer than the digest's block, then zero-filled to a block.
Bytes hmacKeyBlock(uint32_t mechanism, const Bytes& key);
// The context after the inner pad has been absorbed.
Bytes hmacStart(uint32_t mechanism, const Bytes& keyBlock);
// The MAC of a context the host has fed; wide gives SHA-224 and SHA-384 MACs at their digest's width.
// False when the context does not have the mechanism's size.
bool hmacFinish(uint32_t mechanism, const Bytes& keyBlock, const Bytes& context, bool wide, Bytes& mac);

}  // namespace tovsim
