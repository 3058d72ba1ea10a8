// The digest operation of a session: the mechanism, its length and the running contexts, one per
// family, kept inside the session record (no heap memory).
#pragma once

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstdint>

namespace tovelin11 {

struct DigestState {
  uint32_t mechanism = 0;
  uint32_t length = 0;
  mbedtls_md5_context md5{};
  mbedtls_sha1_context sha1{};
  mbedtls_sha256_context sha256{};  // SHA-224 and SHA-256
  mbedtls_sha512_context sha512{};  // SHA-384 and SHA-512
};

}  // namespace tovelin11
