// Declarations shared by the manager, HTTP, TLS and WebSocket sources; not part of the library's interface.
#ifndef HS_INTERNAL_H
#define HS_INTERNAL_H

#include "tq_httpd.h"

#include <stdio.h>

#define HS_TRACE(...)                                             \
  do {                                                            \
    if (hs_trace_level > 3) hs_trace_line(__LINE__, __VA_ARGS__); \
  } while (0)

void hs_trace_line(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Raises an event to the program's handler only. Without one there is nobody to tell, and
// hs_dispatch_event would fall back to the protocol handler that is calling.
inline void hs_call_program(hs_conn* nc, int ev, void* ev_data) {
  if (nc->handler) hs_dispatch_event(nc->handler, nc, ev, ev_data);
}

// Per-connection protocol state (the connection's protocol data). Reassembly state lives here rather
// than in the receive buffer, where a peer's bytes could imitate it.
struct hs_proto_state {
  hs_conn* owner;          // listeners hand their pointer on; only the owner frees it
  uint32_t chunk_decoded;  // decoded body bytes at the front of the body area
  int ws_assembling;       // a fragmented message is being joined
  uint32_t ws_joined;      // joined payload bytes at the front of the receive buffer
};

// The connection's own state, made on first use; NULL when memory runs out.
hs_proto_state* hs_proto_state_get(hs_conn* nc);
void hs_proto_state_release(hs_conn* nc);

// Removes n bytes at off, clamped to what the buffer holds.
void hs_bytebuf_remove_at(hs_bytebuf* b, uint32_t off, uint32_t n);

// TLS layer (tq_tls.cpp).
void hs_tls_seed_once(void);
void* hs_tls_session_new(void* ctx);
void hs_tls_session_free(void* sess);
void hs_tls_ctx_release(void* ctx);
void hs_tls_bind_socket(void* sess, int sock);
void hs_tls_handshake_step(hs_conn* nc);
int hs_tls_error(hs_conn* nc);
int hs_tls_read(void* sess, void* buf, size_t len);
int hs_tls_write(void* sess, const void* buf, size_t len);
void hs_tls_set_last(void* sess, int result);
// Bytes the session read from its socket since the last call (the handshake's progress).
uint32_t hs_tls_take_bytes_in(void* sess);
// True when the session holds received bytes that a read would return without the socket.
bool hs_tls_pending(void* sess);

// WebSocket upgrade from the HTTP layer (tq_ws.cpp).
void hs_ws_upgrade(hs_conn* nc, hs_http_msg* hm, int head_len);

#endif
