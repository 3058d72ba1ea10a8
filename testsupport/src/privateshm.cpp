/*
 * Runs a callback in a forked child whose mount namespace has its own tmpfs on /dev/shm, and on
 * /run if asked, so what it does there stays out of the host's folders. The parent polls for the
 * child's end up to a deadline and turns its status into a result that keeps "could not be set up"
 * apart from "ran and failed". A second helper fills /dev/shm and leaves its files in place, so it
 * belongs inside such a callback.
 */
#include "testsupport/privateshm.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace testsupport {

namespace {
// Exit code that marks a refused namespace; fn must not return it, or its run would be reported as
// skipped.
constexpr int kNoNamespace = 250;
}

PrivateShmResult runWithPrivateShm(const std::string& tmpfsOptions, const std::function<int()>& fn,
                                   int seconds, bool runTmpfs) {
  PrivateShmResult r;
  if (::geteuid() != 0) {
    r.skipReason = "a private /dev/shm needs root";
    return r;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.skipReason = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its children go with it when it overruns
    const std::string options = tmpfsOptions + ",mode=1777";
    // The mounts are made private before tmpfs goes on top; with shared propagation the new mount
    // would otherwise appear in the parent's namespace too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0 ||
        (runTmpfs && ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)) {
      std::fprintf(stderr, "private /dev/shm: %s\n", std::strerror(errno));
      _exit(kNoNamespace);
    }
    int rc = 253;
    try {
      rc = fn();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return r;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // An overrun counts as a run that took place, told apart by exit code -1.
      r.available = true;
      r.exitCode = -1;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // whatever of its children it left running
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    r.skipReason = "no private mount namespace here (unshare or mount refused)";
    return r;
  }
  r.available = true;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Uses up either the inodes, with empty files planted.0, planted.1 and so on, or the blocks, with
// one growing file; 0 means ENOSPC was reached, 1 another failure.
int fillDevShm(bool entries) {
  if (entries) {
    for (int i = 0;; ++i) {
      const std::string path = "/dev/shm/planted." + std::to_string(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return errno == ENOSPC ? 0 : 1;
      ::close(fd);
    }
  }
  const int fd = ::open("/dev/shm/planted", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return 1;
  static const char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  const int e = errno;
  ::close(fd);
  return e == ENOSPC ? 0 : 1;
}

}  // namespace testsupport
