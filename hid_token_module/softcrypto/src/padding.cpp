#include "softcrypto/padding.h"

namespace softcrypto {
namespace {

// All ones when a < b, else zero; both below 2^31.
uint32_t maskLess(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }

uint32_t maskEqual(uint32_t a, uint32_t b) {
  const uint32_t x = a ^ b;
  return 0u - ((~x & (x - 1)) >> 31);
}

}  // namespace

size_t soft_padding_length(const uint8_t* lastBlock, size_t block) {
  if (!lastBlock || block == 0 || block > 255) return 0;
  const uint32_t b = static_cast<uint32_t>(block);
  const uint32_t p = lastBlock[block - 1];
  uint32_t good = ~maskEqual(p, 0) & maskLess(p, b + 1);
  for (uint32_t i = 0; i < b; ++i) {
    // Bytes within the padding must equal p; the others are free.
    const uint32_t inPadding = maskLess(i, p);
    good &= ~inPadding | maskEqual(lastBlock[block - 1 - i], p);
  }
  return good & p;
}

}  // namespace softcrypto
