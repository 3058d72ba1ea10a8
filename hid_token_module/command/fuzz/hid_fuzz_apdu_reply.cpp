// Reply APDUs as a token might send them, through the reply parser and every reply decoder. Input: the
// caller's buffer size (2 bytes), then the reply (data, SW1, SW2).
#include <memory>

#include "hidcmd/apdu.h"
#include "hidcmd/reply_decoders.h"
#include "hidcmd/results.h"

using namespace hidcmd;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2 || size > 4200) return 0;
  const size_t capacity = static_cast<size_t>(data[0]) << 8 | data[1];
  apdu_command c(CASE_EXT_DATA_LE, 0x80, 0x4A, 0, 0, "GetContainerInfo");
  if (c.parse_reply(data + 2, size - 2) != 0) {
    check(size - 2 < 2);
    return 0;
  }
  check(c.reply().size() == size - 4);
  const uint8_t* r = c.reply().data();
  const size_t n = c.reply().size();

  // Exactly sized outputs, so that any write past them is seen (never null: a null buffer only asks the
  // size).
  auto buffer = std::make_unique<uint8_t[]>(capacity);
  uint8_t* out = buffer.get();
  size_t length = capacity;
  if (copy_reply(r, n, out, &length) == CMD_OK) check(length == n && n <= capacity);
  length = capacity;
  if (copy_certificate(r, n, true, out, &length) == CMD_OK) check(n >= 4 && length == n - 4);
  length = capacity;
  if (copy_certificate(r, n, false, out, &length) == CMD_OK) check(length == n);
  if (copy_reply_exact(r, n, out, capacity) == CMD_OK) check(n == capacity);

  auto u16 = std::make_unique<uint16_t>();
  auto u32a = std::make_unique<uint32_t>(), u32b = std::make_unique<uint32_t>(),
       u32c = std::make_unique<uint32_t>();
  auto b1 = std::make_unique<uint8_t>(), b2 = std::make_unique<uint8_t>(), b3 = std::make_unique<uint8_t>();
  check((decode_u16(r, n, u16.get()) == CMD_OK) == (n >= 2));
  check((decode_u32(r, n, u32a.get()) == CMD_OK) == (n >= 4));
  check((decode_pin_info(r, n, b1.get(), b2.get(), b3.get()) == CMD_OK) == (n >= 3));
  check((decode_pin_info(r, n, b1.get(), b2.get(), nullptr) == CMD_OK) == (n >= 3));
  check((decode_file_info(r, n, u32a.get(), u32b.get(), u32c.get()) == CMD_OK) == (n >= 12));
  check((decode_container_info(r, n, b1.get(), u32a.get(), u32b.get(), b2.get(), b3.get()) == CMD_OK) ==
        (n >= 11));
  return 0;
}
