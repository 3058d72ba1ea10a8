#include "plat/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "plat/settings.h"

namespace plat {

const std::string& lockFolder() {
  static const std::string folder = [] {
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
      return std::string("/dev/shm");
    return std::string("/tmp");
  }();
  return folder;
}

std::string lockFilePath(const std::string& windowsName) {
  return lockFolder() + objectName(windowsName) + ".lock";
}

// ---- NamedLock

NamedLock::NamedLock(NamedLock&& o) noexcept
    : fd_(o.fd_), held_(o.held_), path_(std::move(o.path_)), access_(o.access_) {
  o.fd_ = -1;
  o.held_ = false;
}

NamedLock& NamedLock::operator=(NamedLock&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    held_ = o.held_;
    path_ = std::move(o.path_);
    access_ = o.access_;
    o.fd_ = -1;
    o.held_ = false;
  }
  return *this;
}

NamedLock::~NamedLock() { close(); }

namespace {

// Gives a new file its mode (the umask would narrow it); an existing owner-only object must be this
// user's and closed to everybody else.
bool fitAccess(int fd, bool created, Access access) {
  if (created) return ::fchmod(fd, access == Access::Owner ? 0600 : 0666) == 0;
  if (access == Access::Everyone) return true;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int openLockFile(const std::string& path, Access access) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, access == Access::Owner ? 0600 : 0666);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && !fitAccess(fd, created, access)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool NamedLock::open(const std::string& windowsName, Access access) {
  close();
  path_ = lockFilePath(windowsName);
  access_ = access;
  fd_ = openLockFile(path_, access_);
  return fd_ >= 0;
}

bool NamedLock::lockedFileIsCurrent() {
  struct stat held {
  }, named{};
  if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev)
    return true;
  ::close(fd_);
  fd_ = openLockFile(path_, access_);
  return false;
}

bool NamedLock::tryLock() {
  if (fd_ < 0) return false;
  if (held_) return true;
  for (;;) {
    int r;
    do {
      r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    if (lockedFileIsCurrent()) break;
    if (fd_ < 0) return false;
  }
  held_ = true;
  return true;
}

bool NamedLock::lockFor(int timeoutMs) {
  if (fd_ < 0) return false;
  if (held_) return true;
  if (timeoutMs < 0) {
    for (;;) {
      int r;
      do {
        r = ::flock(fd_, LOCK_EX);
      } while (r != 0 && errno == EINTR);
      if (r != 0) return false;
      if (lockedFileIsCurrent()) break;
      if (fd_ < 0) return false;
    }
    held_ = true;
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (tryLock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void NamedLock::unlock() {
  if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

void NamedLock::close() {
  unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void NamedLock::removeFile() {
  if (held_) ::unlink(path_.c_str());
}

// ---- SharedMemory

SharedMemory::SharedMemory(SharedMemory&& o) noexcept : data_(o.data_), size_(o.size_), created_(o.created_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    close();
    data_ = o.data_;
    size_ = o.size_;
    created_ = o.created_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::map(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = size;
  return true;
}

bool SharedMemory::openOrCreate(const std::string& windowsName, size_t size,
                                const std::function<void(void*)>& initialise, Access access) {
  close();
  if (size == 0) return false;
  std::string name = objectName(windowsName);
  // Creation and first initialisation happen under the name's lock, so an opener never sees a
  // half-made block.
  NamedLock guard(windowsName + ".shm-init", access);
  if (!guard.lockFor(-1)) return false;
  int fd =
      ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, access == Access::Owner ? 0600 : 0666);
  bool fresh = fd >= 0;
  if (!fresh) {
    if (errno != EEXIST) return false;
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
  }
  if (!fitAccess(fd, fresh, access)) {
    ::close(fd);
    if (fresh) ::shm_unlink(name.c_str());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Growing zero-fills; a block never shrinks under another user.
  if (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    if (fresh) ::shm_unlink(name.c_str());
    return false;
  }
  if (!map(fd, size)) {
    if (fresh) ::shm_unlink(name.c_str());
    return false;
  }
  created_ = fresh;
  if (fresh && initialise) initialise(data_);
  return true;
}

bool SharedMemory::openExisting(const std::string& windowsName, size_t size) {
  close();
  std::string name = objectName(windowsName);
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    ::close(fd);
    return false;
  }
  created_ = false;
  return map(fd, size);
}

void SharedMemory::close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool SharedMemory::remove(const std::string& windowsName) {
  bool ok = ::shm_unlink(objectName(windowsName).c_str()) == 0;
  ::unlink(lockFilePath(windowsName + ".shm-init").c_str());
  return ok;
}

std::vector<std::string> globalObjectNames() {
  const std::string path = lockFilePath("Global\\");
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string stem = path.substr(slash + 1, path.size() - slash - 1 - 5);  // without ".lock"
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() <= stem.size() + 5 || n.compare(0, stem.size(), stem) != 0 ||
        n.compare(n.size() - 5, 5, ".lock") != 0)
      continue;
    n = n.substr(stem.size(), n.size() - stem.size() - 5);
    const std::string init = ".shm-init";
    if (n.size() > init.size() && n.compare(n.size() - init.size(), init.size(), init) == 0)
      n.resize(n.size() - init.size());
    names.push_back("Global\\" + n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- memory one user writes and every user reads

bool SharedMemory::createForReaders(const std::string& windowsName, size_t size) {
  close();
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  const std::string name = objectName(windowsName);
  struct stat st {};
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    ::close(fd);
    if (!mine) {
      errno = EACCES;
      return false;
    }
    ::shm_unlink(name.c_str());
  } else if (errno != ENOENT) {
    return false;
  }
  fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The umask may have narrowed the mode; a reader needs it exactly so.
  if (::fchmod(fd, 0644) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    ::close(fd);
    ::shm_unlink(name.c_str());
    errno = error;
    return false;
  }
  if (!map(fd, size)) {  // closes fd either way
    const int error = errno;
    ::shm_unlink(name.c_str());
    errno = error;
    return false;
  }
  created_ = true;
  return true;
}

bool SharedMemory::openReadOnly(const std::string& windowsName, size_t size) {
  close();
  int fd = ::shm_open(objectName(windowsName).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size || (st.st_mode & 022) != 0) {
    ::close(fd);
    errno = EACCES;
    return false;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = size;
  created_ = false;
  return true;
}

}  // namespace plat
