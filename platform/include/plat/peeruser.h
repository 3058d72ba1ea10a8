// The local user at the other end of a TCP connection over the loopback network. Both ends of such a
// connection are sockets of this machine, so the kernel knows who owns the peer's: the one who made
// that socket. Asked for by the socket diagnostics of netlink (one exact look-up of the connection's
// four parts), or, where that is not open to the process, read from /proc/net/tcp and tcp6.
#pragma once

namespace plat {

enum class PeerLookup { Any, Netlink, ProcNet };

// The user id of the owner of the peer socket of sock, a connected TCP socket whose peer address is a
// loopback one (127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104). -1 when it is not such a socket, or the peer
// socket cannot be found or has no owner any more (closed by its process: orphaned or in TIME_WAIT).
// how chooses the source; Any tries netlink first.
int localPeerUid(int sock, PeerLookup how = PeerLookup::Any);

}  // namespace plat
