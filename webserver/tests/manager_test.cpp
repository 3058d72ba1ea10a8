/*
 * Runs the connection manager through buffers, event dispatch, polling, relaying, timers and UDP.
 * Tests of exact event order own an hs_manager and call hs_manager_poll themselves, so one call is
 * one pass; tests of real traffic let another thread poll and talk to it through sockets. Handlers
 * report through globals: seen is cleared before a pass and compared after it, and event counters
 * raised on a server thread are atomic. Where another thread polls, listeners get their handlers
 * and TLS settings before that thread starts.
 */
#include "hs_echo.h"
#include "hs_test_support.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace hstest;

namespace {

// Insert and append return the number of bytes added, so 0 means refused. Size is the capacity and
// len the bytes in use, and size must not drop below len.
TEST(ByteBuf, InsertRemoveResize) {
  hs_bytebuf b{};
  EXPECT_EQ(hs_bytebuf_append(&b, "world", 5), 5u);
  EXPECT_EQ(hs_bytebuf_insert(&b, 0, "hello ", 6), 6u);
  EXPECT_EQ(hs_bytebuf_insert(&b, 20, "x", 1), 0u);  // past the end: nothing
  EXPECT_EQ(std::string(b.buf, b.len), "hello world");
  EXPECT_GE(b.size, b.len);
  hs_bytebuf_remove(&b, 99);  // more than held: nothing
  EXPECT_EQ(b.len, 11u);
  // Removal takes bytes from the front: dropping the 6 bytes of "hello " leaves "world".
  hs_bytebuf_remove(&b, 6);
  EXPECT_EQ(std::string(b.buf, b.len), "world");
  hs_bytebuf_resize(&b, 2);  // below len: unchanged
  EXPECT_GE(b.size, 5u);
  // Equal to len is the smallest size that is accepted, and it trims the capacity exactly.
  hs_bytebuf_resize(&b, 5);
  EXPECT_EQ(b.size, 5u);
  hs_bytebuf_free(&b);
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.len + b.size, 0u);
}

// Pairs of connection and event in order of arrival, shared by several tests. The pointers are
// only compared, so an entry may outlast its connection.
std::vector<std::pair<hs_conn*, int>> seen;

// A connection carrying HS_F_USER_1 asks to be closed at its first poll event, which lets a test
// pick the one that goes away.
void recordingHandler(hs_conn* nc, int ev, void*) {
  seen.emplace_back(nc, ev);
  if (ev == HS_EVT_POLL && (nc->flags & HS_F_USER_1)) nc->flags |= HS_F_CLOSE_AFTER_SEND;
}

// Tries to clear one protected flag and set another, along with two flags that a program may set.
void flagChangingHandler(hs_conn* nc, int, void*) {
  nc->flags &= ~HS_F_LISTENER;
  nc->flags |= HS_F_UDP | HS_F_CLOSE_AFTER_SEND | HS_F_USER_2;
}

TEST(Dispatch, ProgramHandlerMayChangeOnlyItsBits) {
  hs_manager m;
  hs_manager_init(&m);
  hs_conn* nc = hs_new_conn(&m, flagChangingHandler, nullptr, HS_F_LISTENER | HS_F_USER_1, nullptr);
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->flags, HS_F_USER_1);  // creation flags outside the mask are dropped
  // Set directly on the connection, because creation has just dropped this flag.
  nc->flags |= HS_F_LISTENER;
  hs_dispatch_event(nullptr, nc, HS_EVT_POLL, nullptr);
  // The handler's attempt to clear HS_F_LISTENER and to set HS_F_UDP has been undone, while its
  // two permitted flags stay.
  EXPECT_EQ(nc->flags, HS_F_LISTENER | HS_F_USER_1 | HS_F_USER_2 | HS_F_CLOSE_AFTER_SEND);
  // A protocol handler is not restricted.
  nc->proto_handler = flagChangingHandler;
  // With no program handler left, the changes seen below can come only from the protocol handler.
  nc->handler = nullptr;
  hs_dispatch_event(nullptr, nc, HS_EVT_POLL, nullptr);
  EXPECT_TRUE(nc->flags & HS_F_UDP);
  EXPECT_FALSE(nc->flags & HS_F_LISTENER);
  // The connection was never linked into the manager, so it is freed on its own.
  hs_conn_free(nc);
  hs_manager_free(&m);
}

