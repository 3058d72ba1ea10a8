// A connection served on a thread of its own: the accepting manager relays bytes through a local socket
// pair to a connection in a manager that another thread polls, where the requests are parsed.
#include "hs_echo.h"
#include "hs_test_support.h"

#include <vector>

using namespace hstest;

namespace {

// Guards the thread list, which the server's thread fills and the test's thread joins and clears.
std::mutex threadsLock;
std::vector<std::thread> threads;
// Connection threads launched and ended; the tests wait for the two to match.
std::atomic<int> started{0}, finished{0};

// Serves both ends in the accepting manager, the client's connection and the local relay, which
// point at each other through priv_2. When one closes, the other is told to close once its pending
// bytes are sent, and both pointers are cleared so that neither reaches a partner that is gone.
void relayHandler(hs_conn* nc, int ev, void*) {
  hs_conn* other = static_cast<hs_conn*>(nc->priv_2);
  if (ev == HS_EVT_RECV && other) {
    hs_relay_bytes(other, nc);
  } else if (ev == HS_EVT_CLOSE && other) {
    other->flags |= HS_F_CLOSE_AFTER_SEND;
    other->priv_2 = nullptr;
    nc->priv_2 = nullptr;
  }
}

hs_conn* addSocket(hs_manager* m, int sock, hs_handler_fn handler) {
  hs_conn* c = hs_new_conn(m, handler, nullptr, 0, nullptr);
  if (!c) return nullptr;
  hs_attach_socket(sock, c);
  hs_link_conn(m, c);
  return c;
}

// Splits an accepted connection in two: relay joins the accepting manager, while end goes to a new
// thread that parses the requests. The handler for end travels in the listener's priv_1.
void acceptHook(hs_conn* nc, int ev, void*) {
  if (ev != HS_EVT_ACCEPT || !nc->listener) return;
  int sp[2];
  ASSERT_EQ(hs_make_socket_pair(sp, SOCK_STREAM), 1);
  hs_manager scratch{};  // staging only; gone when this returns
  hs_conn* relay = addSocket(&scratch, sp[0], relayHandler);
  hs_conn* end = addSocket(&scratch, sp[1], reinterpret_cast<hs_handler_fn>(nc->listener->priv_1));
  ASSERT_TRUE(relay && end);
  relay->priv_2 = nc;
  nc->priv_2 = relay;
  hs_link_conn(nc->mgr, relay);
  // Gives end the listener, protocol state and user data of the accepted connection, so its
  // requests are handled as if they had arrived there directly.
  end->listener = nc->listener;
  end->proto_handler = nc->proto_handler;
  end->proto_data = nc->proto_data;
  end->user_data = nc->user_data;
  started++;
  std::lock_guard<std::mutex> g(threadsLock);
  // The pointer is captured by value because the hook returns while the thread runs. The thread
  // polls until its manager has no connection left.
  threads.emplace_back([end] {
    hs_manager m;
    hs_manager_init(&m);
    hs_link_conn(&m, end);
    while (m.conns) hs_manager_poll(&m, 100);
    hs_manager_free(&m);
    finished++;
  });
  // From here on the accepted connection passes its bytes to relay.
  nc->handler = relayHandler;
}

class RelayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    started = 0;
    finished = 0;
    files = makeCert(dir);
    std::string cert = readFile(files.cert), key = readFile(files.key);
    plain = server.listen(acceptHook);
    tls = server.listen(acceptHook);
    ASSERT_TRUE(plain && tls);
    ASSERT_EQ(hs_use_tls(tls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
    // Stored before the server starts, as acceptHook reads it on the first accept.
    plain->priv_1 = tls->priv_1 = reinterpret_cast<void*>(&hsecho::handler);
    server.start();
  }
  void TearDown() override {
    // The server must still be polling during this wait, because it carries the close from the
    // client's side to the connection threads.
    EXPECT_TRUE(waitFor([] { return finished.load() == started.load(); }));
    server.stop();
    std::lock_guard<std::mutex> g(threadsLock);
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  TempDir dir;
  CertFiles files;
  ServerThread server;
  hs_conn *plain = nullptr, *tls = nullptr;
};

TEST_F(RelayServer, KeepAliveRequestsOverHttpAndHttpsAreAnsweredOnConnectionThreads) {
  for (hs_conn* ls : {plain, tls}) {
    std::string url =
        std::string(ls == tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(portOf(ls));
    CommandResult r = run("curl -sk --data-binary 'one' '" + url + "/a?q=1' '" + url + "/b' 2>&1");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("uri: /a\nquery: q=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("body: one\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("uri: /b\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(started.load(), 2);  // one thread per connection, kept alive across its requests
}

// The thread starts on accept, before any byte arrives. Closing the client then ends it step by
// step: the accepted connection closes, relay follows, and end sees its socket close.
TEST_F(RelayServer, SilentClientGetsAThreadThatEndsWhenItCloses) {
  int s = connectTo(portOf(plain));
  ASSERT_GE(s, 0);
  ASSERT_TRUE(waitFor([] { return started.load() == 1; }));
  EXPECT_EQ(finished.load(), 0);
  close(s);
  EXPECT_TRUE(waitFor([] { return finished.load() == 1; }));
}

}  // namespace
