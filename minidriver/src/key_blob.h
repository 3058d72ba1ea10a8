// The private-key blob of the card layer (a key import): a BLOBHEADER, an RSAPUBKEY and the key's parts,
// all little-endian, read into the big-endian values a token takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quill {

struct RsaPrivateParts {
  uint8_t type = 0;     // BLOBHEADER bType
  uint32_t keyAlg = 0;  // BLOBHEADER aiKeyAlg
  uint32_t bits = 0;    // RSAPUBKEY bitlen
  std::string modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent;
  std::string publicExponent;  // 4 bytes
};

constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint32_t kRsa2Magic = 0x32415352;  // "RSA2"
constexpr size_t kKeyBlobHeader = 20;        // BLOBHEADER and RSAPUBKEY

// False for a blob of another type or magic, a bit length that is not a whole number of 16-bit halves
// or above 16384, or one shorter than its header says.
bool parsePrivateKeyBlob(const uint8_t* blob, size_t size, RsaPrivateParts* out);

}  // namespace quill
