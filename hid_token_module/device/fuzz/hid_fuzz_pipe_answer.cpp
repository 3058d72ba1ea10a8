// Answers of the proxy pipe as a service might send them: result, open handle, discover rows and data of
// both forms, with the caller's buffer size taken from the input.
#include <vector>

#include "hiddev/proxy_pipe.h"

using namespace hiddev::proxypipe;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2 || size > kHeaderSize + 2) return 0;
  const size_t capacity = static_cast<size_t>(data[0]) << 8 | data[1];
  const uint8_t* answer = data + 2;
  const size_t received = size - 2;
  int32_t result = 0, handle = 0;
  answer_result(answer, received, &result);
  answer_open_handle(answer, received, &handle);
  auto rows = answer_rows(answer, received, result);
  if (rows.size() > kRowsMax) __builtin_trap();
  for (const auto& r : rows)
    if (r.size() >= kRowSize) __builtin_trap();
  for (bool header : {false, true}) {
    std::vector<uint8_t> out(capacity);
    size_t length = capacity;
    if (answer_data(answer, received, header, out.data(), &length) &&
        (length > capacity || length > (header ? kHeaderData : kStandardData)))
      __builtin_trap();
  }
  return 0;
}
