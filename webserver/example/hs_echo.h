// Echo handler shared by the example server and the tests: answers every request with what it saw.
#ifndef HS_ECHO_H
#define HS_ECHO_H

#include "tq_httpd.h"

#include <atomic>
#include <string>

namespace hsecho {

inline std::string text(const hs_strref& r) { return r.p ? std::string(r.p, r.len) : std::string(); }

inline std::atomic<unsigned long>& connectionCounter() {
  static std::atomic<unsigned long> n{0};
  return n;
}

// "/body" answers with the request body byte for byte; any other path with a description of the
// request: request line, URI, query, headers, the connection's number and the body.
inline void handler(hs_conn* nc, int ev, void* ev_data) {
  if (ev == HS_EVT_ACCEPT) {
    nc->priv_1 = reinterpret_cast<void*>(++connectionCounter());
    return;
  }
  if (ev != HS_EVT_HTTP_REQUEST) return;
  hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
  std::string body;
  if (hs_strref_compare("/body", &hm->uri) == 0) {
    body = text(hm->body);
  } else {
    body += "method: " + text(hm->method) + "\n";
    body += "uri: " + text(hm->uri) + "\n";
    body += "query: " + text(hm->query_string) + "\n";
    body += "proto: " + text(hm->proto) + "\n";
    int count = 0;
    for (int i = 0; i < HS_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; i++, count++)
      body += "header: " + text(hm->header_names[i]) + ": " + text(hm->header_values[i]) + "\n";
    body += "headers: " + std::to_string(count) + "\n";
    body += "conn: " + std::to_string(reinterpret_cast<unsigned long>(nc->priv_1)) + "\n";
    body += "body: " + text(hm->body) + "\n";
  }
  hs_send_printf(nc, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %lu\r\n\r\n",
                 static_cast<unsigned long>(body.size()));
  hs_queue_bytes(nc, body.data(), body.size());
}

}  // namespace hsecho

#endif
