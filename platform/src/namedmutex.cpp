#include "plat/namedmutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "plat/ipc.h"
#include "plat/settings.h"

namespace plat {

using Clock = std::chrono::steady_clock;

struct NamedMutex::Entry {
  std::string file;  // lock file, opened again by a forked child
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;  // thread that owns or is acquiring the mutex
  int depth = 0;          // recursion levels of the owner
  int fd = -1;
  pid_t pid = 0;  // process that opened fd
  ~Entry() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr const char* kFolderName = "velmorin-mutex";

std::string hexSha1(const std::string& text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Opens (creating with mode 1777 when missing) the folder `name` inside parentFd, never through a link.
// A folder that others may write to must be sticky, so that nobody removes another user's files.
int openFolderAt(int parentFd, const std::string& name) {
  bool made = ::mkdirat(parentFd, name.c_str(), 01777) == 0;
  if (!made && errno != EEXIST) return -1;
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (made && ::fchmod(fd, 01777) != 0) {  // the umask narrowed it
    ::close(fd);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Descriptor of the folder that holds the lock files of the current prefix; -1 on failure.
int openPrefixFolder() {
  int root = ::open(lockFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  int base = openFolderAt(root, kFolderName);
  ::close(root);
  std::string prefix = ipcPrefix();
  if (base < 0 || prefix.empty()) return base;
  int sub = openFolderAt(base, hexSha1(prefix));
  ::close(base);
  return sub;
}

int openLockFile(const std::string& hexName) {
  int dir = openPrefixFolder();
  if (dir < 0) return -1;
  int fd = ::openat(dir, hexName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Every process of every user may take the mutex; the umask would narrow the mode.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
  return fd;
}

struct Table {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<NamedMutex::Entry>> entries;  // by lock file
};

Table& table() {
  static Table* t = new Table;  // outlives every static NamedMutex
  return *t;
}

// A forked child shares the parent's open file, and so its flock: it takes a file of its own.
void renewAfterFork(NamedMutex::Entry& e) {
  if (e.pid == ::getpid()) return;
  if (e.fd >= 0) ::close(e.fd);
  auto slash = e.file.rfind('/');
  e.fd = openLockFile(e.file.substr(slash + 1));
  e.pid = ::getpid();
  e.owner = std::thread::id();
  e.depth = 0;
}

// 0 taken, 1 time-out, 2 failure.
int flockUntil(int fd, bool limited, Clock::time_point deadline) {
  if (fd < 0) return 2;
  if (!limited) {
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : 2;
  }
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return 2;
    auto now = Clock::now();
    if (now >= deadline) return 1;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string NamedMutex::filePath(const std::string& windowsName) {
  std::string folder = lockFolder() + "/" + kFolderName;
  std::string prefix = ipcPrefix();
  if (!prefix.empty()) folder += "/" + hexSha1(prefix);
  return folder + "/" + hexSha1(windowsName);
}

void NamedMutex::removePrefixFolder() {
  std::string prefix = ipcPrefix();
  if (prefix.empty()) return;
  std::string folder = lockFolder() + "/" + kFolderName + "/" + hexSha1(prefix);
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") ::unlinkat(::dirfd(d), n.c_str(), 0);
    }
    ::closedir(d);
  }
  ::rmdir(folder.c_str());
}

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::open(const std::string& windowsName) {
  close();
  std::string file = filePath(windowsName);
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.entries.begin(); it != t.entries.end();)
    it = it->second.expired() ? t.entries.erase(it) : ++it;
  std::shared_ptr<Entry> e = t.entries[file].lock();
  if (!e) {
    e = std::make_shared<Entry>();
    e->file = file;
    e->fd = openLockFile(file.substr(file.rfind('/') + 1));
    e->pid = ::getpid();
    if (e->fd < 0) {
      t.entries.erase(file);
      return false;
    }
    t.entries[file] = e;
  }
  entry_ = std::move(e);
  name_ = windowsName;
  held_ = 0;
  return true;
}

NamedMutex::Wait NamedMutex::lock(int timeoutMs) {
  if (!entry_) return Wait::Failed;
  Entry& e = *entry_;
  const auto self = std::this_thread::get_id();
  const bool limited = timeoutMs >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  std::unique_lock<std::mutex> lk(e.m);
  renewAfterFork(e);
  if (e.owner == self) {
    ++e.depth;
    ++held_;
    return Wait::Acquired;
  }
  auto free = [&] { return e.owner == std::thread::id(); };
  if (!limited)
    e.cv.wait(lk, free);
  else if (!e.cv.wait_until(lk, deadline, free))
    return Wait::Timeout;
  // Claimed inside the process; the file lock is waited for without holding the entry.
  e.owner = self;
  e.depth = 0;
  const int fd = e.fd;
  lk.unlock();
  int r = flockUntil(fd, limited, deadline);
  lk.lock();
  if (r != 0) {
    e.owner = std::thread::id();
    e.cv.notify_one();
    return r == 1 ? Wait::Timeout : Wait::Failed;
  }
  e.depth = 1;
  ++held_;
  return Wait::Acquired;
}

bool NamedMutex::unlock() {
  if (!entry_) return false;
  Entry& e = *entry_;
  std::lock_guard<std::mutex> lk(e.m);
  if (e.owner != std::this_thread::get_id() || e.depth == 0) return false;
  if (held_ > 0) --held_;
  if (--e.depth == 0) {
    ::flock(e.fd, LOCK_UN);
    e.owner = std::thread::id();
    e.cv.notify_one();
  }
  return true;
}

void NamedMutex::close() {
  if (!entry_) return;
  {
    Entry& e = *entry_;
    std::lock_guard<std::mutex> lk(e.m);
    for (; held_ > 0 && e.depth > 0; --held_) {
      if (--e.depth == 0) {
        ::flock(e.fd, LOCK_UN);
        e.owner = std::thread::id();
        e.cv.notify_one();
      }
    }
    held_ = 0;
  }
  entry_.reset();
  name_.clear();
}

}  // namespace plat
