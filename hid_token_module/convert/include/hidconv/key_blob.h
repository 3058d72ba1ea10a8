// The token's RSA private-key record (1164 bytes) and its writers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidconv {

inline constexpr size_t kGmRsaPrivateKeyBlobSize = 1164;
inline constexpr uint32_t kGmRsaAlgorithm = 0x10000;
// The record's fields hold keys up to this size.
inline constexpr uint32_t kGmRsaMaxBits = 2048;

// Field offsets and widths; every number is big-endian, right-aligned in its field, zero-filled in front.
inline constexpr size_t kGmBlobAlgorithmOffset = 0;  // 4 bytes, little-endian
inline constexpr size_t kGmBlobBitsOffset = 4;       // 4 bytes, little-endian
inline constexpr size_t kGmBlobModulusOffset = 8, kGmBlobModulusSize = 256;
inline constexpr size_t kGmBlobExponentOffset = 264, kGmBlobExponentSize = 4;
inline constexpr size_t kGmBlobPrivateExponentOffset = 268, kGmBlobPrivateExponentSize = 256;
inline constexpr size_t kGmBlobPrimeSize = 128;  // p, q, dP, dQ, qInv
inline constexpr size_t kGmBlobPrime1Offset = 524;
inline constexpr size_t kGmBlobPrime2Offset = 652;
inline constexpr size_t kGmBlobExponent1Offset = 780;
inline constexpr size_t kGmBlobExponent2Offset = 908;
inline constexpr size_t kGmBlobCoefficientOffset = 1036;

// A big-endian number the caller owns; leading zero bytes are allowed.
struct BigEndian {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct RsaPrivateNumbers {
  BigEndian n, e, d, p, q, dp, dq, qinv;
};

// Fills the whole record from the numbers. False, with the record untouched, when a number does not
// fit its field.
bool write_gm_rsa_private_key_blob(uint32_t bits, const RsaPrivateNumbers& numbers,
                                   uint8_t blob[kGmRsaPrivateKeyBlobSize]);

// A DER RSA private key (PKCS#8 unencrypted or PKCS#1) into the record. 0 on success; 1, with the record
// untouched, when the key cannot be parsed, is not RSA, is over 2048 bits or has a public exponent over
// 4 bytes. The bit length written is the modulus size in whole bytes times 8.
int private_key_to_gm_blob(const uint8_t* key, size_t length, uint8_t blob[kGmRsaPrivateKeyBlobSize]);

}  // namespace hidconv
