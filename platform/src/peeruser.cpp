#include "plat/peeruser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plat/process.h"

namespace plat {
namespace {

// One end of the connection, as the kernel keys it: family, address (IPv4 in the first word, or all
// sixteen bytes), port in network order.
struct End {
  int family = 0;
  uint32_t addr[4] = {0, 0, 0, 0};
  uint16_t port = 0;
};

bool endOf(const sockaddr_storage& ss, End& e) {
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e.addr[0] = a.sin_addr.s_addr;
    e.port = a.sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr, &a.sin6_addr, 16);
    e.port = a.sin6_port;
    return true;
  }
  return false;
}

bool isLoopback(const End& e) {
  if (e.family == AF_INET) return (ntohl(e.addr[0]) >> 24) == 127;
  static const uint32_t kLoop6[4] = {0, 0, 0, htonl(1)};
  if (std::memcmp(e.addr, kLoop6, 16) == 0) return true;
  // An IPv4 loopback address in IPv6 form.
  return e.addr[0] == 0 && e.addr[1] == 0 && e.addr[2] == htonl(0xFFFF) && (ntohl(e.addr[3]) >> 24) == 127;
}

// The socket-diagnostics answer for the socket whose own end is `peer` and whose remote end is `local`.
// 1 found (uid and inode set), 0 no such socket, -1 the look-up itself is not possible.
int netlinkLookup(const End& local, const End& peer, unsigned& uid, unsigned& inode) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one exact look-up, not a dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = peer.port;
  msg.req.id.idiag_dport = local.port;
  std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        result = e->error == -ENOENT ? 0 : -1;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The look-up falls back to a listener of the peer's port when the connection is gone: only the
      // socket connected to this end counts.
      if (d->idiag_state == TCP_LISTEN || d->id.idiag_dport != local.port || d->id.idiag_sport != peer.port) {
        result = 0;
        break;
      }
      uid = d->idiag_uid;
      inode = d->idiag_inode;
      result = 1;
      break;
    }
  }
  close(fd);
  return result;
}

// "0100007F:1F90" as /proc/net/tcp writes an end: each 32-bit word of the address in host order.
std::string procEnd(const End& e, bool six) {
  char out[64];
  if (!six) {
    std::snprintf(out, sizeof out, "%08X:%04X", e.addr[0], ntohs(e.port));
  } else {
    uint32_t w[4];
    std::memcpy(w, e.addr, 16);
    if (e.family == AF_INET) {  // as an IPv6 socket holds an IPv4 end
      w[3] = w[0];
      w[0] = w[1] = 0;
      w[2] = htonl(0xFFFF);
    }
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(e.port));
  }
  return out;
}

// The same answer from the kernel's tables in /proc/net.
int procLookup(const End& local, const End& peer, unsigned& uid, unsigned& inode) {
  bool readAny = false;
  for (bool six : {false, true}) {
    // An IPv6 end that is no mapped IPv4 one is only in tcp6.
    if (!six && (peer.family != AF_INET &&
                 !(peer.addr[0] == 0 && peer.addr[1] == 0 && peer.addr[2] == htonl(0xFFFF))))
      continue;
    End p = peer, l = local;
    if (!six && p.family == AF_INET6) {
      p.family = l.family = AF_INET;
      p.addr[0] = p.addr[3];
      l.addr[0] = l.addr[3];
    }
    std::ifstream in(six ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) continue;
    readAny = true;
    const std::string own = procEnd(p, six), remote = procEnd(l, six);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char sl[16], a[64], b[64], st[8], queues[40], timer[40], retr[16];
      unsigned u = 0, timeout = 0, ino = 0;
      if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %u %u %u", sl, a, b, st, queues, timer,
                      retr, &u, &timeout, &ino) != 10)
        continue;
      if (own == a && remote == b && std::strcmp(st, "0A") != 0) {
        uid = u;
        inode = ino;
        return 1;
      }
    }
  }
  return readAny ? 0 : -1;
}

}  // namespace

int localPeerUid(int sock, PeerLookup how) {
  sockaddr_storage localAddr{}, peerAddr{};
  socklen_t ll = sizeof localAddr, pl = sizeof peerAddr;
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&localAddr), &ll) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr*>(&peerAddr), &pl) != 0)
    return -1;
  End local, peer;
  if (!endOf(localAddr, local) || !endOf(peerAddr, peer) || !isLoopback(peer)) return -1;
  unsigned uid = 0, inode = 0;
  int found = how == PeerLookup::ProcNet ? -1 : netlinkLookup(local, peer, uid, inode);
  if (found < 0 && how != PeerLookup::Netlink) found = procLookup(local, peer, uid, inode);
  // A socket without an inode belongs to no process any more: its owner cannot be told.
  if (found != 1 || inode == 0) return -1;
  return static_cast<int>(uid);
}

int servedSeatUser() {
  if (geteuid() != 0) return -1;
  Session seat;
  return seatSession(seat) ? seat.uid : -1;
}

bool mayServe(int uid) {
  if (uid < 0) return false;
  if (static_cast<uid_t>(uid) == geteuid() || uid == 0) return true;
  return uid == servedSeatUser();
}

std::string userText(int uid) {
  if (uid < 0) return "an unknown user";
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  std::string name;
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found)
    name = found->pw_name;
  return (name.empty() ? "user" : name) + " (uid " + std::to_string(uid) + ")";
}

bool RefusalNotes::tell(int uid) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(mu_);
  auto it = last_.find(uid);
  if (it != last_.end() && now - it->second < std::chrono::minutes(1)) return false;
  last_[uid] = now;
  return true;
}

}  // namespace plat
