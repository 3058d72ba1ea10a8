#include "plat/ipc.h"

#include <dirent.h>
#include <fcntl.h>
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

NamedLock::NamedLock(NamedLock&& o) noexcept : hold_(std::move(o.hold_)), held_(o.held_) { o.held_ = false; }

NamedLock& NamedLock::operator=(NamedLock&& o) noexcept {
  if (this != &o) {
    close();
    hold_ = std::move(o.hold_);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

NamedLock::~NamedLock() { close(); }

namespace {

// The lock itself is this byte of the holder file.
constexpr off_t kLockByte = ObjectHold::kFirstFreeByte;

}  // namespace

bool NamedLock::open(const std::string& windowsName, Access access) {
  close();
  return hold_.create(lockFilePath(windowsName), access == Access::Owner);
}

bool NamedLock::tryLock() {
  if (held_) return true;
  held_ = lockByte(hold_.fd(), kLockByte, false);
  return held_;
}

bool NamedLock::lockFor(int timeoutMs) {
  if (!hold_.valid()) return false;
  if (held_) return true;
  if (timeoutMs < 0) {
    held_ = lockByte(hold_.fd(), kLockByte, true);
    return held_;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (tryLock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void NamedLock::unlock() {
  if (held_) unlockByte(hold_.fd(), kLockByte);
  held_ = false;
}

void NamedLock::close() {
  unlock();
  hold_.release();
}

// ---- SharedMemory

SharedMemory::SharedMemory(SharedMemory&& o) noexcept
    : data_(o.data_), size_(o.size_), created_(o.created_), hold_(std::move(o.hold_)) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    close();
    data_ = o.data_;
    size_ = o.size_;
    created_ = o.created_;
    hold_ = std::move(o.hold_);
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::map(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = size;
  return true;
}

bool SharedMemory::openOrCreate(const std::string& windowsName, size_t size,
                                const std::function<void(void*)>& initialise, Access access) {
  close();
  if (size == 0) return false;
  // The file is the memory and its own holder file. Creation and first initialisation happen under
  // the holders' gate, so an opener never sees a half-made block.
  auto setup = [&](bool fresh, int fd, off_t had) {
    // Memory whose holders died starts afresh; growing zero-fills; a block never shrinks under
    // another user.
    if (fresh && had > 0 && ::ftruncate(fd, 0) != 0) return false;
    if ((fresh || static_cast<size_t>(had) < size) && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      return false;
    if (!map(fd, size)) return false;
    created_ = fresh;
    if (fresh && initialise) initialise(data_);
    return true;
  };
  if (hold_.create(sharedMemoryPath(windowsName), access == Access::Owner, setup)) return true;
  close();
  return false;
}

bool SharedMemory::openExisting(const std::string& windowsName, size_t size) {
  close();
  auto setup = [&](bool, int fd, off_t had) {
    if (static_cast<size_t>(had) < size) return false;
    created_ = false;
    return map(fd, size);
  };
  if (hold_.openExisting(sharedMemoryPath(windowsName), setup)) return true;
  close();
  return false;
}

void SharedMemory::close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  hold_.release();
}

bool SharedMemory::remove(const std::string& windowsName) {
  return removeIfAbandoned(sharedMemoryPath(windowsName));
}

std::vector<std::string> globalObjectNames() {
  const std::string stem = objectName("Global\\").substr(1);
  std::vector<std::string> names;
  std::vector<std::string> folders = {lockFolder()};
  if (lockFolder() != "/dev/shm") folders.push_back("/dev/shm");
  for (const std::string& folder : folders) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, stem.size(), stem) != 0 || n.size() == stem.size()) continue;
      n = n.substr(stem.size());
      bool lockFile = false;
      for (const std::string& suffix : {std::string(".lock"), std::string(".mutex"), std::string(".msg")}) {
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
          n.resize(n.size() - suffix.size());
          lockFile = suffix != ".msg";
          if (!lockFile) n.clear();
          break;
        }
      }
      if (!n.empty() && (lockFile || folder == "/dev/shm")) names.push_back("Global\\" + n);
    }
    ::closedir(d);
  }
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
