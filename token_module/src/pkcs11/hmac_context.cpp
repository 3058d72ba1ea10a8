/*
 * Runs a hash's update step over a digest context kept as a plain byte vector, so that a MAC can
 * take in its data piece by piece. hashOf folds the plain and general forms of a mechanism onto
 * one hash; hmacAbsorb checks the vector's size for that hash, loads the bytes into an mbedtls
 * context through Layout, updates it and stores the result in the same vector. No state stays here
 * between calls: the vector carries count, chaining state and partial block onward, so pieces must
 * be absorbed in message order.
 */
#include "hmac_context.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstring>

namespace tovelin11 {
namespace {

enum class Hash { Md5, Sha1, Sha256, Sha512, None };

// SHA-224 and SHA-384 fall in with SHA-256 and SHA-512 because they share the compression function
// and the context's shape; their different starting values are already part of the chaining state
// that is loaded.
Hash hashOf(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
      return Hash::Md5;
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
      return Hash::Sha1;
    case CKM_SHA224_HMAC:
    case CKM_SHA224_HMAC_GENERAL:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
      return Hash::Sha256;
    case CKM_SHA384_HMAC:
    case CKM_SHA384_HMAC_GENERAL:
    case CKM_SHA512_HMAC:
    case CKM_SHA512_HMAC_GENERAL:
      return Hash::Sha512;
    default:
      return Hash::None;
  }
}

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Moves count, state and partial block between the wire context and the library's context.
template <class Ctx, size_t Words, size_t Block, bool Wide>
struct Layout {
  // The offsets follow from the template arguments. SHA-256 has its count at 0, eight 4-byte words
  // at 8 and the 64-byte block at 40, ending at 104; SHA-512 is Wide and has them at 0, 16 and 80,
  // ending at 208.
  static void load(Ctx& c, const uint8_t* p) {
    for (int i = 0; i < 2; ++i) c.total[i] = Wide ? le64(p + 8 * i) : le32(p + 4 * i);
    const uint8_t* s = p + (Wide ? 16 : 8);
    for (size_t i = 0; i < Words; ++i) c.state[i] = Wide ? le64(s + 8 * i) : le32(s + 4 * i);
    std::memcpy(c.buffer, s + Words * (Wide ? 8 : 4), Block);
  }
  static void store(const Ctx& c, uint8_t* p) {
    for (int i = 0; i < 2; ++i)
      Wide ? putLe64(p + 8 * i, c.total[i]) : putLe32(p + 4 * i, static_cast<uint32_t>(c.total[i]));
    uint8_t* s = p + (Wide ? 16 : 8);
    for (size_t i = 0; i < Words; ++i)
      Wide ? putLe64(s + 8 * i, c.state[i]) : putLe32(s + 4 * i, static_cast<uint32_t>(c.state[i]));
    std::memcpy(s + Words * (Wide ? 8 : 4), c.buffer, Block);
  }
};

}  // namespace

bool isHmacMechanism(CK_MECHANISM_TYPE m) { return hashOf(m) != Hash::None; }

bool isGeneralHmac(CK_MECHANISM_TYPE m) {
  return m == CKM_MD5_HMAC_GENERAL || m == CKM_SHA_1_HMAC_GENERAL || m == CKM_SHA224_HMAC_GENERAL ||
         m == CKM_SHA256_HMAC_GENERAL || m == CKM_SHA384_HMAC_GENERAL || m == CKM_SHA512_HMAC_GENERAL;
}

size_t hmacFullLength(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
      return 16;
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
      return 20;
    case CKM_SHA224_HMAC:
    case CKM_SHA224_HMAC_GENERAL:
      return 28;
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
      return 32;
    case CKM_SHA384_HMAC:
    case CKM_SHA384_HMAC_GENERAL:
      return 48;
    case CKM_SHA512_HMAC:
    case CKM_SHA512_HMAC_GENERAL:
      return 64;
    default:
      return 0;
  }
}

// Layout's part plus two pads of one block each: 88 + 128 for MD5, 92 + 128 for SHA-1, 104 + 128 +
// 4 for SHA-256 and 208 + 256 + 8 for SHA-512.
size_t hmacContextSize(CK_MECHANISM_TYPE m) {
  switch (hashOf(m)) {
    case Hash::Md5:
      return 216;
    case Hash::Sha1:
      return 220;
    case Hash::Sha256:
      return 236;
    case Hash::Sha512:
      return 472;
    default:
      return 0;
  }
}

bool hmacAbsorb(CK_MECHANISM_TYPE m, std::vector<uint8_t>& context, const uint8_t* data, size_t n) {
  // An unknown mechanism has size 0, which an empty vector would match, hence the second test.
  if (context.size() != hmacContextSize(m) || context.empty()) return false;
  uint8_t* p = context.data();
  int rc = -1;
  switch (hashOf(m)) {
    case Hash::Md5: {
      mbedtls_md5_context c;
      mbedtls_md5_init(&c);
      Layout<mbedtls_md5_context, 4, 64, false>::load(c, p);
      rc = mbedtls_md5_update_ret(&c, data, n);
      Layout<mbedtls_md5_context, 4, 64, false>::store(c, p);
      mbedtls_md5_free(&c);
      break;
    }
    case Hash::Sha1: {
      mbedtls_sha1_context c;
      mbedtls_sha1_init(&c);
      Layout<mbedtls_sha1_context, 5, 64, false>::load(c, p);
      rc = mbedtls_sha1_update_ret(&c, data, n);
      Layout<mbedtls_sha1_context, 5, 64, false>::store(c, p);
      mbedtls_sha1_free(&c);
      break;
    }
    case Hash::Sha256: {
      mbedtls_sha256_context c;
      mbedtls_sha256_init(&c);
      Layout<mbedtls_sha256_context, 8, 64, false>::load(c, p);
      // The flag lies behind the two pads, at 104 + 128 = 232, outside the bytes that load and
      // store move.
      c.is224 = le32(p + 232) != 0;
      rc = mbedtls_sha256_update_ret(&c, data, n);
      Layout<mbedtls_sha256_context, 8, 64, false>::store(c, p);
      mbedtls_sha256_free(&c);
      break;
    }
    case Hash::Sha512: {
      mbedtls_sha512_context c;
      mbedtls_sha512_init(&c);
      Layout<mbedtls_sha512_context, 8, 128, true>::load(c, p);
      c.is384 = le32(p + 464) != 0;
      rc = mbedtls_sha512_update_ret(&c, data, n);
      Layout<mbedtls_sha512_context, 8, 128, true>::store(c, p);
      mbedtls_sha512_free(&c);
      break;
    }
    case Hash::None:
      break;
  }
  return rc == 0;
}

}  // namespace tovelin11
