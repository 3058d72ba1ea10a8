#include "hidcmd/reply_decoders.h"

#include <cstring>

#include "hidcmd/bytes.h"
#include "hidcmd/results.h"

namespace hidcmd {

int copy_reply(const uint8_t* reply, size_t reply_length, uint8_t* buffer, size_t* length) {
  const size_t capacity = *length;
  *length = reply_length;
  if (!buffer) return CMD_OK;
  if (reply_length > capacity) return CMD_REPLY_SIZE;
  if (reply_length) std::memcpy(buffer, reply, reply_length);
  return CMD_OK;
}

int copy_reply_exact(const uint8_t* reply, size_t reply_length, uint8_t* buffer, size_t size) {
  if (reply_length != size) return CMD_REPLY_SIZE;
  if (size) std::memcpy(buffer, reply, size);
  return CMD_OK;
}

int copy_certificate(const uint8_t* reply, size_t reply_length, bool skip, uint8_t* buffer, size_t* length) {
  constexpr size_t kSkipped = 4;
  if (skip) {
    if (reply_length < kSkipped) {
      *length = 0;
      return CMD_REPLY_SIZE;
    }
    reply += kSkipped;
    reply_length -= kSkipped;
  }
  return copy_reply(reply, reply_length, buffer, length);
}

int decode_u16(const uint8_t* reply, size_t reply_length, uint16_t* value) {
  if (reply_length < 2) return CMD_REPLY_SIZE;
  *value = get_be16(reply);
  return CMD_OK;
}

int decode_u32(const uint8_t* reply, size_t reply_length, uint32_t* value) {
  if (reply_length < 4) return CMD_REPLY_SIZE;
  *value = get_be32(reply);
  return CMD_OK;
}

int decode_pin_info(const uint8_t* reply, size_t reply_length, uint8_t* maximum, uint8_t* remaining,
                    uint8_t* default_pin) {
  if (reply_length < 3) return CMD_REPLY_SIZE;
  *maximum = reply[0];
  *remaining = reply[1];
  if (default_pin) *default_pin = reply[2];
  return CMD_OK;
}

int decode_file_info(const uint8_t* reply, size_t reply_length, uint32_t* size, uint32_t* read_rights,
                     uint32_t* write_rights) {
  if (reply_length < 12) return CMD_REPLY_SIZE;
  *size = get_be32(reply);
  std::memcpy(read_rights, reply + 4, 4);
  std::memcpy(write_rights, reply + 8, 4);
  return CMD_OK;
}

int decode_container_info(const uint8_t* reply, size_t reply_length, uint8_t* type, uint32_t* sign_bits,
                          uint32_t* exchange_bits, uint8_t* sign_certificate, uint8_t* exchange_certificate) {
  if (reply_length < 11) return CMD_REPLY_SIZE;
  *type = reply[0];
  *sign_bits = get_be32(reply + 1);
  *exchange_bits = get_be32(reply + 5);
  *sign_certificate = reply[9];
  *exchange_certificate = reply[10];
  return CMD_OK;
}

}  // namespace hidcmd
