/*
 * Turns a DER RSA private key into the token's fixed-size record. The key is parsed and checked,
 * its eight numbers are exported into one scratch buffer, and views of that buffer go to the
 * record writer, which places each number in its field. The record is assembled in a private
 * buffer and copied out only when every number fits, so a failure leaves the caller's bytes alone.
 * Buffers and contexts holding private numbers clean up in their destructors, which covers the
 * early returns.
 */
#include "hidconv/key_blob.h"

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

namespace hidconv {
namespace {

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Right-aligns the number in its field; false when its significant bytes are wider than the field.
bool putNumber(uint8_t* field, size_t width, const BigEndian& number) {
  const uint8_t* p = number.data;
  // Null data counts as the number zero and fills the field with zeros.
  size_t n = p ? number.size : 0;
  while (n > 0 && *p == 0) ++p, --n;
  if (n > width) return false;
  // The exponent 65537 is 01 00 01, so in a 4-byte field one zero goes in front: 00 01 00 01.
  std::memset(field, 0, width - n);
  if (n) std::memcpy(field + width - n, p, n);
  return true;
}

// Private numbers pass through here: wiped however the call ends.
struct SecretBuffer {
  // Must keep the size it was built with: growing could move the data and leave an unwiped copy
  // behind.
  std::vector<uint8_t> bytes;
  explicit SecretBuffer(size_t n) : bytes(n) {}
  ~SecretBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct PkContext {
  mbedtls_pk_context pk;
  PkContext() { mbedtls_pk_init(&pk); }
  ~PkContext() { mbedtls_pk_free(&pk); }
};

struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }  // zeroises the limbs
};

}  // namespace

bool write_gm_rsa_private_key_blob(uint32_t bits, const RsaPrivateNumbers& k,
                                   uint8_t blob[kGmRsaPrivateKeyBlobSize]) {
  SecretBuffer out(kGmRsaPrivateKeyBlobSize);
  uint8_t* b = out.bytes.data();
  putLe32(b + kGmBlobAlgorithmOffset, kGmRsaAlgorithm);
  putLe32(b + kGmBlobBitsOffset, bits);
  const bool fits = putNumber(b + kGmBlobModulusOffset, kGmBlobModulusSize, k.n) &&
                    putNumber(b + kGmBlobExponentOffset, kGmBlobExponentSize, k.e) &&
                    putNumber(b + kGmBlobPrivateExponentOffset, kGmBlobPrivateExponentSize, k.d) &&
                    putNumber(b + kGmBlobPrime1Offset, kGmBlobPrimeSize, k.p) &&
                    putNumber(b + kGmBlobPrime2Offset, kGmBlobPrimeSize, k.q) &&
                    putNumber(b + kGmBlobExponent1Offset, kGmBlobPrimeSize, k.dp) &&
                    putNumber(b + kGmBlobExponent2Offset, kGmBlobPrimeSize, k.dq) &&
                    putNumber(b + kGmBlobCoefficientOffset, kGmBlobPrimeSize, k.qinv);
  if (!fits) return false;
  std::memcpy(blob, b, kGmRsaPrivateKeyBlobSize);
  return true;
}

int private_key_to_gm_blob(const uint8_t* key, size_t length, uint8_t blob[kGmRsaPrivateKeyBlobSize]) {
  if (!key || length == 0 || !blob) return 1;
  PkContext ctx;
  if (mbedtls_pk_parse_key(&ctx.pk, key, length, nullptr, 0) != 0) return 1;
  // Must precede mbedtls_pk_rsa, whose result is meaningful only for an RSA key.
  if (mbedtls_pk_get_type(&ctx.pk) != MBEDTLS_PK_RSA) return 1;
  const size_t bits = mbedtls_pk_get_bitlen(&ctx.pk);
  if (bits == 0 || bits > kGmRsaMaxBits) return 1;

  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(ctx.pk);
  std::array<Mpi, 8> m;  // n e d p q dp dq qinv
  // The export takes N, P, Q, D, E, while the array is ordered n, e, d, p, q, hence the indices 0,
  // 3, 4, 2, 1.
  if (mbedtls_rsa_export(rsa, &m[0].v, &m[3].v, &m[4].v, &m[2].v, &m[1].v) != 0 ||
      mbedtls_rsa_export_crt(rsa, &m[5].v, &m[6].v, &m[7].v) != 0)
    return 1;

  // Each number in its own minimal big-endian form; the blob writer checks that it fits.
  std::array<size_t, 8> sizes{};
  size_t total = 0;
  // Sizes are summed first so that scratch is allocated once; the views point into it and would
  // dangle if it moved.
  for (size_t i = 0; i < m.size(); ++i) total += sizes[i] = mbedtls_mpi_size(&m[i].v);
  SecretBuffer scratch(total);
  std::array<BigEndian, 8> views;
  size_t at = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (mbedtls_mpi_write_binary(&m[i].v, scratch.bytes.data() + at, sizes[i]) != 0) return 1;
    views[i] = {scratch.bytes.data() + at, sizes[i]};
    at += sizes[i];
  }
  const RsaPrivateNumbers numbers{views[0], views[1], views[2], views[3],
                                  views[4], views[5], views[6], views[7]};
  // An exponent over 4 bytes or a prime over 128 is refused here, by the field widths.
  return write_gm_rsa_private_key_blob(static_cast<uint32_t>(bits), numbers, blob) ? 0 : 1;
}

}  // namespace hidconv
