#include "plat/objectlife.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "plat/ipc.h"
#include "plat/process.h"
#include "plat/settings.h"

namespace plat {
namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
constexpr const char* kShmFolder = "/dev/shm";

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

// Whether the file behind fd still has its name: a removed one has no links left, and a file of
// ours is never renamed.
bool stillNamed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool fitHolderAccess(int fd, const struct stat& st, bool created, bool ownerOnly) {
  if (!S_ISREG(st.st_mode)) return false;
  const mode_t mode = ownerOnly ? 0600 : 0666;
  if (created) return (st.st_mode & 0777) == mode || ::fchmod(fd, mode) == 0;  // the umask narrowed it
  return !ownerOnly || (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0);
}

// Opens the holder file with its gate taken, retrying while a last holder removes the file under us.
// -1 on failure; *created tells whether this call made the file, *size is its size.
int openGated(const std::string& path, bool create, bool ownerOnly, bool* created, off_t* size) {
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
    struct stat st {};
    if (setLock(fd, F_WRLCK, kGateByte, true) != 0 || ::fstat(fd, &st) != 0 ||
        !fitHolderAccess(fd, st, *created, ownerOnly)) {
      ::close(fd);  // a file made here is left abandoned: another opener may have joined it meanwhile
      return -1;
    }
    *size = st.st_size;
    if (st.st_nlink > 0) return fd;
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
// too. Whoever takes a hold out of the list leaves it: its own release, or the exit. The list is
// linked through the holds and its lock needs no destructor, so that nothing of it is allocated,
// and it serves static holders destroyed after it.
std::mutex liveLock;
ObjectHold* liveHead = nullptr;
static_assert(std::is_trivially_destructible<std::mutex>::value, "the list lock outlives static holders");

}  // namespace

void ObjectHold::track() {
  next_ = liveHead;
  prev_ = nullptr;
  if (liveHead) liveHead->prev_ = this;
  liveHead = this;
  linked_ = true;
}

bool ObjectHold::untrack() {
  if (!linked_) return false;
  if (prev_)
    prev_->next_ = next_;
  else
    liveHead = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
  return true;
}

void ObjectHold::leaveAllAtExit() {
  std::lock_guard<std::mutex> guard(liveLock);
  while (ObjectHold* h = liveHead) {
    h->untrack();
    h->leave();
  }
}

ObjectHold::ObjectHold(ObjectHold&& o) noexcept { *this = std::move(o); }

ObjectHold& ObjectHold::operator=(ObjectHold&& o) noexcept {
  if (this == &o) return *this;
  release();
  std::lock_guard<std::mutex> guard(liveLock);
  if (o.untrack()) track();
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

// Joins the holders of an object with nothing to make (a lock, a mutex) without the gate: a read
// lock on the holder byte keeps every closer from removing the file, and one refused means a closer
// is removing it (or an opener is making it): the gated way then waits for it. -1 when refused.
int joinUngated(const std::string& path, bool ownerOnly) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, ownerOnly ? 0600 : 0666);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (setLock(fd, F_RDLCK, kHolderByte, false) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
      fitHolderAccess(fd, st, created, ownerOnly))
    return fd;
  ::close(fd);
  return -1;
}

bool ObjectHold::join(const std::string& path, bool create, bool ownerOnly, const Setup& setup) {
  release();
  if (create && !setup) {
    if (const int fd = joinUngated(path, ownerOnly); fd >= 0) {
      keep(fd, path);
      return true;
    }
  }
  bool created = false;
  off_t size = 0;
  const int fd = openGated(path, create, ownerOnly, &created, &size);
  if (fd < 0) return false;
  // Asked even of a file this call made: another opener may have had the gate first and made it.
  const int alone = noOtherHolder(fd);
  bool ok = alone >= 0;
  if (ok && alone && !create) {
    ::unlink(path.c_str());  // abandoned: it is not there any more
    ok = false;
  }
  // Converting a granted write lock to a read lock is atomic; a read lock is never refused, since
  // write locks on that byte are only tried under the gate.
  ok = ok && setLock(fd, F_RDLCK, kHolderByte, false) == 0;
  if (ok && setup && !setup(alone == 1, fd, size)) {
    if (alone == 1) ::unlink(path.c_str());
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  setLock(fd, F_UNLCK, kGateByte, false);
  keep(fd, path);
  return true;
}

void ObjectHold::keep(int fd, const std::string& path) {
  fd_ = fd;
  pid_ = ::getpid();
  path_ = path;
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    std::atexit(leaveAllAtExit);
    // A child forked while another thread changes the set finds it consistent and unlocked.
    pthread_atfork([] { liveLock.lock(); }, [] { liveLock.unlock(); }, [] { liveLock.unlock(); });
  });
  std::lock_guard<std::mutex> guard(liveLock);
  track();
}

void ObjectHold::release() {
  {
    std::lock_guard<std::mutex> guard(liveLock);
    if (!untrack()) return;  // never held, or left at exit
  }
  leave();
}

void ObjectHold::leave() {
  if (fd_ < 0) return;
  if (pid_ == ::getpid() && setLock(fd_, F_WRLCK, kGateByte, true) == 0 && noOtherHolder(fd_) == 1 &&
      stillNamed(fd_))
    ::unlink(path_.c_str());
  ::close(fd_);  // drops the gate and the hold at once
  fd_ = -1;
  std::string().swap(path_);  // nothing stays allocated in a hold that a library unload leaves behind
}

std::string holderFilePath(const std::string& windowsName, const char* kindSuffix) {
  return lockFolder() + objectName(windowsName) + kindSuffix;
}

std::string sharedMemoryPath(const std::string& windowsName) { return kShmFolder + objectName(windowsName); }

bool removeIfAbandoned(const std::string& holderPath) {
  const int fd = ::open(holderPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool gone = false;
  if (setLock(fd, F_WRLCK, kGateByte, true) == 0) {
    if (!stillNamed(fd)) {
      gone = true;  // its last holder removed it meanwhile
    } else if (noOtherHolder(fd) == 1) {
      gone = ::unlink(holderPath.c_str()) == 0;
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
  // Lock and mutex holder files in the lock folder; shared memory, its own holder, in /dev/shm.
  std::vector<std::string> folders = {lockFolder()};
  if (lockFolder() != kShmFolder) folders.push_back(kShmFolder);
  for (const auto& folder : folders) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (ours(e->d_name)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    for (const auto& n : names) {
      const std::string path = folder + "/" + n;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISSOCK(st.st_mode) && endsWith(n, ".msg")) {
        // A message socket named after its process ("..._<pid>.msg").
        const size_t underscore = n.rfind('_');
        const std::string digits =
            underscore == std::string::npos ? "" : n.substr(underscore + 1, n.size() - underscore - 5);
        if (!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos &&
            !isProcessRunning(std::stoi(digits)) && ::unlink(path.c_str()) == 0)
          removed.push_back(path);
      } else if (S_ISREG(st.st_mode) && removeIfAbandoned(path)) {
        removed.push_back(path);
      }
    }
  }
  return removed;
}

bool lockByte(int fd, off_t byte, bool wait) { return fd >= 0 && setLock(fd, F_WRLCK, byte, wait) == 0; }

void unlockByte(int fd, off_t byte) {
  if (fd >= 0) setLock(fd, F_UNLCK, byte, false);
}

}  // namespace plat
