/*
 * Turns a little-endian RSA private-key blob into big-endian strings. Type, magic, bit length and
 * total size are checked before any key part is copied.
 */
#include "key_blob.h"

#include <algorithm>

namespace quill {
namespace {

constexpr uint32_t kMaxBits = 16384;

uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// On failure out may already hold type, keyAlg and bits, but no key part.
bool parsePrivateKeyBlob(const uint8_t* blob, size_t size, RsaPrivateParts* out) {
  if (!blob || size < kKeyBlobHeader) return false;
  out->type = blob[0];
  out->keyAlg = le32(blob + 4);
  out->bits = le32(blob + 12);
  if (out->type != kPrivateKeyBlob || le32(blob + 8) != kRsa2Magic) return false;
  if (out->bits == 0 || out->bits > kMaxBits || out->bits % 16 != 0) return false;
  const size_t full = out->bits / 8, half = out->bits / 16;
  // A 1024-bit key needs 2 * 128 + 5 * 64 = 576 bytes after the header. The subtraction cannot
  // wrap, as size was checked against the header above; bytes beyond the parts are ignored.
  if (size - kKeyBlobHeader < 2 * full + 5 * half) return false;
  size_t at = kKeyBlobHeader;
  // Each call moves the cursor on, so the order of the calls below is the layout of the blob.
  auto part = [&](size_t n) {
    std::string v(reinterpret_cast<const char*>(blob + at), n);
    std::reverse(v.begin(), v.end());
    at += n;
    return v;
  };
  out->modulus = part(full);
  out->prime1 = part(half);
  out->prime2 = part(half);
  out->exponent1 = part(half);
  out->exponent2 = part(half);
  out->coefficient = part(half);
  out->privateExponent = part(full);
  const uint32_t e = le32(blob + 16);
  // The leading zero bytes are kept: 65537 becomes 00 01 00 01.
  out->publicExponent = {char(e >> 24), char(e >> 16), char(e >> 8), char(e)};
  return true;
}

}  // namespace quill
