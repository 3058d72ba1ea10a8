/*
 * Carries one request and one answer per connection over Unix SOCK_SEQPACKET sockets, whose files
 * lie in pipeDir() under names made from Windows-style pipe names. callNamedPipe is the client
 * side: it checks the folder, connects, checks the server's user, and only then sends and waits.
 * PipeServer accepts on a thread of its own and serves one connection at a time, so a server's
 * handler never runs twice at once. Both sides peek a message's size before reading it, because a
 * packet too long for its buffer would lose its tail.
 */
#include "plat/pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "plat/eventlog.h"
#include "plat/peeruser.h"
#include "plat/settings.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// A request that takes longer than this to arrive is dropped by the server.
constexpr int kServerReadMs = 30000;

// Never negative, as poll would take that for no time-out at all, and at most 1 << 30 so that the
// cast to int cannot overflow. A deadline 2.7 ms ahead gives 2; one already past gives 0, and poll
// then looks once without waiting.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The ending zero must fit too: with Linux's 108 bytes of sun_path, the longest path is 107
  // characters.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Size of the next message on fd, or -1 when the peer closed or failed.
ssize_t nextMessageSize(int fd) {
  ssize_t size;
  do {
    // MSG_PEEK leaves the message queued, and MSG_TRUNC returns its full length although no buffer
    // is given. A closed peer and an empty message both give 0, so callers take any size <= 0 as
    // no message.
    size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  return size;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor number twice, the second time perhaps another
  // file's.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Client and server both get the path here, so they meet at the same socket. The prefix is
// optional and matches in any case: \\.\PIPE\a\b ends in a_b, since separators would otherwise
// lead into another folder.
std::string pipeSocketPath(const std::string& pipeName) {
  std::string name = pipeName;
  static const char kPrefix[] = "\\\\.\\pipe\\";
  if (name.size() >= sizeof kPrefix - 1 && strncasecmp(name.c_str(), kPrefix, sizeof kPrefix - 1) == 0)
    name = name.substr(sizeof kPrefix - 1);
  for (char& c : name) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative, fall below 0x20 and be
    // replaced.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  return pipeDir() + "/" + ipcPrefix() + name;
}

// Only Ok comes with answered above 0.
PipeResult callNamedPipe(const std::string& pipeName, const uint8_t* request, size_t length, uint8_t* answer,
                         size_t capacity, size_t& answered, int timeoutMs) {
  answered = 0;
  // Fixed once, so that time spent on earlier steps comes off the wait for the answer: of 5000 ms
  // with 1200 gone, poll gets about 3800.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

  // Whoever may write in the folder could have put the socket there.
  struct stat folder {};
  if (::lstat(pipeDir().c_str(), &folder) != 0) return PipeResult::NoServer;
  // Since lstat does not follow links, a link in the folder's place fails S_ISDIR. Mode 0755
  // passes; 0775 is refused for its group write bit.
  if (!S_ISDIR(folder.st_mode) || (folder.st_uid != 0 && folder.st_uid != ::geteuid()) ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)))
    return PipeResult::Refused;

  sockaddr_un addr;
  if (!makeAddress(pipeSocketPath(pipeName), addr)) return PipeResult::Failed;
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return PipeResult::Failed;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // Every instance busy: wait for one, as CallNamedPipe does, within the time-out.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Other errors count as no server, such as ENOENT for a missing socket or ECONNREFUSED for one
    // left by an ended server.
    return errno == EAGAIN ? PipeResult::Timeout : PipeResult::NoServer;
  }

  ucred cred{};
  socklen_t credLength = sizeof cred;
  // Checked before the request is sent, so another user's server never sees it. The user must be
  // the folder's owner exactly: even root's server is refused in a folder of uid 1000.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 || cred.uid != folder.st_uid)
    return PipeResult::Refused;

  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, a server that has gone would raise SIGPIPE, which by default ends the
    // process.
    sent = ::send(fd.get(), request, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(length)) return PipeResult::Failed;

  pollfd p{fd.get(), POLLIN, 0};
  int r;
  do {
    // The time left is worked out anew after each signal, so interruptions do not lengthen the
    // wait.
    r = ::poll(&p, 1, remainingMs(deadline));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return PipeResult::Timeout;
  if (r < 0) return PipeResult::Failed;
  ssize_t size = nextMessageSize(fd.get());
  if (size <= 0) return PipeResult::Failed;  // the server closed without answering
  // Tested before the real read, which would cut the message: a 20-byte answer for a capacity of
  // 16 leaves the buffer untouched.
  if (static_cast<size_t>(size) > capacity) return PipeResult::TooLarge;
  ssize_t got;
  do {
    got = ::recv(fd.get(), answer, capacity, 0);
  } while (got < 0 && errno == EINTR);
  if (got != size) return PipeResult::Failed;
  answered = static_cast<size_t>(got);
  return PipeResult::Ok;
}

// What start() fills in before the thread exists and stop() takes down after it has ended, so the
// fields need no lock.
struct PipeServer::Impl {
  int listenFd = -1;
  int wakeFd = -1;
  std::string path;
  Handler handler;
  std::thread thread;
  RefusalNotes refusals;