TEST(Poll, IdleConnectionsGetOnePollEachAndCloseAfterSendClosesInTheSamePass) {
  hs_manager m;
  hs_manager_init(&m);
  int sp[2];
  ASSERT_EQ(hs_make_socket_pair(sp, SOCK_STREAM), 1);
  hs_conn* a = hs_new_conn(&m, recordingHandler, nullptr, 0, nullptr);
  hs_conn* b = hs_new_conn(&m, recordingHandler, nullptr, HS_F_USER_1, nullptr);
  hs_attach_socket(sp[0], a);
  // The same operation as the line above with the arguments the other way round; both forms are
  // covered.
  hs_conn_attach_socket(b, sp[1]);
  hs_link_conn(&m, a);
  hs_link_conn(&m, b);
  seen.clear();
  hs_manager_poll(&m, 0);
  // Linking puts a connection at the head of the list, so b, linked last, is visited first. Its
  // close event comes after a has been polled, not in the middle of the visits.
  std::vector<std::pair<hs_conn*, int>> want = {{b, HS_EVT_POLL}, {a, HS_EVT_POLL}, {b, HS_EVT_CLOSE}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(m.conns, a);
  seen.clear();
  // Freeing the manager closes the connections still linked, and their handlers get a close event.
  hs_manager_free(&m);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(a, HS_EVT_CLOSE));
  EXPECT_EQ(m.ctl[0], -1);
}

// A pass with I/O handles only the connections that have some; a quiet pass, a control datagram and
// sustained activity still bring every connection its poll event.
TEST(Poll, BusyPassesLeaveIdleConnectionsAloneButEveryOneIsStillVisited) {
  hs_manager m;
  hs_manager_init(&m);
  int idlePair[2], busyPair[2];
  ASSERT_EQ(hs_make_socket_pair(idlePair, SOCK_STREAM), 1);
  ASSERT_EQ(hs_make_socket_pair(busyPair, SOCK_STREAM), 1);
  hs_conn* idle = hs_new_conn(&m, recordingHandler, nullptr, 0, nullptr);
  hs_conn* busy = hs_new_conn(&m, recordingHandler, nullptr, 0, nullptr);
  hs_attach_socket(idlePair[0], idle);
  hs_attach_socket(busyPair[0], busy);
  hs_link_conn(&m, idle);
  hs_link_conn(&m, busy);
  // Filters the shared record down to one connection, so the order between the two does not matter
  // here.
  auto eventsOf = [](hs_conn* nc) {
    std::vector<int> evs;
    for (auto& s : seen)
      if (s.first == nc) evs.push_back(s.second);
    return evs;
  };
  const std::vector<int> poll = {HS_EVT_POLL}, recv = {HS_EVT_RECV}, none;
  seen.clear();
  hs_manager_poll(&m, 0);  // quiet
  EXPECT_EQ(eventsOf(idle), poll);
  EXPECT_EQ(eventsOf(busy), poll);
  seen.clear();
  // Written to the far end of the pair, which makes the near end, owned by busy, readable.
  sendAll(busyPair[1], "x");
  hs_manager_poll(&m, 1000);
  EXPECT_EQ(eventsOf(idle), none);
  EXPECT_EQ(eventsOf(busy), recv);
  seen.clear();
  ASSERT_EQ(send(m.ctl[0], "w", 1, 0), 1);  // a control datagram visits everyone
  hs_manager_poll(&m, 1000);
  EXPECT_EQ(eventsOf(idle), poll);
  EXPECT_EQ(eventsOf(busy), poll);
  // Under constant activity the idle one is still visited now and then, not on every pass.
  seen.clear();
  // Counts the passes until the idle connection is first visited. The condition itself sends a
  // byte and polls, so every pass has I/O; a count of 1 would mean that busy passes visit idle
  // connections after all.
  int passes = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        sendAll(busyPair[1], "x");
        hs_manager_poll(&m, 1000);
        passes++;
        return !eventsOf(idle).empty();
      },
      10000));
  // Exactly one event, since the loop stops after the pass that brought it.
  EXPECT_EQ(eventsOf(idle), poll);
  EXPECT_GT(passes, 1);
  // Only the far ends are closed by hand; the near ends belong to connections that the manager
  // closes.
  close(idlePair[1]);
  close(busyPair[1]);
  hs_manager_free(&m);
}

