/*
 * Checks the WebSocket side of the server: the accept value, the upgrade reply, frame parsing,
 * closing and idle pings. The fixture performs the handshake on a raw socket, and the handler on
 * the server thread logs events as strings that tests read under a lock. The last test needs no
 * network and feeds bytes straight into a connection object.
 */
#include "hs_test_support.h"

#include <vector>

using namespace hstest;

namespace {

TEST(WebSocket, SampleKeyGivesPublishedAcceptValue) {
  // Base64 of a 20-byte SHA-1 digest takes 28 characters, plus the terminating zero.
  char out[29];
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  hs_ws_accept_value(key, sizeof key - 1, out);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Guards events, which the server thread appends to while the test thread reads or clears it.
std::mutex evLock;
std::vector<std::string> events;

void wsHandler(hs_conn*, int ev, void* ev_data) {
  std::lock_guard<std::mutex> g(evLock);
  switch (ev) {
    case HS_EVT_WS_HANDSHAKE_REQUEST:
      events.push_back("handshake");
      break;
    case HS_EVT_WS_HANDSHAKE_DONE:
      events.push_back("done");
      break;
    case HS_EVT_HTTP_REQUEST:
      events.push_back("http");
      break;
    case HS_EVT_WS_FRAME:
    case HS_EVT_WS_CONTROL_FRAME: {
      hs_ws_msg* m = static_cast<hs_ws_msg*>(ev_data);
      // The low four bits of flags are the opcode, so a ping carrying "pi" is logged as
      // "control:9:pi". The explicit size is used because payloads need not end in zero.
      events.push_back((ev == HS_EVT_WS_FRAME ? "frame:" : "control:") + std::to_string(m->flags & 0x0F) +
                       ":" + std::string(reinterpret_cast<char*>(m->data), m->size));
      break;
    }
    default:
      break;
  }
}

size_t eventCount() {
  std::lock_guard<std::mutex> g(evLock);
  return events.size();
}

// Builds a masked client frame; first holds the FIN bit and opcode. Payloads must stay within
// 65535 bytes, since the 64-bit length form is not produced. For example, frame(0x01, "Hel") gives
// 01 83 12 34 56 78 5A 51 3A.
std::string frame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    // The length goes high byte first: 300 becomes 01 2C.
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(evLock);
      events.clear();
    }
    hs_conn* ls = server.listen(wsHandler);
    ASSERT_NE(ls, nullptr);
    port = portOf(ls);
    server.start();
    sock = connectTo(port);
    ASSERT_GE(sock, 0);
    sendAll(sock,
            "GET /MirabexWebAPI/TQ_GetSlotCount HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
            "13\r\n\r\n");
    // The complete 101 reply is 129 bytes long. Reading all of it leaves the socket at the first
    // frame, which the ping tests rely on.
    reply = recvSome(sock, 129, 60000);
  }
  void TearDown() override { close(sock); }
  ServerThread server;
  uint16_t port = 0;
  int sock = -1;
  std::string reply;
};

