// Root's watchdog and the seat: with the seat's user in session 3 and another user's remote session 12
// (active, no seat, and first in name order), the watchdog starts its programs as the seat's user, and
// its endpoints serve that user and refuse the remote one. The service runs in a private mount
// namespace whose /run/systemd holds that logind state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "svc_fixture.h"
#include "testsupport/otheruser.h"

using namespace svc_test;

namespace {

constexpr const char* kGui = "mirabexwebapi_gui";
constexpr const char* kSw = "mirabexwebapi_sw";

// Runs a program in a mount namespace of its own whose /run/systemd is a copy of a folder.
constexpr const char* kInLogindState = R"(#!/bin/sh
# in_logind_state STATE PROGRAM [ARGUMENT...]
state=$1
shift
exec unshare -m --propagation private sh -c \
  'mount -t tmpfs -o mode=0755 tmpfs /run/systemd && cp -R "$0"/. /run/systemd/ && exec "$@"' "$state" "$@"
)";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// The real user id of a running process; -1 when it is gone.
int uidOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return std::stoi(line.substr(4));
  return -1;
}

// curl as the user, with a request to the endpoint: its exit code (0 answered; 52 or 56 when the
// connection was closed with nothing sent back).
int curlAs(const testsupport::OtherUser& user, uint16_t port) {
  return user
      .run({"curl", "-s", "-o", "/dev/null", "--max-time", "60", "-d", "",
            "http://127.0.0.1:" + std::to_string(port) + "/"})
      .exitCode;
}

}  // namespace

TEST(Seat, RootsWatchdogStartsAndServesTheSeatsUserNotARemoteActiveOne) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  testsupport::OtherUser atSeat, remote;
  VELMORIN_REQUIRE_OTHER_USER(atSeat);
  VELMORIN_REQUIRE_OTHER_USER(remote);
  ProgramFolder f;
  ASSERT_EQ(chmod(f.path().c_str(), 0755), 0);  // the programs start as the seat's user
  f.install("mirabexwebapi_srv", "mirabexwebapi_srv");
  f.install("svc_idle_child", kGui);
  f.install("svc_idle_child", kSw);
  f.writeConfig(
      "TQ_LOG=\"true\"\nTQ_SRV_HTTP=\"true\"\nTQ_SRV_HTTPS=\"false\"\nTQ_SRV_HTTP_PORT=\"0\"\nTQ_ORIGIN="
      "\"false\"\n");
  writeFile(f.file("in_logind_state"), kInLogindState, 0755);
  const std::string state = f.file("logind");
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((state + "/seats").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((state + "/sessions").c_str(), 0755), 0);
  const std::string seatUid = std::to_string(atSeat.uid()), remoteUid = std::to_string(remote.uid());
  writeFile(state + "/seats/seat0", "IS_SEAT0=1\nACTIVE=3\nACTIVE_UID=" + seatUid + "\n");
  writeFile(state + "/sessions/3", "UID=" + seatUid + "\nACTIVE=1\nSTATE=active\nCLASS=user\nSEAT=seat0\n");
  writeFile(state + "/sessions/12",
            "UID=" + remoteUid + "\nACTIVE=1\nSTATE=active\nCLASS=user\nREMOTE=1\nTYPE=tty\n");

  const char* self = "in_logind_state";
  int pid = f.start(self, {state, f.file("mirabexwebapi_srv"), "--foreground"});
  uint16_t http = 0, https = 0;
  ASSERT_TRUE(f.awaitListening(self, pid, true, false, http, https)) << f.errors(self) << f.output(self);
  ASSERT_TRUE(waitUntil([&] { return f.running(kGui).size() == 1 && f.running(kSw).size() == 1; }, 30000))
      << f.errors(self) << f.output(self);
  EXPECT_EQ(uidOf(f.running(kGui)[0]), static_cast<int>(atSeat.uid()));
  EXPECT_EQ(uidOf(f.running(kSw)[0]), static_cast<int>(atSeat.uid()));

  EXPECT_EQ(curlAs(atSeat, http), 0) << "the seat's user\n" << f.errors(self);
  const int refused = curlAs(remote, http);
  EXPECT_TRUE(refused == 52 || refused == 56) << "the remote user: curl " << refused << "\n"
                                              << f.errors(self);
  EXPECT_TRUE(post(http, "/").ok) << "root";
  const std::string told = "A connection of " + remote.name() + " (uid " + remoteUid + ")";
  int records = 0;
  for (const std::string& r : f.records()) records += r.find(told) != std::string::npos;
  EXPECT_EQ(records, 1);

  f.terminate(pid);
  EXPECT_EQ(f.wait(pid), 0) << f.errors(self);
  EXPECT_TRUE(waitUntil([&] { return f.running(kGui).empty() && f.running(kSw).empty(); }, 30000));
}
