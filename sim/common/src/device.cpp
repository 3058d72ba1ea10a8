/*
 * Serves a simulated device over a Unix SOCK_SEQPACKET socket, so each send and each receive
 * carries one whole packet. publish() binds the socket, starts the accept thread, then writes the
 * description file; the accept thread gives each client a Served entry whose thread runs serve().
 * unpublish() goes the other way: it withdraws the description, stops the accept thread through an
 * eventfd, then shuts down and joins the clients. servedLock_ guards the list of clients, but
 * nothing guards listenFd_ and wakeFd_, so publish() and unpublish() must not run at the same
 * time.
 */
#include "simdev/device.h"

#include <plat/devicefolder.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace simdev {

namespace {

// Reads errno, so build the error before any cleanup call that may change it.
std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// For "/run/a" this makes "/run", then "/run/a"; starting at 1 keeps a leading slash from giving
// an empty part. EEXIST is the normal result for parts already there.
void makeFolder(const std::string& dir) {
  // mkdir -p: every prefix that ends at a slash, then the whole path.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw sysError("mkdir " + part);
    }
  }
}

// A socket that an earlier run left behind is replaced; one that a running process serves is that
// process's token, and taking its place would leave it serving nobody, unseen.
void refuseServedSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is refused below, whatever it
  // points to.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode))
    throw std::runtime_error(path +
                             " exists and is not a device socket; remove it, or give the token another id");
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) throw sysError("socket");
  // Only a refused connection or a vanished path means that nobody listens. Another failure, such
  // as EAGAIN from a full backlog on this non-blocking probe, counts as served.
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  ucred peer{};
  socklen_t len = sizeof(peer);
  // On a connected probe, SO_PEERCRED names the listening process; without a usable pid the
  // message leaves it out.
  const bool known =
      !refused && ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
  ::close(probe);
  if (refused) return;
  throw std::runtime_error(path + " is served by a running process" +
                           (known ? " (pid " + std::to_string(peer.pid) + ")" : std::string()) +
                           ": its token has this id; give this token another id or another device folder, "
                           "or end that process first");
}

}  // namespace

Connection::Connection(uint64_t id, int fd, int peerPid) : id_(id), fd_(fd), peerPid_(peerPid) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// A packet goes out whole or not at all, so an interrupted call can be repeated from the start.
// MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE.
bool Connection::send(const Bytes& packet) {
  std::lock_guard<std::mutex> guard(sendLock_);
  for (;;) {
    ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == packet.size();
    if (errno != EINTR) return false;
  }
}

// Leaves the descriptor open for the destructor: serve() may still be in recv on it, and a closed
// number could be reused. Takes no sendLock_, so a send in progress does not hold it up.
void Connection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool Connection::peerClosed() const {
  // The zero timeout makes this a query that never waits, and POLLRDHUP is reported even while
  // packets are still unread.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Device::Device(std::string dir, std::string id, Description description, PacketHandler onPacket,
               CloseHandler onClose)
    : dir_(std::move(dir)),
      id_(std::move(id)),
      description_(std::move(description)),
      onPacket_(std::move(onPacket)),
      onClose_(std::move(onClose)) {}

// The threads use this object, so they must be joined before its members go.
Device::~Device() { unpublish(); }

std::string Device::socketPath() const { return dir_ + "/" + id_ + plat::devfolder::kSocketSuffix; }
std::string Device::descriptionPath() const { return dir_ + "/" + id_ + plat::devfolder::kDescriptionSuffix; }

