// HID reply framing: the input is a sequence of 65-byte input reports (a short last one is padded
// with zeros, as a cleared report buffer is), fed as the reader feeds what it reads.
#include <algorithm>
#include <cstring>

#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using tovelin::kHidReportSize;
  tovelin::HidReplyAssembler frame;
  PKI_Buf reply;
  uint8_t report[kHidReportSize];
  size_t at = 0;
  auto nextReport = [&] {
    std::memset(report, 0, sizeof report);
    size_t n = std::min<size_t>(kHidReportSize, size - at);
    std::memcpy(report, data + at, n);
    at += n;
  };
  nextReport();
  if (frame.first(report, reply) != 0) return 0;
  const int32_t announced = reply.len;
  if (announced < 0 || announced > tovelin::kMaxMessageLength) __builtin_trap();
  while (!frame.complete() && at < size) {
    nextReport();
    if (frame.next(report, reply) != 0) return 0;
  }
  if (reply.len != announced) __builtin_trap();
  return 0;
}
