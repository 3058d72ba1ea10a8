// Who may call the three programs: the clients of their own local user. The peer of a connection to
// 127.0.0.1 is a socket of this machine whose owner the kernel knows (plat/peeruser.h); a connection of
// another user is closed before anything is read from it, once per connection.
#pragma once

struct hs_manager;

namespace webapi {

// True when clients of that user may call the program: its own effective user; for a program that runs
// as root, root and the user of the active logon session (logind's, as the watchdog starts the
// programs for).
bool mayCall(int uid);

// Makes the manager's listeners take only connections of users who may call the program. Each refused
// user is told once a minute: an event-log record and a line on standard error.
void answerOwnUserOnly(hs_manager* mgr);

}  // namespace webapi
