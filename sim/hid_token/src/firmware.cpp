#include "hidsim/simulator.h"

namespace hidsim {

std::optional<Bytes> Firmware::directCrypt(uint32_t, uint8_t, const Bytes&) { return std::nullopt; }

Bytes EchoFirmware::command(const Bytes& apdu) {
  Bytes reply = apdu;
  reply.push_back(0x90);
  reply.push_back(0x00);
  return reply;
}

std::optional<Bytes> EchoFirmware::directCrypt(uint32_t, uint8_t, const Bytes& data) { return data; }

}  // namespace hidsim
