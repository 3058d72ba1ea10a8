// Fuzzes the private-key blob of a key import: whatever its header claims, the parts read stay inside
// the blob and have the lengths its bit length gives.
#include <cstddef>
#include <cstdint>

#include "key_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quill::RsaPrivateParts k;
  if (!quill::parsePrivateKeyBlob(data, size, &k)) return 0;
  const size_t full = k.bits / 8, half = k.bits / 16;
  const bool sized = k.modulus.size() == full && k.privateExponent.size() == full &&
                     k.prime1.size() == half && k.prime2.size() == half && k.exponent1.size() == half &&
                     k.exponent2.size() == half && k.coefficient.size() == half &&
                     k.publicExponent.size() == 4;
  if (!sized || quill::kKeyBlobHeader + 2 * full + 5 * half > size) __builtin_trap();
  return 0;
}
