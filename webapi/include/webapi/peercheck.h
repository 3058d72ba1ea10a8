// Who may call the three programs: the clients of their own local user. The peer of a connection to
// 127.0.0.1 is a socket of this machine whose owner the kernel knows (plat/peeruser.h); a connection of
// another user is closed before anything is read from it, once per connection.
#pragma once

struct hs_manager;

namespace webapi {

// True when clients of that user may call the program: its own effective user, root, and for a program
// that runs as root the user of the seat's active session (plat::mayServe, the rule of every local
// service; the watchdog starts the programs for that user).
bool mayCall(int uid);

// Makes the manager's listeners take only connections of users who may call the program. Each refused
// user is told once a minute: an event-log record and a line on standard error.
void answerOwnUserOnly(hs_manager* mgr);

}  // namespace webapi