void Device::publish() {
  if (listenFd_ >= 0) return;
  makeFolder(dir_);
  const std::string sockPath = socketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (sockPath.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + sockPath);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);

  // Must come before the unlink below, which would take the path from a live listener just as
  // readily.
  refuseServedSocket(sockPath, addr);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  ::unlink(sockPath.c_str());  // a stale socket of an earlier run
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    auto err = sysError("bind/listen " + sockPath);
    ::close(fd);
    throw err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    auto err = sysError("eventfd");
    ::close(fd);
    ::unlink(sockPath.c_str());
    throw err;
  }
  // Set before the thread starts, because acceptLoop() reads both. From here on, failures are
  // undone by unpublish() instead of by hand.
  listenFd_ = fd;
  wakeFd_ = wake;
  acceptThread_ = std::thread([this] { acceptLoop(); });

  // The description appears only once the socket listens, and appears whole.
  const std::string tmp = dir_ + "/." + id_ + ".tmp~";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [key, value] : description_) {
      std::string line = value;
      for (char& ch : line)
        if (ch == '\n' || ch == '\r') ch = ' ';  // one line a key
      out << key << '=' << line << '\n';
    }
    out << "socket=" << id_ << plat::devfolder::kSocketSuffix << '\n';
    // Buffered data may fail only when written out, so the flush has to precede the check.
    out.flush();
    if (!out) {
      unpublish();
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
  }
  // The temporary file is in the same folder, so the rename stays on one file system and replaces
  // an older description in one step.
  if (::rename(tmp.c_str(), descriptionPath().c_str()) != 0) {
    auto err = sysError("rename " + tmp);
    ::unlink(tmp.c_str());
    unpublish();
    throw err;
  }
}

void Device::unpublish() {
  if (listenFd_ < 0) return;
  ::unlink(descriptionPath().c_str());  // removal is announced first
  // Nobody reads this count back: the eventfd stays readable until it is closed, and the next
  // publish() makes a new one.
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
  (void)ignored;
  // Joined before the descriptors are closed, as the loop polls them, and before served_ is
  // emptied, so that no client can be added afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = -1;
  wakeFd_ = -1;

  std::vector<std::unique_ptr<Served>> all;
  {
    std::lock_guard<std::mutex> guard(servedLock_);
    all.swap(served_);
  }
  // All are shut down before the first join, so the threads wind down side by side. Each join
  // waits for a running handler, which is why a handler calling this would wait for itself.
  for (auto& s : all) s->connection->shutdown();
  for (auto& s : all)
    if (s->thread.joinable()) s->thread.join();
  ::unlink(socketPath().c_str());
}

void Device::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so that waiting clients cannot delay the stop.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little rather than spin on the pending connection.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    int pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
    // Called before the lock is taken, since it locks the same non-recursive mutex.
    reapFinished();
    std::lock_guard<std::mutex> guard(servedLock_);
    auto served = std::make_unique<Served>();
    served->connection = std::make_shared<Connection>(nextConnection_++, fd, pid);
    // The entry lives on the heap, so this pointer stays good when served_ grows or the unique_ptr
    // moves.
    Served* raw = served.get();
    served->thread = std::thread([this, raw] { serve(raw); });
    served_.push_back(std::move(served));
  }
}

void Device::reapFinished() {
  std::vector<std::unique_ptr<Served>> finished;
  {
    std::lock_guard<std::mutex> guard(servedLock_);
    for (auto it = served_.begin(); it != served_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = served_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; destroying the entries afterwards also closes their descriptors.
  for (auto& s : finished) s->thread.join();
}

void Device::serve(Served* served) {
  Connection& conn = *served->connection;
  // recv cuts a packet longer than this buffer and drops the rest.
  Bytes buffer(plat::devfolder::kMaxPacket);
  for (;;) {
    ssize_t n = ::recv(conn.fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, which shutdown() also brings about; an empty packet reads the
    // same.
    if (n <= 0) break;
    Bytes packet(buffer.begin(), buffer.begin() + n);
    try {
      onPacket_(conn, packet);
    } catch (const std::exception&) {
      break;  // a device that cannot answer drops the handle rather than the whole process
    }
  }
  if (onClose_) onClose_(conn);
  // Must stay the last use of served: once it is set, reapFinished() may take the entry, join this
  // thread and free it.
  served->done = true;
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// p must have four readable bytes. The casts come before the shifts because a byte promoted to int
// could overflow when shifted by 24.
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | static_cast<uint64_t>(getU32(p + 4)) << 32;
}

}  // namespace simdev
