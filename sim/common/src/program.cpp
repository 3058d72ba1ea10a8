#include "simdev/program.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace simdev {

CommandLoop::CommandLoop() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd_ < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

CommandLoop::~CommandLoop() {
  if (signalFd_ >= 0) ::close(signalFd_);
}

void CommandLoop::run(const std::function<bool(const std::string& line)>& onLine) {
  std::string pending;
  bool stdinOpen = true;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGPIPE) return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) {
        stdinOpen = false;  // keep serving until a signal
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!onLine(line)) return;
      }
    }
  }
}

bool plugCommand(const std::string& line, const std::function<void(const std::string& id)>& plug,
                 const std::function<void(const std::string& id)>& unplug) {
  std::istringstream in(line);
  std::string verb, id;
  in >> verb >> id;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  try {
    if (verb == "unplug" && !id.empty()) {
      unplug(id);
      std::cout << "unplugged " << id << std::endl;
    } else if (verb == "plug" && !id.empty()) {
      plug(id);
      std::cout << "plugged " << id << std::endl;
    } else {
      std::cout << "error unknown command: " << line << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
  }
  return true;
}

}  // namespace simdev
