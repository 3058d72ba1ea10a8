/*
 * Encodes into a temporary string and copies it out only if it fits, so a failure leaves out and
 * outLen as they were.
 */
#include "ops/crypt_output.h"

#include <cstring>
#include <string>

#include "frame/result_codes.h"
#include "ops/codec.h"

namespace kmtvxe {

int putBase64(const unsigned char* bytes, size_t n, unsigned char* out, size_t room, int& outLen) {
  std::string text;
  int rc = derToBase64(bytes, n, text);
  if (rc != kOk) return rc;
  if (text.size() > room) return kBufferTooSmall;
  std::memcpy(out, text.data(), text.size());
  outLen = static_cast<int>(text.size());
  return kOk;
}

}  // namespace kmtvxe
