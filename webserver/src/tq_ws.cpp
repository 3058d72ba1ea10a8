// WebSocket upgrade, frame parsing, reassembly of fragmented messages and keep-alive pings.
#include "hs_internal.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>
#include <string.h>

namespace {

// The GUID that RFC 6455 fixes for the handshake. Client and server hash the same bytes, so
// changing one character makes clients refuse the upgrade.
const char kKeySuffix[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const int kPingIdleSeconds = 5;

// Equal numbers with different uses: a ping, opcode 9, has the control bit set (9 & 8 is 8) yet is
// not a close.
enum { kOpClose = 8, kControlBit = 8 };

void sendHandshakeReply(hs_conn* nc, const char* key, size_t keyLen) {
  char accept[29];
  hs_ws_accept_value(key, keyLen, accept);
  hs_send_printf(nc,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\n\r\n",
                 accept);
}

// Processes one complete frame after the joined payload; 1 when a frame was processed, else 0.
int parseFrame(hs_conn* nc) {
  hs_bytebuf* io = &nc->recv_buf;
  hs_proto_state* st = static_cast<hs_proto_state*>(nc->proto_data);
  if (st && st->owner != nc) st = nullptr;
  // Payloads of earlier fragments, already stripped of their headers, sit at the front of the
  // receive buffer; the next raw frame starts right behind them.
  uint32_t joined = (st && st->ws_assembling) ? st->ws_joined : 0;
  if (joined > io->len || joined > nc->recv_limit) {
    nc->flags |= HS_F_CLOSE_NOW;
    return 0;
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(io->buf) + joined;
  uint64_t avail = io->len - joined;
  // Returning 0 here leaves the buffer untouched, so the next receive event parses the same frame
  // again from its first byte.
  if (avail < 2) return 0;
  unsigned char b0 = p[0], b1 = p[1];
  uint64_t hdr = 2, plen = b1 & 0x7F;
  // 126 and 127 announce a big-endian length of 2 or 8 bytes. Second byte 7E followed by 01 00
  // gives plen 256 and hdr 4.
  if (plen == 126) {
    if (avail < 4) return 0;
    plen = (static_cast<uint64_t>(p[2]) << 8) | p[3];
    hdr = 4;
  } else if (plen == 127) {
    if (avail < 10) return 0;
    plen = 0;
    for (int i = 2; i < 10; i++) plen = (plen << 8) | p[i];
    hdr = 10;
  }
  bool masked = (b1 & 0x80) != 0;
  if (masked) hdr += 4;
  // Lengths come from the peer: check before adding. A message that cannot fit closes the connection.
  if (plen > nc->recv_limit || hdr + plen > static_cast<uint64_t>(nc->recv_limit) - joined) {
    nc->flags |= HS_F_CLOSE_NOW;
    return 0;
  }
  if (avail < hdr + plen) return 0;
  unsigned char* payload = p + hdr;
  uint32_t n = static_cast<uint32_t>(plen);
  if (masked) {
    // The XOR works in place, so it must wait until the whole frame is there: parsing a partial
    // frame twice would mask it again.
    const unsigned char* mask = payload - 4;
    for (uint32_t i = 0; i < n; i++) payload[i] ^= mask[i % 4];
  }
  int opcode = b0 & 0x0F;
  bool fin = (b0 & 0x80) != 0;
  bool control = (opcode & kControlBit) != 0;
  // ws_assembling is tested besides joined because a first fragment with an empty payload opens a
  // message while joined stays 0.
  bool whole = (nc->flags & HS_F_WS_RAW_FRAMES) || control ||
               (!joined && !(st && st->ws_assembling) && fin && opcode != 0);
  if (whole) {
    // Control frames between fragments are delivered on their own; the joined payload stays.
    hs_ws_msg msg = {payload, n, b0};
    hs_call_program(nc, control ? HS_EVT_WS_CONTROL_FRAME : HS_EVT_WS_FRAME, &msg);
    // msg points into the receive buffer, so the frame is removed only after the program has
    // returned.
    hs_bytebuf_remove_at(io, joined, static_cast<uint32_t>(hdr) + n);
  } else {
    st = hs_proto_state_get(nc);
    if (!st) {
      nc->flags |= HS_F_CLOSE_NOW;
      return 0;
    }
    if (!st->ws_assembling) {
      st->ws_assembling = 1;
      st->ws_joined = 0;
    }
    // Cutting out just the header slides the payload up to the joined bytes: after "Hel", a
    // fragment "lo" lands at offset 3 and ws_joined becomes 5.
    hs_bytebuf_remove_at(io, joined, static_cast<uint32_t>(hdr));
    st->ws_joined = joined + n;
    if (fin) {
      uint32_t total = st->ws_joined;
      // The state is reset before the program runs; afterwards only the local total is needed to
      // remove the message.
      st->ws_assembling = 0;
      st->ws_joined = 0;
      hs_ws_msg msg = {reinterpret_cast<unsigned char*>(io->buf), total, b0};
      hs_call_program(nc, HS_EVT_WS_FRAME, &msg);
      hs_bytebuf_remove_at(io, 0, total);
    }
  }
  if (opcode == kOpClose) nc->flags |= HS_F_CLOSE_AFTER_SEND;
  return 1;
}

}  // namespace

// The request must carry Sec-WebSocket-Key, since key is used unchecked, and headLen must not
// exceed the received length, or arrived would wrap around.
void hs_ws_upgrade(hs_conn* nc, hs_http_msg* hm, int headLen) {
  hs_strref* key = hs_find_header(hm, "Sec-WebSocket-Key");
  // The reply needs the key after the head has been removed from the buffer, hence a copy.
  char keyCopy[100];
  size_t keyLen = key->len < sizeof keyCopy ? key->len : sizeof keyCopy - 1;
  memcpy(keyCopy, key->p, keyLen);
  nc->flags |= HS_F_WS_MODE;
  nc->proto_handler = hs_ws_protocol_handler;
  // Raised on the head alone: the body and message references cover only what has arrived.
  uint32_t arrived = nc->recv_buf.len - static_cast<uint32_t>(headLen);
  if (hm->body.len > arrived) hm->body.len = arrived;
  if (hm->message.len > nc->recv_buf.len) hm->message.len = nc->recv_buf.len;
  // The request still points into the receive buffer: the handler sees it before the head goes.
  hs_call_program(nc, HS_EVT_WS_HANDSHAKE_REQUEST, hm);
  hs_bytebuf_remove(&nc->recv_buf, static_cast<uint32_t>(headLen));
  if (nc->flags & HS_F_CLOSE_NOW) return;
  nc->flags |= HS_F_SERVED;
  // A program that queued bytes during the request event has written its own reply, so the
  // standard one is left out.
  if (nc->send_buf.len == 0) sendHandshakeReply(nc, keyCopy, keyLen);
  hs_call_program(nc, HS_EVT_WS_HANDSHAKE_DONE, nullptr);
  // Frames that came in the same block as the request are already buffered and are handled here,
  // without waiting for another receive event.
  while (!(nc->flags & HS_F_CLOSE_NOW) && parseFrame(nc) == 1) {
  }
}

extern "C" {

void hs_ws_accept_value(const char* key, size_t keyLen, char out[29]) {
  char joined[100];
  // At most 99 bytes are hashed. The suffix takes 36, so keys of up to 63 characters go in whole;
  // the usual 24-character key makes 60.
  size_t n = keyLen < sizeof joined - 1 ? keyLen : sizeof joined - 1;
  memcpy(joined, key, n);
  size_t m = strlen(kKeySuffix);
  if (m > sizeof joined - 1 - n) m = sizeof joined - 1 - n;
  memcpy(joined + n, kKeySuffix, m);
  unsigned char digest[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(joined), n + m, digest);
  size_t olen = 0;
  // 20 digest bytes encode to 28 characters, and the encoder wants room for the terminator too:
  // exactly the 29 bytes of out.
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), 29, &olen, digest, sizeof digest);
  out[olen < 29 ? olen : 28] = '\0';
}

void hs_ws_send_ping(hs_conn* nc) {
  static const unsigned char ping[2] = {0x89, 0x00};  // FIN, ping, no payload; a server sends no mask
  hs_queue_bytes(nc, ping, sizeof ping);
}

void hs_ws_protocol_handler(hs_conn* nc, int ev, void* ev_data) {
  // The program goes first, so at a close it runs before the protocol state is released below.
  hs_call_program(nc, ev, ev_data);
  switch (ev) {
    case HS_EVT_RECV:
      while (!(nc->flags & HS_F_CLOSE_NOW) && parseFrame(nc) == 1) {
      }
      break;
    case HS_EVT_POLL:
      if ((nc->flags & HS_F_WS_MODE) && ev_data &&
          *static_cast<int64_t*>(ev_data) - nc->last_io_time > kPingIdleSeconds)
        hs_ws_send_ping(nc);
      break;
    case HS_EVT_CLOSE:
      hs_proto_state_release(nc);
      break;
    default:
      break;
  }
}

}  // extern "C"
