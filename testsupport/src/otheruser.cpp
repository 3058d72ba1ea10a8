/*
 * Makes a throwaway local user through useradd, runs commands or a callback under its uid and gid,
 * and removes it with userdel. When a step of the set-up is refused, the constructor leaves a
 * reason in skipReason_ and an empty name_. The empty name_ also tells the destructor that there
 * is nothing to delete. Users left by ended test processes are swept once per process, before the
 * first user is made.
 */
#include "testsupport/otheruser.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kNamePrefix = "vtu";

// useradd and userdel refuse while another of them holds the password files' lock: try again.
bool runUserTool(const std::vector<std::string>& argv, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    CommandResult r = runCommand(argv);
    if (r.exitCode == 0) return true;
    error = r.describe();
    // 10: cannot lock the password file (useradd); 1: the same for userdel on some versions.
    if (r.exitCode != 10 && r.err.find("lock") == std::string::npos) return false;
    // The wait grows from 50 ms to 1040 ms, so a lock that never clears costs about 54.5 s of
    // sleep before the call gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + attempt * 10));
  }
  return false;
}

// Users of earlier runs whose test process is gone: "vtu<pid>_<n>".
void removeLeftoverUsers() {
  std::ifstream in("/etc/passwd");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(':'));
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    size_t underscore = name.find('_');
    if (underscore == std::string::npos) continue;
    // For "vtu4321_0" the underscore is at 7, so substr(3, 4) gives "4321"; text that is no number
    // gives 0 and is skipped below.
    pid_t pid = static_cast<pid_t>(std::atol(name.substr(3, underscore - 3).c_str()));
    // Signal 0 only probes; ESRCH shows the process is gone, while a reused pid keeps the user for
    // a later run.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  std::string ignored;
  for (const auto& name : stale) runUserTool({"userdel", name}, ignored);
}

}  // namespace

OtherUser::OtherUser() {
  if (geteuid() != 0) {
    skipReason_ = "needs a second local user: run the tests as root to have one made";
    return;
  }
  if (access("/usr/sbin/useradd", X_OK) != 0) {
    skipReason_ = "needs a second local user: useradd is not installed";
    return;
  }
  static std::atomic<int> counter{0};
  static std::once_flag cleaned;
  std::call_once(cleaned, removeLeftoverUsers);
  name_ = kNamePrefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string error;
  if (!runUserTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--no-user-group", "--shell",
                    "/usr/sbin/nologin", name_},
                   error)) {
    skipReason_ = "useradd " + name_ + " failed: " + error;
    name_.clear();
    return;
  }
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // A uid of 0 is refused as well, since the child would then keep root.
  if (getpwnam_r(name_.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found || found->pw_uid == 0) {
    skipReason_ = "the new user " + name_ + " cannot be looked up";
    runUserTool({"/usr/sbin/userdel", name_}, error);
    name_.clear();
    return;
  }
  uid_ = found->pw_uid;
  gid_ = found->pw_gid;
}

OtherUser::~OtherUser() {
  if (name_.empty()) return;
  std::string ignored;
  runUserTool({"/usr/sbin/userdel", name_}, ignored);
}

CommandResult OtherUser::run(const std::vector<std::string>& argv, const std::string& stdinText,
                             const std::map<std::string, std::string>& env) const {
  return runCommandAs(uid_, gid_, argv, stdinText, env);
}

int OtherUser::runInChild(const std::function<int()>& fn) const {
  // Buffered output is flushed first, or the child's own flush would write it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    // Groups and gid must change while the process is still root; after setuid neither call would
    // be permitted.
    if (!available() || setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(255);
    int rc = 255;
    try {
      rc = fn();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace testsupport
