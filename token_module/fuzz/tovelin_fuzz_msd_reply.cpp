// Mass-storage reply framing: the input is a sequence of 512-byte blocks (a short last one is padded
// with zeros), fed as the reader feeds what it reads.
#include <algorithm>
#include <cstring>

#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using tovelin::kMsdBlockSize;
  tovelin::MsdReplyAssembler frame;
  PKI_Buf reply;
  uint8_t block[kMsdBlockSize];
  size_t at = 0;
  auto nextBlock = [&] {
    std::memset(block, 0, sizeof block);
    size_t n = std::min<size_t>(kMsdBlockSize, size - at);
    std::memcpy(block, data + at, n);
    at += n;
  };
  nextBlock();
  if (frame.first(block, reply) != 0) return 0;
  const int32_t announced = reply.len;
  if (announced <= 0 || announced > tovelin::kMaxMessageLength) __builtin_trap();
  while (!frame.complete() && at < size) {
    nextBlock();
    if (frame.next(block, reply) != 0) return 0;
  }
  if (reply.len != announced) __builtin_trap();
  return 0;
}
