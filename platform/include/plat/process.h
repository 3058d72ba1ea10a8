// Process identity and liveness, read from /proc.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Id of the calling process.
int currentProcessId();

// True while pid names a process that still runs. A zombie (ended, not yet reaped) counts as gone,
// so that a lock holder killed by its parent is seen as dead at once.
bool isProcessRunning(int pid);

// Executable file of a running process (its /proc exe link, " (deleted)" removed); empty when the process
// is gone, a zombie, or not readable by this process.
std::string processImagePath(int pid);
// Ids of the running processes whose executable is exactly this path, of every user.
std::vector<int> findProcessesByImage(const std::string& path);
// Ends the process at once (SIGKILL, the counterpart of a terminate with exit code 9). False when it
// cannot be signalled.
bool killProcess(int pid);

// A logon session. "0" is the services' own session; the others are logind's.
struct Session {
  std::string id;
  bool active = false;
  int uid = -1;  // its user; -1 when it has none
};
inline constexpr const char* kLogindFolder = "/run/systemd";
// The sessions: "0" first, then each session file of <logindFolder>/sessions in name order. Several may
// be active at once (every session without a seat is): the one to serve is seatSession's. When logind
// does not run (no <logindFolder>/seats/seat0: a container, a foreground run) session "0" is active and
// belongs to this process's user, so the programs start as that user. False (errno set) when a running
// logind's sessions cannot be read.
bool listSessions(std::vector<Session>& sessions, const std::string& logindFolder = kLogindFolder);
// The active session of the seat (seat0, the console), as logind tells it through sd-login. Its uid is
// -1 when the session has no user to act for (a greeter, a lock screen). When logind does not run (no
// seat0: a container, a foreground run) it is session "0", belonging to this process's user, as in
// listSessions. False with errno: ENODATA when nobody is at the seat, another value when logind's state
// cannot be read.
bool seatSession(Session& session);
// The user a program of that session runs as; -1 with errno (ENOENT: the session has no user, EPERM:
// this process may not act for that user).
int sessionUser(const Session& session, int& error);
// Starts path as user uid (dropping root's rights when uid differs), detached from this process (it is
// never this process's child, so nothing waits for it), with this process's environment, no arguments
// and standard streams on /dev/null, but for standard error on errorFd and standard output on outputFd
// when those are not -1 (so that a program's own lines reach its starter's log). Returns its pid once it
// runs the program, or -1 with error set (the errno of the failed step, exec included).
int startProcessAsUser(const std::string& path, int uid, int& error, int errorFd = -1, int outputFd = -1);

}  // namespace plat
