/*
 * Runs a program to its end and collects its exit code, standard output and standard error. Both
 * public run calls end in one function, which forks, wires the child's three standard streams,
 * optionally switches to another user, and then serves the streams from a single poll loop so that
 * neither side blocks for good on a full buffer. The channel ends are owned by Fd objects, so
 * closing one is both clean-up and the end-of-file signal. A separate helper runs a callback in
 * forked children one after another.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec, so children started by other threads at the same time do not inherit them.
void makePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
}

// Standard input is a socket pair rather than a pipe: send() with MSG_NOSIGNAL then reports a child that
// quit without reading as EPIPE instead of killing the test with SIGPIPE.
void makeInputChannel(Pipe& p) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  }
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
}

// An override replaces the inherited entry of the same name, which is dropped first so that the
// child does not see two values for it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) out.push_back(entry);
  }
  for (const auto& kv : overrides) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// The pointers lead into v's strings, so v must outlive the array and stay unchanged; execvpe
// needs the closing null.
std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string CommandResult::describe() const {
  return "exit " + std::to_string(exitCode) + "\n--- stdout\n" + out + "\n--- stderr\n" + err;
}

namespace {

struct Identity {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

CommandResult run(const Identity& as, const std::vector<std::string>& argv, const std::string& stdinText,
                  const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("runCommand: empty argv");
  // Everything that allocates is made before fork, because in a threaded process the child could
  // find the heap lock held by a thread it does not have.
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> cargs = cArray(args);
  std::vector<char*> cenv = cArray(envStrings);

  Pipe in, out, err;
  makeInputChannel(in);
  makePipe(out);
  makePipe(err);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (dup2(in.read.get(), 0) < 0 || dup2(out.write.get(), 1) < 0 || dup2(err.write.get(), 2) < 0)
      _exit(127);
    if (as.change && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) _exit(127);
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: with its own copy of a write end open, read would never
  // report end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  CommandResult result;
  size_t written = 0;
  if (stdinText.empty()) in.write.reset();

  char buf[65536];
  while (out.read.get() >= 0 || err.read.get() >= 0 || in.write.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out.read.get() >= 0) {
      outIdx = n;
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.get() >= 0) {
      errIdx = n;
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.get() >= 0) {
      inIdx = n;
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      // Any event counts, not just POLLIN: a hang-up must be read as well, so that the zero-length
      // read closes the stream and the loop can end.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR)
        fd.reset();
    };
    drain(outIdx, out.read, result.out);
    drain(errIdx, err.read, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::send(in.write.get(), stdinText.data() + written, stdinText.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      // Once all is sent, or the child has closed its input, this end is closed; EAGAIN and EINTR
      // leave the rest for the next round.
      if (written >= stdinText.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.write.reset();
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& stdinText,
                         const std::map<std::string, std::string>& env) {
  return run(Identity{}, argv, stdinText, env);
}

CommandResult runCommandAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::string& stdinText, const std::map<std::string, std::string>& env) {
  return run(Identity{true, uid, gid}, argv, stdinText, env);
}

// Runs the children strictly one at a time and stops at the first failure: 0 when each exited with
// 0, 1 on a failure or a signal, -1 when fork fails. A child killed by its alarm counts as failed.
int forkedChildrenFailing(int children, const std::function<bool()>& childWork, unsigned alarmSeconds) {
  for (int i = 0; i < children; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::alarm(alarmSeconds);  // a child that waits for ever ends here
      ::_exit(childWork() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

}  // namespace testsupport
