// Who may call the three programs: clients of their own user (and, for programs of root, of the user of
// the active session). Another local user's connection is closed before anything is read from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "svc_fixture.h"
#include "testsupport/otheruser.h"

using namespace svc_test;

namespace {

// In a child of the other user: a request to the port, and what came of it: 0 the connection was closed
// with no byte sent back, 1 bytes came back, 2 no connection, 3 neither within a long while.
int requestAs(const testsupport::OtherUser& user, uint16_t port, bool six = false) {
  return user.runInChild([port, six] {
    int s = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    if (six ? connect(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0
            : connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return 2;
    const char req[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    (void)!send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) return 3;
    char c;
    return recv(s, &c, 1, 0) > 0 ? 1 : 0;
  });
}

}  // namespace

TEST(Callers, AnotherUsersClientIsRefusedByEachProgramAndTheOwnersIsServed) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string config;
  } cases[] = {
      {"mirabexwebapi_gui",
       {},
       "TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\nTQ_HTTP_PORT=\"0\"\nTQ_HTTPS_PORT=\"0\"\n"},
      {"mirabexwebapi_srv",
       {"--foreground"},
       "TQ_SRV_HTTP=\"true\"\nTQ_SRV_HTTPS=\"true\"\nTQ_SRV_HTTP_PORT=\"0\"\nTQ_SRV_HTTPS_PORT=\"0\"\n"},
      {"mirabexwebapi_sw",
       {},
       "TQ_SW_HTTP=\"true\"\nTQ_SW_HTTPS=\"true\"\nTQ_SW_HTTP_PORT=\"0\"\nTQ_SW_HTTPS_PORT=\"0\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramFolder f;
    f.install("kmtvxe.so", "kmtvxe.so");
    // The watchdog's programs: idle stand-ins.
    f.install("svc_idle_child", "mirabexwebapi_gui");
    f.install("svc_idle_child", "mirabexwebapi_sw");
    f.install(c.program, c.program);  // the program itself, over its stand-in
    f.writeConfig(c.config);
    int pid = f.start(c.program, c.args);
    uint16_t http = 0, https = 0;
    ASSERT_TRUE(f.awaitListening(c.program, pid, true, true, http, https)) << f.errors(c.program);
    // Both loopback addresses are the program's, with the same rule.
    for (bool six : {false, true})
      for (uint16_t port : {http, https, http})
        EXPECT_EQ(requestAs(other, port, six), 0) << "port " << port << (six ? " on ::1" : "");
    EXPECT_EQ(post(http, "/").json()["tq_opErrorCode"], 0) << "the owner's client";
    EXPECT_EQ(curl("https://127.0.0.1:" + std::to_string(https) + "/").json()["tq_opErrorCode"], 0);
    EXPECT_EQ(curl("http://[::1]:" + std::to_string(http) + "/").json()["tq_opErrorCode"], 0);
    EXPECT_EQ(curl("https://[::1]:" + std::to_string(https) + "/").json()["tq_opErrorCode"], 0);
    // One record and one line for the three refusals of one user within a minute.
    const std::string told = "A connection of " + other.name() + " (uid " + std::to_string(other.uid()) + ")";
    int records = 0;
    for (const std::string& r : f.records()) records += r.find(told) != std::string::npos;
    EXPECT_EQ(records, 1);
    const std::string errors = f.errors(c.program);
    size_t at = errors.find(told);
    EXPECT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(told, at + 1), std::string::npos) << errors;
    EXPECT_NE(errors.find("was refused: the program answers only the clients of "), std::string::npos)
        << errors;
    f.terminate(pid);
    EXPECT_EQ(f.wait(pid), 0);
  }
}

// Another user who listens on [::1] at a program's port would take what a page of the owner sends to
// localhost there: the program does not start without that address, and names it, its port and the cause.
TEST(Callers, AnotherUsersListenerOnTheIpv6LoopbackStopsTheStart) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  // The other user's listener, held until the test ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // This child itself becomes the other user, so that ending it ends the listener.
    _exit([&] {
      if (setgroups(0, nullptr) != 0 || setgid(other.gid()) != 0 || setuid(other.uid()) != 0) return 1;
      int s = socket(AF_INET6, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) return 1;
      socklen_t len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      uint16_t port = ntohs(a.sin6_port);
      (void)!write(ready[1], &port, sizeof port);
      pause();
      return 0;
    }());
  }
  close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ready[0]);
  const std::string taken = std::to_string(port);
  struct Case {
    const char* program;
    std::string config, key;
  } cases[] = {
      {"mirabexwebapi_gui", "TQ_HTTP=\"true\"\nTQ_HTTP_PORT=\"" + taken + "\"\n", "TQ_HTTP_PORT"},
      {"mirabexwebapi_sw", "TQ_SW_HTTP=\"true\"\nTQ_SW_HTTP_PORT=\"" + taken + "\"\n", "TQ_SW_HTTP_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramFolder f;
    f.install("kmtvxe.so", "kmtvxe.so");
    f.install(c.program, c.program);
    f.writeConfig(c.config);
    int pid = f.start(c.program);
    EXPECT_EQ(f.wait(pid), 1);
    EXPECT_NE(f.errors(c.program).find("cannot listen on [::1]:" + taken + " (Address already in use): set " +
                                       c.key + " in "),
              std::string::npos)
        << f.errors(c.program);
    EXPECT_EQ(f.output(c.program).find("listening on"), std::string::npos) << f.output(c.program);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}
