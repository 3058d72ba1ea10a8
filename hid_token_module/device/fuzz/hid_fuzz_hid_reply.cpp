// Reply frames of the HID transports as a token might send them: whole-report and header variants, with
// the caller's buffer size taken from the input.
#include <cstring>
#include <vector>

#include "hiddev/hid_frame.h"

using namespace hiddev::hidframe;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const size_t capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) % 2100;
  const uint8_t* frame = data + 2;
  const size_t received = size - 2;
  for (size_t limit : {kLengthLimit1093, kLengthLimit65}) {
    std::vector<uint8_t> out(capacity);
    size_t length = capacity;
    int r = parse_reply(frame, received, limit, out.data(), &length);
    if (r == kReplyOk && (length > capacity || kHeader + length > received)) __builtin_trap();
    length = capacity;
    r = parse_header_reply(frame, received, limit, out.data(), &length);
    if (r == kReplyOk && (length > capacity || kHeaderVariant + length > received || length > limit))
      __builtin_trap();
  }
  (void)frame_sequence(frame, received);
  return 0;
}
