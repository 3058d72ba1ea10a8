// Who is at the other end of a local connection, and whether a local service answers them.
//
// The local user at the other end of a TCP connection over the loopback network. Both ends of such a
// connection are sockets of this machine, so the kernel knows who owns the peer's: the one who made
// that socket. Asked for by the socket diagnostics of netlink (one exact look-up of the connection's
// four parts), or, where that is not open to the process, read from /proc/net/tcp and tcp6.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace plat {

enum class PeerLookup { Any, Netlink, ProcNet };

// The user id of the owner of the peer socket of sock, a connected TCP socket whose peer address is a
// loopback one (127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104). -1 when it is not such a socket, or the peer
// socket cannot be found or has no owner any more (closed by its process: orphaned or in TIME_WAIT).
// how chooses the source; Any tries netlink first.
int localPeerUid(int sock, PeerLookup how = PeerLookup::Any);

// Who a local service answers, whatever its channel: its own effective user, root, and, for a service
// run by root, the user of the seat's active session (seatSession in plat/process.h; this process's
// user where logind does not run). The seat's user is asked anew at each call, so a user who left the
// seat is no longer served. A negative uid (owner unknown) is never served.
bool mayServe(int uid);
// The user the rule serves beside the own user and root: the seat's active user for a service of root,
// -1 otherwise or when nobody is at the seat.
int servedSeatUser();
// "name (uid N)", or "an unknown user" for a negative uid.
std::string userText(int uid);

// Refusals of one user are told once a minute: true when this one is to be told.
class RefusalNotes {
 public:
  bool tell(int uid);

 private:
  std::mutex mu_;
  std::map<int, std::chrono::steady_clock::time_point> last_;
};

}  // namespace plat
