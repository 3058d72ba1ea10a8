// hid-proxy-service run by root, as its unit runs it, in a logind state of its own: root and the user of
// the seat's active session drive the pipe; another user's remote session, active as it is, is refused
// (its connection closed unread), told once on standard error and in the event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_logind.h"
#include "hiddev/proxy_pipe.h"
#include "plat/pipe.h"
#include "testsupport/otheruser.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

namespace pp = hiddev::proxypipe;

namespace {

// A file's text; empty when it was never made.
std::string textOf(const std::string& path) {
  return testsupport::fileExists(path) ? testsupport::readFile(path) : std::string();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One discovery through the pipe: 0 answered, 1 closed without an answer, 2 anything else.
int discover() {
  std::vector<uint8_t> form = pp::new_form(pp::kDiscover), answer(pp::kStandardSize);
  pp::put_text(form, pp::kHandleAt, "*", pp::kPatternMax);
  size_t got = 0;
  const auto r = plat::callNamedPipe(pp::kPipeName, form.data(), form.size(), answer.data(), answer.size(),
                                     got, pp::kCallTimeoutMs);
  // Starts at -1 so that an answer whose result was not filled in cannot pass for the success
  // value 0.
  int32_t result = -1;
  if (r == plat::PipeResult::Ok) return pp::answer_result(answer.data(), got, &result) && result == 0 ? 0 : 2;
  return r == plat::PipeResult::Failed ? 1 : 2;
}

}  // namespace

// The service runs as a child with its output in files, while this process and its two helper
// users act as clients. The outputs are judged only after the child has ended, when they are
// complete.
TEST(ServedUsers, RootAndTheSeatsUserAreServedAndARemoteUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  testsupport::OtherUser atSeat, remote;
  VELMORIN_REQUIRE_OTHER_USER(atSeat);
  VELMORIN_REQUIRE_OTHER_USER(remote);
  testsupport::TempDir dir("proxyusers");
  const std::string pipes = dir.makeDir("pipes"), devices = dir.makeDir("devices");
  // The other users need search permission on the whole path to reach the socket; chmod sets the
  // mode whatever the umask is.
  for (const std::string& d : {dir.path(), pipes, devices}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  const std::string out = dir.file("out"), err = dir.file("err"), events = dir.file("events.log");
  // Set before the fork because both sides need it: the service to listen there, the clients here
  // to connect there. The variables set in the child concern the service alone.
  setenv("VELMORIN_PIPE_DIR", pipes.c_str(), 1);
  const auto state = fake_logind::join(fake_logind::seatAt("3", static_cast<int>(atSeat.uid())),
                                       fake_logind::remoteSession("12", static_cast<int>(remote.uid())));
  // Close-on-exec keeps the service from inheriting the write end of its own input, which would
  // hide the end of file from it. The dup2 copy on descriptor 0 does not carry the flag.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string program = std::string(VELMORIN_BIN_DIR) + "/hid-proxy-service";
  pid_t service = fork();
  if (service == 0) {
    // Entered in the child only, so the test process keeps its own view of the system. _exit
    // leaves without running the test program's exit handlers a second time.
    if (!fake_logind::enter(state)) _exit(fake_logind::kNoNamespace);
    setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
    setenv("VELMORIN_EVENTLOG_FILE", events.c_str(), 1);
    dup2(input[0], 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    execl(program.c_str(), program.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  bool ready = false;
  // Waits at most 3000 times 10 ms, about 30 seconds. The rfind from position 0 is a prefix test.
  for (int i = 0; i < 3000 && !ready; ++i) {
    ready = textOf(out).rfind("ready ", 0) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These are EXPECTs, not ASSERTs, so a failure still goes on to the quit and the waitpid below
  // and leaves no child behind.
  if (ready) {
    EXPECT_EQ(discover(), 0) << "root";
    EXPECT_EQ(atSeat.runInChild(discover), 0) << "the seat's user";
    EXPECT_EQ(remote.runInChild(discover), 1) << "the remote user";
    EXPECT_EQ(remote.runInChild(discover), 1) << "the remote user again";
    EXPECT_EQ(discover(), 0) << "root, after the refusals";
  }
  (void)!write(input[1], "quit\n", 5);
  close(input[1]);
  int status = 0;
  waitpid(service, &status, 0);
  unsetenv("VELMORIN_PIPE_DIR");
  // Checked only after the child was reaped, so the message can show its exit status and error
  // output.
  ASSERT_TRUE(ready) << "status " << status << "\n" << textOf(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string told = "A connection of " + remote.name() + " (uid " + std::to_string(remote.uid()) + ")";
  // The remote user was refused twice above, yet one line is expected: a repeat is not told again.
  EXPECT_EQ(count(textOf(err), told), 1u) << textOf(err);
  EXPECT_EQ(count(textOf(events), told), 1u) << textOf(events);
  EXPECT_EQ(count(textOf(err), "A connection of " + atSeat.name()), 0u) << textOf(err);
}
