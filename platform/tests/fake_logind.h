// A logind state of a test's own: a child process in a private mount namespace, with a tmpfs over
// /run/systemd that holds the given files (paths relative to it, such as "seats/seat0"). sd-login reads
// them there as it reads a running logind's. Needs root (CAP_SYS_ADMIN); tests skip without it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

namespace fake_logind {

using Files = std::map<std::string, std::string>;

// Exit status of a child that could not have the namespace.
constexpr int kNoNamespace = 77;

inline bool writeText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a child just forked: the namespace and the files. False when either cannot be had.
inline bool enter(const Files& files) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return false;
  ::mkdir("/run/systemd/seats", 0755);
  ::mkdir("/run/systemd/sessions", 0755);
  for (const auto& [name, text] : files)
    if (!writeText("/run/systemd/" + name, text)) return false;
  return true;
}

// Runs fn in a forked child that sees the files; its result is the child's exit status (kNoNamespace
// when the namespace cannot be had). Keep fn to what a fresh child of a single-threaded test may do.
inline int run(const Files& files, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(enter(files) ? fn() : kNoNamespace);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The files of a seat whose active session is `session` of user uid, of class cls.
inline Files seatAt(const std::string& session, int uid, const std::string& cls = "user") {
  return {{"seats/seat0", "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + std::to_string(uid) + "\n"},
          {"sessions/" + session,
           "UID=" + std::to_string(uid) + "\nACTIVE=1\nSTATE=active\nCLASS=" + cls + "\nSEAT=seat0\n"}};
}

// A remote session of user uid: active, as every session without a seat is.
inline Files remoteSession(const std::string& session, int uid) {
  return {{"sessions/" + session,
           "UID=" + std::to_string(uid) + "\nACTIVE=1\nSTATE=active\nCLASS=user\nREMOTE=1\nTYPE=tty\n"}};
}

inline Files join(Files a, const Files& b) {
  a.insert(b.begin(), b.end());
  return a;
}

}  // namespace fake_logind
