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

// Gives a new file its mode (the umask would narrow it); an existing owner-only object must be this
// user's and closed to everybody else.
bool fitAccess(int fd, bool created, Access access) {
  if (created) return ::fchmod(fd, access == Access::Owner ? 0600 : 0666) == 0;
  if (access == Access::Everyone) return true;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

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
  // Creation and first initialisation happen under the holders' gate, so an opener never sees a
  // half-made block.
  auto setup = [&](bool fresh) {
    if (fresh) ::shm_unlink(name.c_str());  // memory whose holders died starts afresh
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                        access == Access::Owner ? 0600 : 0666);
    bool made = fd >= 0;
    if (!made) {
      if (errno != EEXIST) return false;
      fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) return false;
    }
    if (!fitAccess(fd, made, access)) {
      ::close(fd);
      if (made) ::shm_unlink(name.c_str());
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
      if (made) ::shm_unlink(name.c_str());
      return false;
    }
    if (!map(fd, size)) {
      if (made) ::shm_unlink(name.c_str());
      return false;
    }
    created_ = made;
    if (made && initialise) initialise(data_);
    return true;
  };
  if (hold_.create(holderFilePath(windowsName, ".shm"), access == Access::Owner, setup)) return true;
  close();
  return false;
}

bool SharedMemory::openExisting(const std::string& windowsName, size_t size) {
  close();
  std::string name = objectName(windowsName);
  auto setup = [&](bool) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
      ::close(fd);
      return false;
    }
    created_ = false;
    return map(fd, size);
  };
  if (hold_.openExisting(holderFilePath(windowsName, ".shm"), setup)) return true;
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
  return removeIfAbandoned(holderFilePath(windowsName, ".shm"));
}

std::vector<std::string> globalObjectNames() {
  const std::string path = holderFilePath("Global\\", "");
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string stem = path.substr(slash + 1);
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, stem.size(), stem) != 0) continue;
    for (const std::string suffix : {".lock", ".mutex", ".shm"}) {
      if (n.size() > stem.size() + suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back("Global\\" + n.substr(stem.size(), n.size() - stem.size() - suffix.size()));
        break;
      }
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace plat
