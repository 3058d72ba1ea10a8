// HTTP heads, chunked bodies and the upgrade path, through the protocol handler.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hs_http_msg hm;
  int len = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  if (hs_parse_request_head(&hm, reinterpret_cast<const char*>(data), len, 0) > 0)
    fuzz::touchRef(hm.resp_status_msg);

  static hs_conn listener{};  // only marks the connection as an accepted one
  hs_conn* nc = hs_new_conn(nullptr, fuzz::handler, nullptr, 0, nullptr);
  if (!nc) return 0;
  nc->listener = &listener;
  nc->recv_limit = 64 * 1024;  // small enough for the fuzzer to reach
  nc->proto_handler = hs_http_protocol_handler;
  fuzz::feed(nc, data, size);
  return 0;
}