TEST(Poll, ControlDatagramIsOnlyDrainedAndAnswered) {
  hs_manager m;
  hs_manager_init(&m);
  ASSERT_NE(m.ctl[0], -1);
  // Looks like a function address followed by data: it must never be called.
  uintptr_t bogus = 0x1234;
  char dgram[16] = {};
  memcpy(dgram, &bogus, sizeof bogus);
  ASSERT_EQ(send(m.ctl[0], dgram, sizeof dgram, 0), static_cast<ssize_t>(sizeof dgram));
  hs_manager_poll(&m, 1000);
  char answer[4];
  // Waits for the answer with a limit, so a missing one fails the test instead of blocking in
  // recv.
  struct pollfd p = {m.ctl[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // The buffer has room for 4 bytes, so an answer longer than the expected single byte would show.
  EXPECT_EQ(recv(m.ctl[0], answer, sizeof answer, 0), 1);
  hs_manager_free(&m);
}

TEST(Relay, SocketPairsLinkAndRelayBetweenManagers) {
  int p1[2], p2[2];
  ASSERT_EQ(hs_make_socket_pair(p1, SOCK_STREAM), 1);
  // A datagram pair has to work as well; it is dropped at once because the relay below needs a
  // stream.
  ASSERT_EQ(hs_make_socket_pair(p2, SOCK_DGRAM), 1);
  close(p2[0]);
  close(p2[1]);
  ASSERT_EQ(hs_make_socket_pair(p2, SOCK_STREAM), 1);
  hs_manager scratch{};  // never polled nor freed: a staging list only
  hs_manager m;
  hs_manager_init(&m);
  // Passes received bytes on to the connection in priv_2. Only in gets such a partner, so this
  // relay runs one way.
  auto relay = [](hs_conn* nc, int ev, void*) {
    if (ev == HS_EVT_RECV && nc->priv_2) hs_relay_bytes(static_cast<hs_conn*>(nc->priv_2), nc);
  };
  hs_conn* in = hs_new_conn(&scratch, relay, nullptr, 0, nullptr);
  hs_conn* out = hs_new_conn(&scratch, nullptr, nullptr, 0, nullptr);
  hs_attach_socket(p1[1], in);
  hs_attach_socket(p2[0], out);
  hs_link_conn(&scratch, in);
  hs_link_conn(&scratch, out);
  EXPECT_EQ(out->next, in);
  // Linking into another manager also takes the connection out of its old list. Before this, out
  // pointed at in within the scratch list.
  hs_link_conn(&m, in);
  EXPECT_EQ(out->next, nullptr);  // its old neighbour no longer points at it
  hs_link_conn(&m, out);
  EXPECT_EQ(m.conns, out);
  EXPECT_EQ(out->next, in);
  EXPECT_EQ(in->next, nullptr);
  in->priv_2 = out;
  sendAll(p1[0], "relayed bytes");
  std::string got;
  // The expected text has 13 bytes and may arrive in pieces, so polling and reading alternate
  // until it is complete or 50 rounds have passed.
  for (int i = 0; i < 50 && got.size() < 13; i++) {
    hs_manager_poll(&m, 20);
    got += recvSome(p2[1], 13 - got.size(), 10);
  }
  EXPECT_EQ(got, "relayed bytes");
  // Relaying moves the bytes, so nothing stays behind in the source buffer.
  EXPECT_EQ(in->recv_buf.len, 0u);
  close(p1[0]);
  close(p2[1]);
  hs_manager_free(&m);
}

TEST(Poll, ServesFarMoreThanSixtyFourConnections) {
  ServerThread server;
  hs_conn* ls = server.listen(hsecho::handler);
  ASSERT_NE(ls, nullptr);
  server.start();
  std::vector<int> socks;
  // Every connection is opened before the first request is sent, so the server has to hold 150 at
  // the same time.
  for (int i = 0; i < 150; i++) {
    int s = connectTo(portOf(ls));
    ASSERT_GE(s, 0);
    socks.push_back(s);
  }
  for (size_t i = 0; i < socks.size(); i++)
    sendAll(socks[i], "GET /n" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  for (size_t i = 0; i < socks.size(); i++) {
    std::string got = recvSome(socks[i], 1, 60000);
    // Each request has its own number, so an answer sent to the wrong socket is noticed. The
    // newline keeps /n1 from matching /n10.
    EXPECT_NE(got.find("uri: /n" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  for (int s : socks) close(s);
}

TEST(Poll, UnservedConnectionsTimeOutServedOnesStay) {
  hs_idle_timeout = 1;
  // Puts the global timeout back even when an ASSERT leaves the test early. It is declared before
  // the server and is therefore destroyed after it.
  struct Restore {
    ~Restore() { hs_idle_timeout = HS_IDLE_TIMEOUT; }
  } restore;
  ServerThread server;
  hs_conn* ls = server.listen(hsecho::handler);
  ASSERT_NE(ls, nullptr);
  server.start();
  int silent = connectTo(portOf(ls));
  int partial = connectTo(portOf(ls));
  int served = connectTo(portOf(ls));
  // The blank line that ends the headers is missing, so this request never becomes complete.
  sendAll(partial, "GET / HTTP/1.1\r\n");
  sendAll(served, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(recvSome(served, 1, 60000), "");
  EXPECT_TRUE(waitClosed(silent, 60000));
  EXPECT_TRUE(waitClosed(partial, 60000));
  // Starts as true so that the check below passes only if recvSome reports the connection as open.
  bool closed = true;
  recvSome(served, 1, 1500, &closed);
  EXPECT_FALSE(closed);
  close(silent);
  close(partial);
  close(served);
}

// The manager's accept check sees each accepted connection before anything is read from it; one it
// refuses is closed without a reply, on plain and TLS listeners alike.
std::atomic<int> gChecked{0};
// Written by the test while the server's thread reads it, hence atomic. Port 0 refuses nobody, as
// no client connects from it.
std::atomic<uint16_t> gRefusedPort{0};
// Returns nonzero to accept and 0 to refuse. Expectations are used here because the check runs on
// the server's thread, where only a non-fatal failure leaves the return value intact.
int refuseOnePort(hs_conn* listener, int sock, const struct sockaddr* peerAddr) {
  const auto* peer = reinterpret_cast<const struct sockaddr_in*>(peerAddr);
  ++gChecked;
  EXPECT_GE(sock, 0);
  EXPECT_TRUE(listener->flags & HS_F_LISTENER);
  return ntohs(peer->sin_port) != gRefusedPort;
}

TEST(Poll, AcceptCheckClosesRefusedConnectionsBeforeReadingThem) {
  TempDir dir;
  CertFiles f = makeCert(dir);
  ServerThread server;
  server.mgr.accept_check = refuseOnePort;
  hs_conn* plain = server.listen(hsecho::handler);
  hs_conn* tls = server.listen(hsecho::handler);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tls, nullptr);
  std::string cert = readFile(f.cert), key = readFile(f.key);
  // A null result means success; otherwise it is an error text.
  ASSERT_EQ(hs_use_tls(tls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
  server.start();
  for (hs_conn* ls : {plain, tls}) {
    // The client's port is known before it connects: the check may run as soon as it does.
    int refused = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back.
    ASSERT_EQ(bind(refused, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    getsockname(refused, reinterpret_cast<struct sockaddr*>(&a), &len);
    gRefusedPort = ntohs(a.sin_port);
    // The structure now serves as the destination: the loopback address stays and the listener's
    // port replaces the client's own.
    a.sin_port = htons(portOf(ls));
    ASSERT_EQ(connect(refused, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    // A plain request, which a TLS listener would answer with an alert were it read.
    sendAll(refused, "GET / HTTP/1.1\r\n\r\n");
    std::string got;
    EXPECT_TRUE(waitClosed(refused, 60000, &got));
    EXPECT_EQ(got, "");
    close(refused);
  }
  gRefusedPort = 0;
  int served = connectTo(portOf(plain));
  sendAll(served, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(recvSome(served, 1, 60000), "");
  close(served);
  // Two refused connections, one per listener, and the served one.
  EXPECT_EQ(gChecked, 3);
}

// Managers polled as a group: a request on any of them is taken at once, however long the wait may
// last, and the others take no pass for it.
TEST(Poll, AGroupOfManagersTakesWorkOnAnyOfThemAtOnce) {
  hs_manager a, b;
  hs_manager_init(&a);
  hs_manager_init(&b);
  hs_conn* la = hs_open_listener("127.0.0.1:0", &a);
  hs_conn* lb = hs_open_listener("127.0.0.1:0", &b);
  ASSERT_NE(la, nullptr);
  ASSERT_NE(lb, nullptr);
  for (hs_conn* ls : {la, lb}) {
    // Both handlers are set before the poller thread exists, so it sees them from its first pass.
    ls->handler = hsecho::handler;
    ls->proto_handler = hs_http_protocol_handler;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread poller([&] {
    hs_manager* group[] = {&a, &b};
    while (!stop) {
      hs_manager_poll_group(group, 2, 600000);  // ten minutes: only work ends a wait
      ++rounds;
    }
  });
  // Goes from the second manager to the first and back, so work is taken whichever one was busy
  // last.
  for (hs_conn* ls : {lb, la, lb}) {
    int s = connectTo(portOf(ls));
    sendAll(s, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(recvSome(s, 1, 60000), "") << "port " << portOf(ls);
    close(s);
  }
  // Must be set before the datagram is sent: the poller tests it after waking and would otherwise
  // enter another ten-minute wait.
  stop = true;
  // The control datagram ends the last wait.
  (void)!send(a.ctl[0], "", 1, MSG_DONTWAIT);
  // The managers may be freed only after the thread polling them has ended.
  poller.join();
  EXPECT_GT(rounds, 0);
  hs_manager_free(&a);
  hs_manager_free(&b);
}

TEST(Poll, SeveralManagersOnSeveralThreadsWithTls) {
  TempDir dir;
  CertFiles f = makeCert(dir);
  std::string cert = readFile(f.cert), key = readFile(f.key);
  const int kServers = 4;
  std::vector<std::unique_ptr<ServerThread>> servers;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kServers; i++) {
    servers.push_back(std::make_unique<ServerThread>());
    hs_conn* ls = servers.back()->listen(hsecho::handler);
    ASSERT_NE(ls, nullptr);
    ASSERT_EQ(hs_use_tls(ls, cert.data(), cert.size(), key.data(), key.size()), nullptr);
    ports.push_back(portOf(ls));
    servers.back()->start();
  }
  std::vector<std::thread> clients;
  // One slot per client thread. Each thread writes only its own element, so no lock is needed, and
  // the values are read after the joins.
  std::vector<int> ok(kServers, 0);
  for (int i = 0; i < kServers; i++) {
    // The index is captured by value because the loop changes it while earlier threads run.
    clients.emplace_back([&, i] {
      std::string url = "https://127.0.0.1:" + std::to_string(ports[i]) + "/s" + std::to_string(i);
      std::string cmd = "curl -sk";
      // Repeats the URL four times in one command, so each server has to answer four requests.
      for (int k = 0; k < 4; k++) cmd += " '" + url + "'";
      CommandResult r = run(cmd + " 2>&1");
      size_t pos = 0;
      while ((pos = r.out.find("uri: /s" + std::to_string(i) + "\n", pos)) != std::string::npos) {
        ok[i]++;
        // Moves past the start of this match, or the search would find the same one forever.
        pos++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kServers; i++) EXPECT_EQ(ok[i], 4) << i;
}

// Raised on the server's thread and read by the test.
std::atomic<int> userEvents{0};
void userHandler(hs_conn*, int ev, void*) {
  if (ev == HS_EVT_HTTP_REQUEST) userEvents++;
}

TEST(Poll, RequestSentAndPeerClosedInOneGoIsDeliveredThenClosed) {
  // A POST without Content-Length is complete only when the peer closes.
  ServerThread server;
  hs_conn* ls = server.listen(userHandler);
  ASSERT_NE(ls, nullptr);
  server.start();
  int s = connectTo(portOf(ls));
  sendAll(s, "POST /x HTTP/1.1\r\n\r\nbody to the end");
  // Ends only the sending direction, so the socket can still see the server close its side.
  shutdown(s, SHUT_WR);
  EXPECT_TRUE(waitClosed(s, 60000));
  EXPECT_TRUE(waitFor([] { return userEvents.load() == 1; }));
  close(s);
}

}  // namespace

namespace {

int timerEvents = 0;
// The first event sets a new time an hour ahead, which the manager must leave in place after the
// handler returns.
void timerHandler(hs_conn* nc, int ev, void*) {
  if (ev != HS_EVT_TIMER) return;
  if (++timerEvents == 1) nc->timer = hs_clock() + 3600;  // re-armed: kept
}

TEST(Poll, TimerFiresOnceAndIsResetUnlessRearmed) {
  hs_manager m;
  hs_manager_init(&m);
  hs_conn* nc = hs_new_conn(&m, timerHandler, nullptr, 0, nullptr);
  hs_link_conn(&m, nc);
  // A time in the past is due at once, so a single pass without waiting fires it.
  nc->timer = hs_clock() - 1;
  hs_manager_poll(&m, 0);
  EXPECT_EQ(timerEvents, 1);
  EXPECT_GT(nc->timer, hs_clock());
  nc->handler = recordingHandler;  // leaves the timer alone
  nc->timer = hs_clock() - 1;
  seen.clear();
  hs_manager_poll(&m, 0);
  EXPECT_EQ(nc->timer, 0);
  // Counts timer events alone, since the same pass may record other events for this connection.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(nc, HS_EVT_TIMER)), 1);
  hs_manager_free(&m);
}

// Copies the datagram out before removing it from the buffer, then echoes it with a mark showing
// whether the connection has a listener. The padded number prints as 199 zeros and a 7.
void udpHandler(hs_conn* nc, int ev, void*) {
  if (ev != HS_EVT_RECV) return;
  std::string got(nc->recv_buf.buf, nc->recv_buf.len);
  hs_bytebuf_remove(&nc->recv_buf, nc->recv_buf.len);
  // Longer than the formatter's local buffer.
  hs_send_printf(nc, "%s|%s|%0200d", got.c_str(), nc->listener ? "peer" : "?", 7);
}

TEST(Udp, DatagramsAreRoutedToPeerConnectionsAndAnswered) {
  TempDir dir;
  hs_manager m;
  hs_manager_init(&m);
  std::string dump = dir.file("dump.txt");
  m.hexdump_file = dump.data();
  const char* err = nullptr;
  hs_conn* ls = hs_open_listener_opt("udp://127.0.0.1:0", &m, nullptr, 0, &err);
  ASSERT_NE(ls, nullptr);
  EXPECT_TRUE(ls->flags & HS_F_UDP);
  ls->handler = udpHandler;
  int c = socket(AF_INET, SOCK_DGRAM, 0);
  // Takes the port chosen by the system from the listener's address, then sets the loopback
  // address as the destination.
  struct sockaddr_in to = ls->peer;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket only fixes its destination, so plain send can be used below.
  ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0);
  std::string answers;
  for (const char* msg : {"ping-1", "ping-2"}) {
    ASSERT_GT(send(c, msg, strlen(msg), 0), 0);
    std::string got;
    // No other thread polls this manager, so the test alternates between polling and looking for
    // the answer.
    for (int i = 0; i < 100 && got.empty(); i++) {
      hs_manager_poll(&m, 20);
      got = recvSome(c, 1, 10);
    }
    EXPECT_EQ(got, std::string(msg) + "|peer|" + std::string(199, '0') + "7");
  }
  int peers = 0;
  // Counts the connections made for senders, recognised by their link back to the listener.
  for (hs_conn* nc = m.conns; nc; nc = nc->next) peers += (nc->flags & HS_F_UDP) && nc->listener == ls;
  EXPECT_EQ(peers, 1);  // both datagrams came from one sender
  hs_manager_free(&m);
  close(c);
  // Read after the manager is freed; the dump must show both directions and the payload as text.
  std::string text = readFile(dump);
  EXPECT_NE(text.find(" <- "), std::string::npos);
  EXPECT_NE(text.find(" -> "), std::string::npos);
  EXPECT_NE(text.find("  ping-1"), std::string::npos) << text;
}

}  // namespace
