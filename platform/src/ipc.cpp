#include "plat/ipc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

NamedLock::NamedLock(NamedLock&& o) noexcept : fd_(o.fd_), held_(o.held_) {
  o.fd_ = -1;
  o.held_ = false;
}

NamedLock& NamedLock::operator=(NamedLock&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    held_ = o.held_;
    o.fd_ = -1;
    o.held_ = false;
  }
  return *this;
}

NamedLock::~NamedLock() { close(); }

bool NamedLock::open(const std::string& windowsName) {
  close();
  std::string path = lockFilePath(windowsName);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  // Every process of every user may take the lock (the umask would narrow the mode).
  ::fchmod(fd_, 0666);
  return true;
}

bool NamedLock::tryLock() {
  if (fd_ < 0) return false;
  if (held_) return true;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  held_ = (r == 0);
  return held_;
}

bool NamedLock::lockFor(int timeoutMs) {
  if (fd_ < 0) return false;
  if (held_) return true;
  if (timeoutMs < 0) {
    int r;
    do {
      r = ::flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    held_ = (r == 0);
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
  if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

void NamedLock::close() {
  unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
                                const std::function<void(void*)>& initialise) {
  close();
  if (size == 0) return false;
  std::string name = objectName(windowsName);
  // Creation and first initialisation happen under the name's lock, so an opener never sees a
  // half-made block.
  NamedLock guard(windowsName + ".shm-init");
  if (!guard.lockFor(-1)) return false;
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool fresh = fd >= 0;
  if (!fresh) {
    if (errno != EEXIST) return false;
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return false;
  } else {
    ::fchmod(fd, 0666);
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

}  // namespace plat
