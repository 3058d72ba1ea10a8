// Process look-up by executable, sessions and starting a program as a session's user.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "plat/process.h"

namespace plat {
namespace {

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes until end of file; the count read.
size_t readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// What a child needs to take on a user, looked up before fork: the child of a threaded process may only
// make plain system calls.
struct UserIds {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  bool change;
};

UserIds lookUpUser(int uid) {
  UserIds ids{static_cast<uid_t>(uid), static_cast<gid_t>(uid), {}, static_cast<uid_t>(uid) != geteuid()};
  if (!ids.change) return ids;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(ids.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    ids.gid = pw.pw_gid;
    int n = 64;
    ids.groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) {
      ids.groups.resize(static_cast<size_t>(n));
      getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n);
    }
    ids.groups.resize(static_cast<size_t>(n));
  }
  return ids;
}

// Both ends of a pipe, closed on every path; after fork each process closes the ends it does not use.
struct Pipe {
  int readEnd = -1, writeEnd = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
  }
  void closeRead() { closeFd(readEnd); }
  void closeWrite() { closeFd(writeEnd); }
  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

bool becomeUser(const UserIds& ids) {
  if (!ids.change) return true;
  return setgroups(ids.groups.size(), ids.groups.data()) == 0 && setgid(ids.gid) == 0 && setuid(ids.uid) == 0;
}

}  // namespace

std::string processImagePath(int pid) {
  if (pid <= 0) return {};
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<int> findProcessesByImage(const std::string& path) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (processImagePath(static_cast<int>(pid)) == path && isProcessRunning(static_cast<int>(pid)))
      pids.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return pids;
}

bool killProcess(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool listSessions(std::vector<Session>& sessions, const std::string& logindFolder) {
  sessions.clear();
  // logind keeps seat0 for as long as it runs; its folders alone may be left by the package.
  struct stat st {};
  bool haveLogind = stat((logindFolder + "/seats/seat0").c_str(), &st) == 0;
  const std::string folder = logindFolder + "/sessions";
  Session own;
  own.id = "0";
  if (!haveLogind) {
    own.active = true;
    own.uid = static_cast<int>(geteuid());
  }
  sessions.push_back(own);
  if (!haveLogind) return true;
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(folder + "/" + name);
    if (!in) continue;
    Session s;
    s.id = name;
    bool userClass = true;
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "UID") s.uid = std::atoi(value.c_str());
      if (key == "ACTIVE") s.active = value == "1";
      if (key == "CLASS") userClass = value == "user";
    }
    if (!userClass) s.uid = -1;  // greeters and the like have no user to start programs for
    sessions.push_back(s);
  }
  return true;
}

bool seatSession(Session& session) {
  session = Session{};
  char* id = nullptr;
  uid_t uid = 0;
  const int r = sd_seat_get_active("seat0", &id, &uid);
  if (r == -ENXIO || r == -ENOENT) {
    // logind keeps seat0 for as long as it runs: without it, the services' own session.
    session.id = "0";
    session.active = true;
    session.uid = static_cast<int>(geteuid());
    return true;
  }
  if (r < 0 || !id) {
    std::free(id);
    errno = r < 0 ? -r : ENODATA;
    return false;
  }
  session.id = id;
  std::free(id);
  session.active = true;
  // Greeters and lock screens have no user to start programs for or to serve.
  char* cls = nullptr;
  if (sd_session_get_class(session.id.c_str(), &cls) >= 0 && cls && std::strcmp(cls, "user") == 0)
    session.uid = static_cast<int>(uid);
  std::free(cls);
  return true;
}

int sessionUser(const Session& session, int& error) {
  if (session.uid < 0) {
    error = ENOENT;
    return -1;
  }
  if (geteuid() != 0 && static_cast<uid_t>(session.uid) != geteuid()) {
    error = EPERM;
    return -1;
  }
  return session.uid;
}

int startProcessAsUser(const std::string& path, int uid, int& error, int errorFd, int outputFd) {
  const UserIds ids = lookUpUser(uid);
  // Two pipes, so that the two reports never mix whichever comes first: the middle process writes the
  // program's pid (or its own failure) to one; the program's side of the other is closed by a
  // successful exec, or carries exec's errno.
  Pipe report, exec;
  if (!report.open() || !exec.open()) {
    error = errno;
    return -1;
  }
  pid_t middle = fork();
  if (middle < 0) {
    error = errno;
    return -1;
  }
  if (middle == 0) {
    // The middle process reports the program's pid and leaves, so the program is nobody's child here.
    report.closeRead();
    exec.closeRead();
    int err = 0;
    if (setsid() < 0 || !becomeUser(ids)) err = errno ? errno : EPERM;
    pid_t child = err ? -1 : fork();
    if (child < 0 && !err) err = errno;
    if (child == 0) {
      report.closeWrite();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(outputFd >= 0 ? outputFd : null, 1);
        dup2(errorFd >= 0 ? errorFd : null, 2);
        if (null > 2) close(null);
      }
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      execv(path.c_str(), argv);
      int e = errno;
      writeAll(exec.writeEnd, &e, sizeof e);
      _exit(127);
    }
    exec.closeWrite();
    int sent[2] = {static_cast<int>(child), err};
    writeAll(report.writeEnd, sent, sizeof sent);
    _exit(0);
  }
  report.closeWrite();
  exec.closeWrite();
  int sent[2] = {-1, 0};
  const size_t got = readAll(report.readEnd, sent, sizeof sent);
  int execError = 0;
  const size_t more = readAll(exec.readEnd, &execError, sizeof execError);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof sent || sent[0] < 0) {
    error = got == sizeof sent && sent[1] ? sent[1] : ECHILD;
    return -1;
  }
  if (more == sizeof execError) {
    error = execError;
    return -1;
  }
  return sent[0];
}

}  // namespace plat
