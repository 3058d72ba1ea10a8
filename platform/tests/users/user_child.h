// A forked child process that runs as another local user and talks with the test through two pipes, for
// tests of what one user's processes can and cannot do to another's while both run.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/otheruser.h"

namespace users {

// The child's side: a line at a time each way.
class Channel {
 public:
  Channel(int in, int out) : in_(in), out_(out) {}
  void send(const std::string& line) const {
    std::string l = line + "\n";
    (void)!::write(out_, l.data(), l.size());
  }
  // The next line; empty when the other side went, or sent nothing for `seconds` (it is blocked).
  std::string receive(int seconds = 20) const {
    std::string line;
    char c;
    for (;;) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0 || ::read(in_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

 private:
  int in_, out_;
};

class UserChild {
 public:
  // Starts fn in a child that became the user (uid 0 with no user: stays root). fn's result is the exit
  // status; fn may also end the process itself (std::exit runs the exit handlers).
  UserChild(const testsupport::OtherUser* user, const std::function<int(Channel&)>& fn) {
    ::signal(SIGPIPE, SIG_IGN);  // a line to a child that ended is lost, not the end of the test
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0))
        _exit(254);
      ::prctl(PR_SET_DUMPABLE, 1);  // a leak checker at exit may look at this process again
      Channel ch(down[0], up[1]);
      int rc = 253;
      try {
        rc = fn(ch);
      } catch (...) {
      }
      std::fflush(nullptr);
      _exit(rc & 0xff);
    }
    ::close(down[0]);
    ::close(up[1]);
    ch_ = Channel(up[0], down[1]);
    in_ = up[0];
    out_ = down[1];
  }
  ~UserChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  UserChild(const UserChild&) = delete;
  UserChild& operator=(const UserChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) const { ch_.send(line); }
  // The child's next line; empty when it sends none in `seconds`.
  std::string receive(int seconds = 20) const { return ch_.receive(seconds); }
  // The exit status; -1 when it was still running after `seconds` (it is killed then): it was blocked.
  int wait(int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return -2;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1, out_ = -1;
  Channel ch_{-1, -1};
};

}  // namespace users
