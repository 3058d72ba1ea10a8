#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "plat/process.h"

// The launcher's order seam: while a test sets gHoldReportsOf to its own pid, a process it forked (the
// launcher's middle process) returns from its own fork only once that child has ended, so that the
// started program's exec has failed, and said so, before the middle process can report. Every other
// fork of this binary passes straight through (to the thread sanitizer's fork where it has one).
static std::atomic<pid_t> gHoldReportsOf{0};
extern "C" pid_t __interceptor_fork() __attribute__((weak));
extern "C" pid_t fork() {
  using ForkFn = pid_t (*)();
  static const ForkFn next =
      __interceptor_fork ? __interceptor_fork : reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
  const pid_t holder = gHoldReportsOf.load();
  pid_t pid = next();
  if (pid > 0 && holder != 0 && getpid() != holder)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  return pid;
}

namespace {

// Holds the middle process's reports back (above) while it lives.
struct ExecFailsFirst {
  ExecFailsFirst() { gHoldReportsOf = getpid(); }
  ~ExecFailsFirst() { gHoldReportsOf = 0; }
};

struct Folder {
  std::string path;
  Folder() {
    char t[] = "/tmp/plat-launch-XXXXXX";
    path = mkdtemp(t);
  }
  ~Folder() { (void)!system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::ofstream(file(name)) << text;
    chmod(file(name).c_str(), mode);
  }
};

bool waitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    usleep(5000);
  }
  return f();
}

}  // namespace

TEST(ProcessLaunch, ImagePathMatchesAndKillEndsIt) {
  Folder dir;
  ASSERT_EQ(system(("cp /bin/sleep '" + dir.file("napper") + "'").c_str()), 0);
  // Started through a shell so the copy runs with an argument; the shell execs it in place.
  dir.write("go", "#!/bin/sh\nexec '" + dir.file("napper") + "' 30\n", 0755);
  int error = 0;
  int pid = plat::startProcessAsUser(dir.file("go"), static_cast<int>(geteuid()), error);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return plat::processImagePath(pid) == dir.file("napper"); }));
  EXPECT_EQ(plat::findProcessesByImage(dir.file("napper")), std::vector<int>{pid});
  EXPECT_TRUE(plat::findProcessesByImage(dir.file("NAPPER")).empty());
  // Detached: it is nobody's child here, so nothing has to wait for it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_TRUE(plat::killProcess(pid));
  EXPECT_TRUE(waitUntil([&] { return plat::findProcessesByImage(dir.file("napper")).empty(); }));
  EXPECT_EQ(plat::processImagePath(pid), "");
}

TEST(ProcessLaunch, FailedStartsReportTheError) {
  Folder dir;
  dir.write("plain", "not a program\n", 0644);
  int error = 0;
  EXPECT_EQ(plat::startProcessAsUser(dir.file("missing"), static_cast<int>(geteuid()), error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(plat::startProcessAsUser(dir.file("plain"), static_cast<int>(geteuid()), error), -1);
  EXPECT_EQ(error, EACCES);
}

// The program's exec error may land before the middle process's report: neither is taken for the other.
TEST(ProcessLaunch, AnExecErrorAheadOfTheStartReportIsStillTheError) {
  Folder dir;
  dir.write("plain", "not a program\n", 0644);
  ExecFailsFirst order;
  struct Case {
    std::string path;
    int error;
  } cases[] = {{dir.file("missing"), ENOENT}, {dir.file("plain"), EACCES}, {dir.path, EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int error = 0;
    EXPECT_EQ(plat::startProcessAsUser(c.path, static_cast<int>(geteuid()), error), -1);
    EXPECT_EQ(error, c.error);
  }
  // A program that starts (and ends at once) is still reported by its pid.
  int error = 0;
  EXPECT_GT(plat::startProcessAsUser("/bin/true", static_cast<int>(geteuid()), error), 0) << error;
}

TEST(Sessions, WithoutLogindTheOwnSessionIsActiveForThisUser) {
  std::vector<plat::Session> s;
  Folder dir;
  ASSERT_EQ(mkdir(dir.file("sessions").c_str(), 0755), 0);  // left by the package; logind does not run
  ASSERT_TRUE(plat::listSessions(s, dir.path));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, "0");
  EXPECT_TRUE(s[0].active);
  int error = 0;
  EXPECT_EQ(plat::sessionUser(s[0], error), static_cast<int>(geteuid()));
}

TEST(Sessions, LogindSessionsAreReadAndTheServiceSessionHasNoUser) {
  Folder dir;
  ASSERT_EQ(mkdir(dir.file("sessions").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("seats").c_str(), 0755), 0);
  dir.write("seats/seat0", "IS_SEAT0=1\n");
  dir.write("sessions/2", "UID=" + std::to_string(geteuid()) + "\nUSER=me\nACTIVE=1\nCLASS=user\n");
  dir.write("sessions/c1", "UID=0\nACTIVE=0\nCLASS=greeter\n");
  std::vector<plat::Session> s;
  ASSERT_TRUE(plat::listSessions(s, dir.path));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].id, "0");
  EXPECT_FALSE(s[0].active);
  int error = 0;
  EXPECT_EQ(plat::sessionUser(s[0], error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(s[1].id, "2");
  EXPECT_TRUE(s[1].active);
  EXPECT_EQ(plat::sessionUser(s[1], error), static_cast<int>(geteuid()));
  EXPECT_EQ(s[2].uid, -1) << "a greeter has no user to start programs for";
  if (geteuid() != 0) {
    plat::Session other{"9", true, static_cast<int>(geteuid()) + 1};
    EXPECT_EQ(plat::sessionUser(other, error), -1);
    EXPECT_EQ(error, EPERM);
  }
}
