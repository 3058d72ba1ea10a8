/*
 * Makes temporary folders that go away with their object, and also when the process exits or is
 * ended by SIGINT, SIGTERM or SIGHUP once removeTempDirsOnExit has been called. Constructors and
 * destructors keep the live paths in a fixed table, which the exit and signal clean-up walks. A
 * second table holds child pids that a signal should end first. Slots are claimed by atomic
 * compare-and-swap, so there is no lock that a handler could find held.
 */
#include "testsupport/tempdir.h"

#include "testsupport/util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

namespace {

// Live folders, in fixed storage so that a signal handler can read them without allocating.
constexpr int kSlots = 32;
constexpr size_t kPathMax = 512;
char gPaths[kSlots][kPathMax];
std::atomic<bool> gUsed[kSlots];

// Returns -1 for a path of 512 bytes or more, or when all 32 slots are taken; such a folder is
// then removed by its destructor alone.
int claimSlot(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (gUsed[i].compare_exchange_strong(expected, true)) {
      std::memcpy(gPaths[i], path.c_str(), path.size() + 1);
      return i;
    }
  }
  return -1;
}

void releaseSlot(const std::string& path) {
  for (int i = 0; i < kSlots; ++i)
    if (gUsed[i].load() && path == gPaths[i]) {
      gUsed[i].store(false);
      return;
    }
}

// Only async-signal-safe calls: fork, execve and waitpid.
void removeAllLive() {
  for (int i = 0; i < kSlots; ++i) {
    if (!gUsed[i].load()) continue;
    pid_t pid = fork();
    if (pid == 0) {
      char rm[] = "/bin/rm";
      char flags[] = "-rf";
      char* argv[] = {rm, flags, gPaths[i], nullptr};
      char* envp[] = {nullptr};
      execve(rm, argv, envp);
      _exit(127);
    }
    if (pid > 0) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    gUsed[i].store(false);
  }
}

// Children to end before the folders go, in fixed storage for the signal handler.
constexpr int kChildSlots = 32;
std::atomic<int> gChildren[kChildSlots];

// Only async-signal-safe calls: kill, waitpid and nanosleep.
void endChildren() {
  for (auto& c : gChildren)
    if (int pid = c.load(); pid > 0) kill(pid, SIGTERM);
  const timespec step{0, 10 * 1000 * 1000};
  // Up to 300 rounds of 10 ms, about 3 s, for the children to act on SIGTERM; after that comes
  // SIGKILL.
  for (int round = 0; round < 300; ++round) {
    bool left = false;
    for (auto& c : gChildren) {
      int pid = c.load();
      if (pid <= 0) continue;
      int status;
      int r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR))
        c.store(0);
      else
        left = true;
    }
    if (!left) return;
    nanosleep(&step, nullptr);
  }
  for (auto& c : gChildren) {
    int pid = c.exchange(0);
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void onSignal(int sig) {
  // Children go first, since a live one could still write into the folders being removed.
  endChildren();
  removeAllLive();
  removeEmptyPrefixFolders();
  // Restoring the default action and raising again lets the process die of the signal itself, so
  // its parent sees the true cause.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void removeTempDirsOnExit() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(removeAllLive);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

void endChildOnSignal(int pid) {
  if (pid <= 0) return;
  for (auto& c : gChildren) {
    int expected = 0;
    if (c.compare_exchange_strong(expected, pid)) return;
  }
}

// To be called once the child is reaped: a pid left here could by then belong to another process,
// which the handler would signal.
void forgetChildOnSignal(int pid) {
  if (pid <= 0) return;
  for (auto& c : gChildren) {
    int expected = pid;
    if (c.compare_exchange_strong(expected, 0)) return;
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = buf.data();
  claimSlot(path_);
}

TempDir::~TempDir() {
  releaseSlot(path_);
  std::error_code ec;  // a destructor must not throw; a left-over folder is harmless
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::makeDir(const std::string& name) const {
  std::string p = file(name);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace testsupport
