// Fuzzes the request dispatch: method path, JSON members and origin headers of one request, run
// through the request handler with the origin check on and off.
#include <cstdint>
#include <cstring>
#include <string>

#include "app.h"
#include "tq_httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hs_manager mgr;
  static bool once = [] {
    hs_manager_init(&mgr);
    webapi::app().config.httpOn = true;
    webapi::app().config.originList = "http://allowed.example";
    webapi::app().originSettings = {true, false, "1", ""};
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  webapi::app().config.originCheck = data[0] & 1;
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // A connection that was never linked to a socket; replies pile up in its send buffer.
  hs_conn* nc = hs_new_conn(&mgr, nullptr, nullptr, 0, nullptr);
  if (!nc) return 0;
  nc->peer.sin_family = AF_INET;
  nc->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hs_http_msg hm;
  if (hs_parse_request_head(&hm, raw.data(), static_cast<int>(raw.size()), 1) > 0) {
    size_t head = static_cast<size_t>(hm.body.p - raw.data());
    hm.body.len = static_cast<uint32_t>(raw.size() - head);
    webRequestHandler(nc, HS_EVT_HTTP_REQUEST, &hm);
  }
  hs_conn_free(nc);
  return 0;
}
