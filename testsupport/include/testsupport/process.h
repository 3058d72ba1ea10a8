// Runs a program as a child process, without a shell, and collects what it writes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
  // The program's exit status; 128 + signal number when a signal ended it; 127 when it could not be started.
  int exitCode = -1;
  std::string out;
  std::string err;
  // "exit N" followed by both outputs, for test failure messages.
  std::string describe() const;
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments argv[1..], feeds stdinText to
// its standard input and waits for it. The child inherits this process's environment with the entries of
// env added or replaced.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& stdinText = "",
                         const std::map<std::string, std::string>& env = {});

// The same, with the child's user and group set to uid and gid first (supplementary groups dropped):
// only a process running as root can do that.
CommandResult runCommandAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::string& stdinText = "",
                           const std::map<std::string, std::string>& env = {});

// Forks up to `children` children one after another, each running childWork and exiting 0 when it returns
// true; a child still running after alarmSeconds is ended by its alarm. Returns how many children did not
// exit 0 (at most 1: it stops at the first), or -1 when fork failed.
int forkedChildrenFailing(int children, const std::function<bool()>& childWork, unsigned alarmSeconds);

}  // namespace testsupport
