// Whom root's local services serve: the user of the seat's active session as logind tells it, not
// whichever active session sorts first; root and the service's own user always.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "fake_logind.h"
#include "plat/peeruser.h"
#include "plat/pipe.h"
#include "plat/process.h"
#include "testsupport/otheruser.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

namespace {

constexpr int kSeatUser = 4101, kRemoteUser = 4102, kGreeterUser = 4103;

struct Case {
  const char* what;
  fake_logind::Files files;
  bool atSeat;                             // seatSession finds a session
  std::string id;                          // its id
  int uid;                                 // its user
  int seatUserServed;                      // servedSeatUser()
  bool seatUser, remoteUser, greeterUser;  // mayServe of each
};

TEST(Seat, RootServesTheSeatsActiveUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  using namespace fake_logind;
  const Case cases[] = {
      {"the seat's user in session 3, a remote user's active session 12 (no seat)",
       join(seatAt("3", kSeatUser), remoteSession("12", kRemoteUser)), true, "3", kSeatUser, kSeatUser, true,
       false, false},
      {"the remote session sorts first", join(seatAt("7", kSeatUser), remoteSession("10", kRemoteUser)), true,
       "7", kSeatUser, kSeatUser, true, false, false},
      {"a greeter at the seat", join(seatAt("c1", kGreeterUser, "greeter"), remoteSession("12", kRemoteUser)),
       true, "c1", -1, -1, false, false, false},
      {"nobody at the seat",
       join({{"seats/seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n"}}, remoteSession("12", kRemoteUser)), false, "",
       -1, -1, false, false, false},
      {"logind does not run", {}, true, "0", 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = run(c.files, [&c] {
      plat::Session s;
      errno = 0;
      const bool found = plat::seatSession(s);
      if (found != c.atSeat) return 1;
      if (!found && errno != ENODATA) return 2;
      if (found && (s.id != c.id || s.uid != c.uid || !s.active)) return 3;
      if (plat::servedSeatUser() != c.seatUserServed) return 4;
      if (plat::mayServe(kSeatUser) != c.seatUser) return 5;
      if (plat::mayServe(kRemoteUser) != c.remoteUser) return 6;
      if (plat::mayServe(kGreeterUser) != c.greeterUser) return 7;
      if (!plat::mayServe(0) || plat::mayServe(-1)) return 8;
      return 0;
    });
    ASSERT_NE(status, kNoNamespace) << "no private mount namespace over /run/systemd";
    EXPECT_EQ(status, 0) << "the check that failed (see the child's list)";
  }
}

// A service of an ordinary user serves that user and root, never the seat's user.
TEST(Seat, AnOrdinaryUsersServiceServesItsUserAndRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const int status = fake_logind::run(fake_logind::seatAt("3", kSeatUser), [] {
    if (setresuid(kRemoteUser, kRemoteUser, kRemoteUser) != 0) return 1;
    if (!plat::mayServe(kRemoteUser) || !plat::mayServe(0)) return 2;
    if (plat::mayServe(kSeatUser) || plat::servedSeatUser() != -1) return 3;
    return 0;
  });
  ASSERT_NE(status, fake_logind::kNoNamespace);
  EXPECT_EQ(status, 0);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One call of the pipe: 0 answered with the request, 1 closed without an answer, 2 anything else.
int callPipe(const std::string& name, const std::string& text) {
  uint8_t answer[256];
  size_t got = 0;
  const auto r = plat::callNamedPipe(name, reinterpret_cast<const uint8_t*>(text.data()), text.size(), answer,
                                     sizeof answer, got, 10000);
  if (r == plat::PipeResult::Ok) return std::string(reinterpret_cast<char*>(answer), got) == text ? 0 : 2;
  return r == plat::PipeResult::Failed ? 1 : 2;
}

// A pipe server of root answers root and the seat's user; a remote user's connection (active session,
// no seat) is closed before its request is read, told once in the event log; once the seat's user has
// left the seat, that user is refused too.
TEST(Seat, ThePipeServerOfRootAnswersRootAndTheSeatsUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  testsupport::OtherUser atSeat, remote;
  VELMORIN_REQUIRE_OTHER_USER(atSeat);
  VELMORIN_REQUIRE_OTHER_USER(remote);
  testsupport::TempDir dir("seatpipe");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // root's pipe folder, which the users reach
  setenv("VELMORIN_PIPE_DIR", dir.path().c_str(), 1);
  const std::string name = "SeatPipe" + std::to_string(getpid());
  const std::string handled = dir.file("handled"), events = dir.file("events.log");
  int ready[2], stop[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  const auto state = fake_logind::join(fake_logind::seatAt("3", static_cast<int>(atSeat.uid())),
                                       fake_logind::remoteSession("12", static_cast<int>(remote.uid())));
  pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    close(stop[1]);
    if (!fake_logind::enter(state)) _exit(fake_logind::kNoNamespace);
    setenv("VELMORIN_EVENTLOG_FILE", events.c_str(), 1);
    plat::PipeServer pipeServer;
    // Every request that reaches the handler is written down.
    if (!pipeServer.start(name, [&handled](const std::vector<uint8_t>& request) {
          std::ofstream(handled, std::ios::app) << std::string(request.begin(), request.end()) << "\n";
          return request;
        }))
      _exit(3);
    (void)!write(ready[1], "r", 1);
    char c;
    while (read(stop[0], &c, 1) > 0) {
    }
    pipeServer.stop();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  const bool up = poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (up) {
    EXPECT_EQ(callPipe(name, "from root"), 0);
    EXPECT_EQ(atSeat.runInChild([&name] { return callPipe(name, "from the seat"); }), 0);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(remote.runInChild([&name] { return callPipe(name, "from afar"); }), 1) << "call " << i;
    // The seat's user leaves: a greeter takes the seat.
    const std::string run = "/proc/" + std::to_string(server) + "/root/run/systemd/";
    EXPECT_TRUE(
        fake_logind::writeText(run + "sessions/c1", "UID=4103\nACTIVE=1\nCLASS=greeter\nSEAT=seat0\n"));
    EXPECT_TRUE(fake_logind::writeText(run + "seats/seat0", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=4103\n"));
    EXPECT_EQ(atSeat.runInChild([&name] { return callPipe(name, "from the seat, left"); }), 1);
    EXPECT_EQ(callPipe(name, "from root again"), 0);
  }
  close(stop[1]);
  int status = 0;
  waitpid(server, &status, 0);
  unsetenv("VELMORIN_PIPE_DIR");
  ASSERT_TRUE(up) << "the server in its own logind state did not come up (status " << status << ")";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testsupport::readFile(handled), "from root\nfrom the seat\nfrom root again\n");
  const std::string log = testsupport::readFile(events);
  const std::string remoteTold =
      "A connection of " + remote.name() + " (uid " + std::to_string(remote.uid()) + ")";
  EXPECT_EQ(count(log, remoteTold), 1u) << log;
  EXPECT_EQ(count(log, "A connection of " + atSeat.name()), 1u) << log;
  EXPECT_NE(log.find("was refused: the pipe answers only root and " + atSeat.name()), std::string::npos)
      << log;
}

}  // namespace
