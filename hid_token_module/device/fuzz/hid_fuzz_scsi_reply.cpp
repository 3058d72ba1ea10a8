// Data-in of a mass-storage receive as a token might send it, with the caller's buffer size taken from the
// input.
#include <vector>

#include "hiddev/device_winscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  const size_t capacity = static_cast<size_t>(data[0]) << 8 | data[1];
  std::vector<uint8_t> out(capacity);
  size_t length = capacity;
  if (hiddev::scsiframe::parse_reply(data + 2, size - 2, out.data(), &length) == 0 &&
      (length > capacity || length + 3 > size - 2))
    __builtin_trap();
  return 0;
}
