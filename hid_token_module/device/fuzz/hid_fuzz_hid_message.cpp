// A reply read in 65-byte chunks: any sequence of chunk reports, gathered and then checked as a frame.
#include <vector>

#include "hiddev/hid_frame.h"

using namespace hiddev::hidframe;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size > 64 * kReport65) return 0;
  message_assembler message;
  for (size_t at = 0; at + kReport65 <= size && !message.complete(); at += kReport65) {
    if (!message.add(data + at)) break;
    if (message.length() > kMessageBuffer) __builtin_trap();
  }
  if (!message.complete()) return 0;
  std::vector<uint8_t> out(kMessageBuffer);
  size_t length = out.size();
  if (parse_reply(message.data(), message.length(), kLengthLimit65, out.data(), &length) == kReplyOk &&
      length > message.length())
    __builtin_trap();
  return 0;
}
