#include "plat/objectlife.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "plat/ipc.h"
#include "plat/process.h"
#include "plat/settings.h"

namespace plat {
namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
constexpr const char* kShmSuffix = ".shm";
constexpr const char* const kHolderSuffixes[] = {".lock", ".mutex", kShmSuffix};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 0 when set; otherwise errno of the refusal.
int setLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Whether the file behind fd is the one at path now.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// Shared memory named by a ".shm" holder file: "/" and the holder's file name without the suffix.
std::string shmOfHolder(const std::string& holderPath) {
  if (!endsWith(holderPath, kShmSuffix)) return {};
  const size_t slash = holderPath.rfind('/');
  return holderPath.substr(slash, holderPath.size() - slash - std::string(kShmSuffix).size());
}

// The object first, then its holder file: shared memory without a holder file is never live.
void removeObjectFiles(const std::string& holderPath) {
  const std::string shm = shmOfHolder(holderPath);
  if (!shm.empty()) ::shm_unlink(shm.c_str());
  ::unlink(holderPath.c_str());
}

bool fitHolderAccess(int fd, bool created, bool ownerOnly) {
  if (created) return ::fchmod(fd, ownerOnly ? 0600 : 0666) == 0;  // the umask narrowed it
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !ownerOnly || (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0);
}

// Opens the holder file with its gate taken, retrying while a last holder removes the file under us.
// -1 on failure; *created tells whether this call made the file.
int openGated(const std::string& path, bool create, bool ownerOnly, bool* created) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  for (int round = 0; round < 10000; ++round) {
    int fd = -1;
    *created = false;
    if (create) {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, ownerOnly ? 0600 : 0666);
      *created = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
      if (fd < 0 && errno == ENOENT) continue;  // removed between the two opens
    } else {
      fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) return -1;
    if (!fitHolderAccess(fd, *created, ownerOnly)) {
      if (*created) ::unlink(path.c_str());
      ::close(fd);
      return -1;
    }
    if (setLock(fd, F_WRLCK, kGateByte, true) != 0) {
      ::close(fd);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);  // a last holder removed it meanwhile: the name is free again
    if (!create) return -1;
  }
  return -1;
}

// With the gate held: 1 when no other live handle holds the object, 0 when one does, -1 on failure.
int noOtherHolder(int fd) {
  int e = setLock(fd, F_WRLCK, kHolderByte, false);
  if (e == 0) return 1;
  return e == EAGAIN || e == EACCES ? 0 : -1;
}

// The process's live holds. A process that ends by exit() closes them, as the end of a process
// closes its handles, so that objects of static holders (never destroyed) go with their last process
// too. Whoever takes a hold out of the set leaves it: its own release, or the exit.
struct LiveHolds {
  std::mutex lock;
  std::set<ObjectHold*> holds;
};

LiveHolds& liveHolds() {
  static LiveHolds* live = new LiveHolds;  // outlives every static holder
  return *live;
}

}  // namespace

void ObjectHold::leaveAllAtExit() {
  LiveHolds& live = liveHolds();
  std::lock_guard<std::mutex> guard(live.lock);
  for (ObjectHold* h : live.holds) h->leave();
  live.holds.clear();
}

ObjectHold::ObjectHold(ObjectHold&& o) noexcept { *this = std::move(o); }

ObjectHold& ObjectHold::operator=(ObjectHold&& o) noexcept {
  if (this == &o) return *this;
  release();
  LiveHolds& live = liveHolds();
  std::lock_guard<std::mutex> guard(live.lock);
  if (live.holds.erase(&o)) live.holds.insert(this);
  fd_ = o.fd_;
  pid_ = o.pid_;
  path_ = std::move(o.path_);
  o.fd_ = -1;
  return *this;
}

bool ObjectHold::create(const std::string& holderPath, bool ownerOnly, const Setup& setup) {
  return join(holderPath, true, ownerOnly, setup);
}

bool ObjectHold::openExisting(const std::string& holderPath, const Setup& setup) {
  return join(holderPath, false, false, setup);
}