TEST_F(WsServer, UpgradeAnswers101InsteadOfTheMethod) {
  EXPECT_EQ(reply,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The reply can reach the client before the server thread has logged "done", hence the wait.
  ASSERT_TRUE(waitFor([] { return eventCount() >= 2; }));
  std::lock_guard<std::mutex> g(evLock);
  EXPECT_EQ(events, (std::vector<std::string>{"handshake", "done"}));
}

TEST_F(WsServer, FragmentsJoinIntoOneMessageAndControlFramesPassAlone) {
  // Text frame in three fragments with a ping between them, sent across two writes.
  std::string bytes = frame(0x01, "Hel") + frame(0x89, "pi") + frame(0x00, "lo ");
  sendAll(sock, bytes);
  // 0x80 ends the text message, and a binary frame follows in the same write, so bytes after a
  // finished message must not be lost.
  sendAll(sock, frame(0x80, "world") + frame(0x82, std::string(300, 'b')));
  ASSERT_TRUE(waitFor([] { return eventCount() >= 5; }));
  {
    std::lock_guard<std::mutex> g(evLock);
    // The ping comes first because the text is delivered once its last fragment arrives. The
    // joined message carries opcode 0, that of the final continuation frame, not the 1 it began
    // with.
    std::vector<std::string> want = {"handshake", "done", "control:9:pi", "frame:0:Hello world",
                                     "frame:2:" + std::string(300, 'b')};
    EXPECT_EQ(events, want);
  }
  bool closed = true;
  EXPECT_EQ(recvSome(sock, 1, 300, &closed), "");  // consumed without any reply
  EXPECT_FALSE(closed);
}

TEST_F(WsServer, CloseFrameClosesTheConnection) {
  sendAll(sock, frame(0x88, ""));
  EXPECT_TRUE(waitClosed(sock, 60000));
}

TEST_F(WsServer, OversizedLengthClosesTheConnection) {
  // 0xff sets the mask bit and length code 127, which announces eight length bytes. They claim
  // 2^64 - 16 bytes, while just the mask "abcd" follows, so the server has to close on the length
  // alone.
  std::string f = "\x82\xff";
  f += std::string("\xff\xff\xff\xff\xff\xff\xff\xf0", 8);  // 64-bit length near the top
  f += "abcd";
  sendAll(sock, f);
  EXPECT_TRUE(waitClosed(sock, 60000));
}

TEST_F(WsServer, IdleConnectionIsPinged) {
  std::string got = recvSome(sock, 2, 20000);
  // An unmasked ping with no payload. The size is given because the second byte is zero and would
  // end a plain C string.
  EXPECT_EQ(got, std::string("\x89\x00", 2));
}

TEST_F(WsServer, IdleConnectionIsPingedWhileAnotherKeepsTheServerBusy) {
  int busy = connectTo(port);
  ASSERT_GE(busy, 0);
  sendAll(busy, "GET /busy HTTP/1.1\r\nSec-WebSocket-Key: b\r\n\r\n");
  // Checked before the thread starts, since a fatal assertion returns at once and destroying a
  // joinable std::thread terminates the process.
  ASSERT_EQ(recvSome(busy, 12, 60000).substr(0, 12), "HTTP/1.1 101");
  // A frame every few milliseconds: no pass of the server's loop waits out its time-out.
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      sendAll(busy, frame(0x81, "x"));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::string got = recvSome(sock, 2, 20000);
  stop = true;
  // Joining before close keeps the thread from writing to a closed or reused descriptor.
  chatter.join();
  close(busy);
  EXPECT_EQ(got, std::string("\x89\x00", 2));
}

// The handshake is raised on a complete head: its body reference must not reach past what arrived.
std::string handshakeBody;
uint32_t handshakeMessageLen = 0;
void bodyHandler(hs_conn*, int ev, void* ev_data) {
  if (ev != HS_EVT_WS_HANDSHAKE_REQUEST) return;
  hs_http_msg* hm = static_cast<hs_http_msg*>(ev_data);
  // Copies the bytes, so the later check does not depend on the receive buffer.
  handshakeBody.assign(hm->body.p, hm->body.len);
  handshakeMessageLen = hm->message.len;
}

TEST(WebSocket, HandshakeRequestCoversOnlyReceivedBytes) {
  static hs_conn listener{};  // marks the connection as an accepted one
  hs_conn* nc = hs_new_conn(nullptr, bodyHandler, nullptr, 0, nullptr);
  ASSERT_NE(nc, nullptr);
  nc->listener = &listener;
  nc->proto_handler = hs_http_protocol_handler;
  // The head promises 100000 body bytes but two arrive, so a length taken from the header would
  // run far past the buffer.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100000\r\nSec-WebSocket-Key: k\r\n\r\n";
  const std::string req = head + "ab";
  ASSERT_EQ(hs_bytebuf_append(&nc->recv_buf, req.data(), static_cast<uint32_t>(req.size())), req.size());
  int n = static_cast<int>(req.size());
  // Stands in for a socket read: the bytes are already in recv_buf and n gives their count.
  hs_dispatch_event(nullptr, nc, HS_EVT_RECV, &n);
  EXPECT_EQ(handshakeBody, "ab");
  EXPECT_EQ(handshakeMessageLen, req.size());
  hs_dispatch_event(nullptr, nc, HS_EVT_CLOSE, nullptr);
  hs_conn_free(nc);
}

}  // namespace
