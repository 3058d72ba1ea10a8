// Feeds fuzz input to a socketless connection the way the poll loop hands over received bytes.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include "tq_httpd.h"

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

inline volatile unsigned sink;

// Reads every byte a handler is given, so that the sanitizers see any reference that points astray.
inline void touch(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++) sink = sink + b[i];
}

inline void touchRef(const hs_strref& r) {
  if (r.p && r.len != 0xFFFFFFFFu) touch(r.p, r.len);
}

inline void handler(hs_conn*, int ev, void* ev_data) {
  if (ev == HS_EVT_HTTP_REQUEST || ev == HS_EVT_HTTP_CHUNK || ev == HS_EVT_WS_HANDSHAKE_REQUEST) {
    hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
    touchRef(hm->method);
    touchRef(hm->uri);
    touchRef(hm->query_string);
    touchRef(hm->body);
    for (int i = 0; i < HS_MAX_HTTP_HEADERS && hm->header_names[i].len; i++) {
      touchRef(hm->header_names[i]);
      touchRef(hm->header_values[i]);
    }
  } else if (ev == HS_EVT_WS_FRAME || ev == HS_EVT_WS_CONTROL_FRAME) {
    hs_ws_msg* m = static_cast<hs_ws_msg*>(ev_data);
    touch(m->data, m->size);
  }
}

// The first byte picks where the input is split into two receives.
inline void feed(hs_conn* nc, const uint8_t* data, size_t size) {
  size_t split = size > 1 ? 1 + data[0] % (size - 1) : size;
  const uint8_t* parts[2] = {data + (size > 0 ? 1 : 0), data + split};
  size_t lens[2] = {split > 0 ? split - 1 : 0, size - split};
  for (int i = 0; i < 2 && !(nc->flags & HS_F_CLOSE_NOW); i++) {
    if (lens[i] == 0) continue;
    uint32_t room = nc->recv_limit - nc->recv_buf.len;
    int n = static_cast<int>(lens[i] < room ? lens[i] : room);
    if (n == 0 || hs_bytebuf_append(&nc->recv_buf, parts[i], static_cast<uint32_t>(n)) == 0) break;
    hs_dispatch_event(nullptr, nc, HS_EVT_RECV, &n);
  }
  hs_dispatch_event(nullptr, nc, HS_EVT_CLOSE, nullptr);
  hs_conn_free(nc);
}

}  // namespace fuzz

#endif
