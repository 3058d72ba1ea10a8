/*
 * Carries small messages between the processes of one user as datagrams over Unix sockets in a
 * common folder. A receiver binds a socket named after its process id, and a broadcast finds the
 * receivers by reading the folder and matching names, so the folder is the only register of who
 * listens. Names left by dead processes are removed both when a receiver opens and when a
 * broadcast is refused. next() yields messages only after a successful open(), and close() takes
 * the name away again. Tray events do not use the sockets but go through reportEvent.
 */
#include "plat/notify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plat/eventlog.h"
#include "plat/ipc.h"
#include "plat/process.h"

namespace plat {
namespace {

// Message 4 bytes, wParam 8 and lParam 8, without padding.
constexpr size_t kDatagramSize = 20;
// broadcastMessage counts on a length of 4, and removeAbandonedObjects looks for the same ending.
constexpr const char* kSuffix = ".msg";

// Folder and file-name stem shared by every receiver of this user and prefix; false when the user's
// folder cannot be had.
bool socketStem(std::string& folder, std::string& stem) {
  std::string lock = lockFilePath("Global\\TovelinWindowMsg_");
  if (lock.empty()) return false;
  // What is left is a stem to which a process id and the suffix can be added.
  lock.resize(lock.size() - 5);  // ".lock"
  size_t slash = lock.rfind('/');
  folder = lock.substr(0, slash);
  stem = lock.substr(slash + 1);
  return true;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Lowest byte first whatever the machine's order: 0x0102 in 4 bytes becomes 02 01 00 00, and getLe
// reads it back from the top byte down.
void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Returns how many sockets took the message, this process's own included; 0 also stands for a
// failure to start.
int broadcastMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  uint8_t packet[kDatagramSize];
  putLe(packet, message, 4);
  putLe(packet + 4, wParam, 8);
  putLe(packet + 12, lParam, 8);
  std::string folder, stem;
  if (!socketStem(folder, stem)) return 0;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int reached = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, stem.size(), stem) != 0 || name.size() < stem.size() + 4 ||
          name.compare(name.size() - 4, 4, kSuffix) != 0)
        continue;
      std::string path = folder + "/" + name;
      sockaddr_un addr;
      if (!fillAddress(path, addr)) continue;
      // A receiver whose queue is full misses the message instead of holding up the others.
      if (::sendto(fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                   sizeof addr) == static_cast<ssize_t>(sizeof packet)) {
        ++reached;
      } else if (errno == ECONNREFUSED) {
        ::unlink(path.c_str());  // its process is gone
      }
    }
    ::closedir(d);
  }
  ::close(fd);
  return reached;
}

MessageReceiver::~MessageReceiver() { close(); }

namespace {

// Removes the sockets of receivers whose process ended without closing them (a crash, kill -9).
void removeStaleReceivers(const std::string& folder, const std::string& stem) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const size_t suffix = std::strlen(kSuffix);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= stem.size() + suffix || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0)
      continue;
    std::string digits = name.substr(stem.size(), name.size() - stem.size() - suffix);
    // Nine digits at most keep std::stoi within int.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    int pid = std::stoi(digits);
    if (pid != currentProcessId() && !isProcessRunning(pid)) ::unlink((folder + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace

bool MessageReceiver::open() {
  close();
  std::string folder, stem;
  if (!socketStem(folder, stem)) return false;
  removeStaleReceivers(folder, stem);
  // The id in the name is what lets removeStaleReceivers tell a live socket from a leftover.
  path_ = folder + "/" + stem + std::to_string(currentProcessId()) + kSuffix;
  sockaddr_un addr;
  if (!fillAddress(path_, addr)) return false;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  ::unlink(path_.c_str());
  // bind() refuses an existing name, even one left by a dead process with the same id, hence the
  // unlink first.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::optional<WindowMessage> MessageReceiver::next(int timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout waits without limit and 0 only looks. A time-out and an interrupting signal
  // both give an empty result.
  if (::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs) <= 0) return std::nullopt;
  // The spare byte exposes longer datagrams: they read as 21 bytes and are refused, where a
  // 20-byte buffer would cut them to a valid size.
  uint8_t packet[kDatagramSize + 1];
  ssize_t n = ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kDatagramSize)) return std::nullopt;  // not one of ours
  WindowMessage m;
  m.message = static_cast<uint32_t>(getLe(packet, 4));
  m.wParam = getLe(packet + 4, 8);
  m.lParam = getLe(packet + 12, 8);
  return m;
}

void MessageReceiver::close() {
  // Also keeps a receiver that never got its socket from unlinking the path.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

bool trayIcon(TrayEvent op, const std::string& text) {
  // The size includes the terminating zero: "abc" goes as 4 bytes.
  return reportEvent(kTraySource, kEventInformation, 0, op, text.c_str(), text.size() + 1);
}

}  // namespace plat