  // Leaves fd open on every return; loop() closes it.
  void serve(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, kServerReadMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return;
    ssize_t size = nextMessageSize(fd);
    if (size <= 0) return;
    std::vector<uint8_t> request(static_cast<size_t>(size));
    ssize_t got;
    do {
      got = ::recv(fd, request.data(), request.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != size) return;
    // An empty answer reaches callNamedPipe as size 0, which it reports as Failed, just like a
    // close without an answer.
    std::vector<uint8_t> answer = handler(request);
    ssize_t n;
    do {
      n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }

  // The connection's user (SO_PEERCRED) may be served; another user's is told once a minute, and its
  // connection closed before anything is read from it.
  bool mayServePeer(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // -1 stands for a peer whose user could not be read; it is judged and noted like any other
    // uid.
    const int uid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred
                        ? static_cast<int>(cred.uid)
                        : -1;
    if (mayServe(uid)) return true;
    if (refusals.tell(uid)) {
      const int own = static_cast<int>(::geteuid()), seat = servedSeatUser();
      const std::string text =
          "A connection of " + userText(uid) + " to the pipe " + path +
          " was refused: the pipe answers only root" + (own != 0 ? " and " + userText(own) : std::string()) +
          (seat > 0 ? " and " + userText(seat) + ", the user at the seat" : std::string()) +
          " (further refusals of this user are not told for a minute)";
      reportEvent(program_invocation_short_name, kEventError, 0, 0, text.c_str(), text.size() + 1);
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    }
    return false;
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop wins over clients still queued.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mayServePeer(fd)) serve(fd);
      ::close(fd);
    }
  }
};

PipeServer::PipeServer() = default;
// Destroying a std::thread that is still joinable would terminate the process.
PipeServer::~PipeServer() { stop(); }

// Ends a server already running first, and sets impl_ only at the very end, so after any failure
// running() is false. error may be null.
bool PipeServer::start(const std::string& pipeName, Handler handler, std::string* error) {
  stop();
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  auto impl = std::make_unique<Impl>();
  impl->path = pipeSocketPath(pipeName);
  impl->handler = std::move(handler);
  const std::string folder = pipeDir();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail("the pipe folder " + folder +
                " does not exist: create it, or name an existing one in VELMORIN_PIPE_DIR");
  if (!S_ISDIR(st.st_mode))
    return fail("the pipe folder " + folder +
                " is not a folder (a link or a file): name a folder in VELMORIN_PIPE_DIR");
  // Clients believe a server only in a folder that the server's user owns and nobody else may write.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return fail("the pipe folder " + folder + " must be this user's (uid " + std::to_string(::geteuid()) +
                ") and writable by it alone, or clients refuse the pipe: chown it and chmod go-w, or name "
                "another in VELMORIN_PIPE_DIR");
  sockaddr_un addr;
  if (!makeAddress(impl->path, addr)) return fail("the pipe path " + impl->path + " is too long");
  // Only a socket is ever removed; a file of another kind stays and makes bind fail.
  if (::lstat(impl->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A server that still answers keeps its pipe; one that ended only left its socket behind.
    Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return fail("another process serves " + impl->path + " already: stop it first");
    ::unlink(impl->path.c_str());
  }
  impl->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return fail(std::string("no socket: ") + std::strerror(errno));
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, as close may change errno.
    const int e = errno;
    ::close(impl->listenFd);
    return fail("cannot listen on " + impl->path + ": " + std::strerror(e));
  }
  // Clients of every user may connect (the seat's user changes while the pipe stays): the server then
  // answers only the users it serves (mayServePeer), and the folder decides who may serve.
  ::chmod(impl->path.c_str(), 0666);
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  // Connections are refused until listen, so no client gets in before the mode is set and the wake
  // descriptor made.
  if (::listen(impl->listenFd, 64) != 0 || impl->wakeFd < 0) {
    const int e = errno;
    ::close(impl->listenFd);
    if (impl->wakeFd >= 0) ::close(impl->wakeFd);
    ::unlink(impl->path.c_str());
    return fail("cannot listen on " + impl->path + ": " + std::strerror(e));
  }
  // Moving the unique_ptr below does not move the Impl itself, so the thread's pointer holds until
  // stop() has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  impl_ = std::move(impl);
  return true;
}

// The thread must end before the descriptors close, or it could poll a number already reused. Not
// to be called from the handler, which runs on the very thread joined here. Without a running
// server it does nothing.
void PipeServer::stop() {
  if (!impl_) return;
  uint64_t one = 1;
  // The eventfd stays readable because loop() never reads it, so a stop asked for during serve()
  // is still seen afterwards.
  ssize_t ignored = ::write(impl_->wakeFd, &one, sizeof one);
  (void)ignored;
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listenFd);
  ::close(impl_->wakeFd);
  ::unlink(impl_->path.c_str());
  impl_.reset();
}

bool PipeServer::running() const { return impl_ != nullptr; }

}  // namespace plat
