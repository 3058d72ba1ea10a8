// WebSocket frames and the joining of fragments, through the protocol handler.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hs_conn listener{};
  hs_conn* nc = hs_new_conn(nullptr, fuzz::handler, nullptr, 0, nullptr);
  if (!nc) return 0;
  nc->listener = &listener;
  nc->recv_limit = 64 * 1024;
  nc->flags |= HS_F_WS_MODE;
  if (size > 0 && (data[0] & 0x80)) nc->flags |= HS_F_WS_RAW_FRAMES;
  nc->proto_handler = hs_ws_protocol_handler;
  fuzz::feed(nc, data, size);
  return 0;
}
