/*
 * Checks that the uid found for the far end of a loopback TCP connection is that of the user who
 * owns the socket there, and -1 where there is no such owner. The tests build real connections
 * with Listener and connectTo, then ask localPeerUid about one end, in most cases through both
 * lookup methods so that the two must agree. The client has to stay open until the lookups are
 * done, because closing it is a tested case of its own.
 */
#include "plat/peeruser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testsupport/otheruser.h"

namespace {

constexpr plat::PeerLookup kBoth[] = {plat::PeerLookup::Netlink, plat::PeerLookup::ProcNet};

// A listener on a loopback address, and the server's end of each connection it accepts.
struct Listener {
  // Is -1 when the address could not be served; the tests check this before they use the listener.
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  explicit Listener(bool six) {
    fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (six) {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      // bind() gets the size of the family's own structure, not of the larger storage;
      // getsockname() later takes the same value as the room it may fill.
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    }
    // The port in addr is still 0 here, so the kernel picks a free one and parallel runs do not
    // collide.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    // Reads back the port the kernel chose; without this step port() would return 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  uint16_t port() const {
    return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(addr).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  // Blocks until a connection is waiting. The caller owns the returned descriptor and closes it.
  int accepted() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A client of 127.0.0.1:port, over IPv4 or as an IPv6 socket with a mapped address; or of [::1]:port.
int connectTo(uint16_t port, int how) {
  int fd = socket(how == 0 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (how == 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // With how == 1 an IPv6 socket reaches the IPv4 listener, so the two ends of one connection
    // belong to different address families and a lookup must match them across that difference.
    inet_pton(AF_INET6, how == 1 ? "::ffff:127.0.0.1" : "::1", &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(PeerUser, TheOwnerOfTheClientsSocketOverEachLoopbackForm) {
  struct Case {
    const char* what;
    bool sixListener;
    int client;
  } cases[] = {{"IPv4", false, 0}, {"IPv6 socket, mapped IPv4 address", false, 1}, {"IPv6 ::1", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener l(c.sixListener);
    if (l.fd < 0) {
      ASSERT_TRUE(c.sixListener) << "no IPv4 loopback listener";
      continue;  // no IPv6 loopback on this machine
    }
    // The handshake completes in the listen backlog, so a single thread can connect first and
    // accept afterwards.
    int client = connectTo(l.port(), c.client);
    ASSERT_GE(client, 0);
    int server = l.accepted();
    ASSERT_GE(server, 0);
    // Each method is forced in turn, then the call without a method must give the same uid.
    for (plat::PeerLookup how : kBoth)
      EXPECT_EQ(plat::localPeerUid(server, how), static_cast<int>(geteuid()));
    EXPECT_EQ(plat::localPeerUid(server), static_cast<int>(geteuid()));
    // The client's own end sees the server's owner likewise.
    EXPECT_EQ(plat::localPeerUid(client), static_cast<int>(geteuid()));
    close(client);
    close(server);
  }
}

TEST(PeerUser, AnotherUsersClientIsToldApart) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  const uint16_t port = l.port();
  int childStatus = -1;
  // The other user's client stays connected until the server's end closes.
  std::thread client([&] {
    // The result tells what went wrong: 1 for no connection, 2 for data or an error where the end
    // of the stream was due, 0 for the expected end.
    childStatus = other.runInChild([port] {
      int fd = connectTo(port, 0);
      if (fd < 0) return 1;
      char c;
      return read(fd, &c, 1) == 0 ? 0 : 2;
    });
  });
  int server = l.accepted();
  ASSERT_GE(server, 0);
  for (plat::PeerLookup how : kBoth)
    EXPECT_EQ(plat::localPeerUid(server, how), static_cast<int>(other.uid()));
  // Must come before join(): the client sits in read() until this end closes, so joining first
  // would wait forever.
  close(server);
  client.join();
  EXPECT_EQ(childStatus, 0);
}

TEST(PeerUser, NoOwnerForAClosedClientOrAnotherKindOfSocket) {
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  int client = connectTo(l.port(), 0);
  int server = l.accepted();
  ASSERT_GE(server, 0);
  close(client);  // its socket lives on without its process's file
  for (plat::PeerLookup how : kBoth) EXPECT_EQ(plat::localPeerUid(server, how), -1);
  close(server);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(plat::localPeerUid(pair[0]), -1);
  close(pair[0]);
  close(pair[1]);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Connecting a UDP socket sends nothing, so it succeeds though only a TCP listener has this port
  // number. The socket then has a peer address but no TCP connection to look up.
  a.sin_port = htons(l.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(plat::localPeerUid(udp), -1);
  close(udp);
  EXPECT_EQ(plat::localPeerUid(l.fd), -1) << "a listener has no peer";
}