bool ObjectHold::join(const std::string& path, bool create, bool ownerOnly, const Setup& setup) {
  release();
  bool created = false;
  const int fd = openGated(path, create, ownerOnly, &created);
  if (fd < 0) return false;
  const int alone = noOtherHolder(fd);
  bool ok = alone >= 0;
  if (ok && alone && !create) {
    removeObjectFiles(path);  // abandoned: it is not there any more
    ok = false;
  }
  // Converting a granted write lock to a read lock is atomic; a read lock is never refused, since
  // write locks on that byte are only tried under the gate.
  ok = ok && setLock(fd, F_RDLCK, kHolderByte, false) == 0;
  if (ok && setup && !setup(alone == 1)) {
    if (alone == 1) removeObjectFiles(path);
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  setLock(fd, F_UNLCK, kGateByte, false);
  fd_ = fd;
  pid_ = ::getpid();
  path_ = path;
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(leaveAllAtExit); });
  LiveHolds& live = liveHolds();
  std::lock_guard<std::mutex> guard(live.lock);
  live.holds.insert(this);
  return true;
}

void ObjectHold::release() {
  {
    LiveHolds& live = liveHolds();
    std::lock_guard<std::mutex> guard(live.lock);
    if (!live.holds.erase(this)) return;  // never held, or left at exit
  }
  leave();
}

void ObjectHold::leave() {
  if (fd_ < 0) return;
  if (pid_ == ::getpid() && setLock(fd_, F_WRLCK, kGateByte, true) == 0 && noOtherHolder(fd_) == 1 &&
      stillNamed(fd_, path_))
    removeObjectFiles(path_);
  ::close(fd_);  // drops the gate and the hold at once
  fd_ = -1;
  path_.clear();
}

std::string holderFilePath(const std::string& windowsName, const char* kindSuffix) {
  return lockFolder() + objectName(windowsName) + kindSuffix;
}

bool removeIfAbandoned(const std::string& holderPath) {
  const int fd = ::open(holderPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // Shared memory whose holder file is gone has no live handle either.
    const std::string shm = shmOfHolder(holderPath);
    return shm.empty() || ::shm_unlink(shm.c_str()) == 0 || errno == ENOENT;
  }
  bool gone = false;
  if (setLock(fd, F_WRLCK, kGateByte, true) == 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      gone = true;  // its last holder removed it meanwhile
    } else if (noOtherHolder(fd) == 1 && stillNamed(fd, holderPath)) {
      removeObjectFiles(holderPath);
      gone = true;
    }
  }
  ::close(fd);
  return gone;
}

std::vector<std::string> removeAbandonedObjects(const std::string& prefix) {
  std::vector<std::string> removed;
  const std::string base = "velmorin." + prefix;
  const std::string stems[] = {base + "g.", base + "l."};
  auto ours = [&](const std::string& n) {
    for (const auto& s : stems)
      if (n.compare(0, s.size(), s) == 0) return true;
    return false;
  };
  auto list = [&](const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (ours(e->d_name)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };

  const std::string& folder = lockFolder();
  for (const auto& n : list(folder)) {
    const std::string path = folder + "/" + n;
    bool holder = false;
    for (const char* suffix : kHolderSuffixes) holder = holder || endsWith(n, suffix);
    if (holder) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && removeIfAbandoned(path)) removed.push_back(path);
      continue;
    }
    // A message socket named after its process ("..._<pid>.msg").
    const size_t underscore = n.rfind('_');
    if (endsWith(n, ".msg") && underscore != std::string::npos) {
      const std::string digits = n.substr(underscore + 1, n.size() - underscore - 5);
      if (!digits.empty() && digits.size() < 10 &&
          digits.find_first_not_of("0123456789") == std::string::npos &&
          !isProcessRunning(std::stoi(digits)) && ::unlink(path.c_str()) == 0)
        removed.push_back(path);
    }
  }
  // Shared memory (in /dev/shm whatever the lock folder) without a holder file.
  const std::string shmFolder = "/dev/shm";
  for (const auto& n : list(shmFolder)) {
    bool holder = endsWith(n, ".msg");
    for (const char* suffix : kHolderSuffixes) holder = holder || endsWith(n, suffix);
    if (holder) continue;
    struct stat st {};
    if (::stat((folder + "/" + n + kShmSuffix).c_str(), &st) == 0) continue;
    if (::shm_unlink(("/" + n).c_str()) == 0) removed.push_back(shmFolder + "/" + n);
  }
  return removed;
}

bool lockByte(int fd, off_t byte, bool wait) { return fd >= 0 && setLock(fd, F_WRLCK, byte, wait) == 0; }

void unlockByte(int fd, off_t byte) {
  if (fd >= 0) setLock(fd, F_UNLCK, byte, false);
}

}  // namespace plat
