#include "plat/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "objectlife_internal.h"
#include "plat/settings.h"

namespace plat {
namespace {

constexpr const char* kShmFolder = "/dev/shm";

// Gives the file size bytes that are really there (zero-filled where new). False, errno ENOSPC when
// the file system has no room.
bool reserve(int fd, size_t size) {
  int e;
  do {
    e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (e == EINTR);
  errno = e;
  return e == 0;
}

}  // namespace

const std::string& lockFolder() {
  static const std::string folder = [] {
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
      return std::string("/dev/shm");
    return std::string("/tmp");
  }();
  return folder;
}

std::string lockFilePath(const std::string& windowsName) { return holderFilePath(windowsName, kLockSuffix); }

// ---- NamedLock

NamedLock::NamedLock(NamedLock&& o) noexcept
    : hold_(std::move(o.hold_)), held_(o.held_), lockerPid_(o.lockerPid_) {
  o.held_ = false;
}

NamedLock& NamedLock::operator=(NamedLock&& o) noexcept {
  if (this != &o) {
    close();
    hold_ = std::move(o.hold_);
    held_ = o.held_;
    lockerPid_ = o.lockerPid_;
    o.held_ = false;
  }
  return *this;
}

NamedLock::~NamedLock() { close(); }

namespace {

// The lock itself is this byte of the holder file.
constexpr off_t kLockByte = ObjectHold::kFirstFreeByte;

}  // namespace

bool NamedLock::open(const std::string& windowsName) {
  close();
  const std::string path = lockFilePath(windowsName);
  return !path.empty() && hold_.create(path);
}

bool NamedLock::take(bool wait) {
  held_ = lockByte(hold_.fd(), kLockByte, wait);
  if (held_) lockerPid_ = ::getpid();
  return held_;
}

bool NamedLock::tryLock() { return held_ || take(false); }

bool NamedLock::lockFor(int timeoutMs) {
  if (!hold_.valid()) return false;
  if (held_) return true;
  if (timeoutMs < 0) return take(true);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const bool taken = tryLock();
    const auto now = std::chrono::steady_clock::now();
    if (taken || now >= deadline) {
      WaitBudget::charge(now - start);  // the call's one wait (plat/objectlife.h)
      if (!taken) errno = ETIMEDOUT;
      return taken;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void NamedLock::unlock() {
  // A forked child's copy names its parent's hold: the lock belongs to the shared file description,
  // and giving it back here would give back the parent's.
  if (held_ && lockerPid_ == ::getpid()) unlockByte(hold_.fd(), kLockByte);
  held_ = false;
}

void NamedLock::close() {
  unlock();
  hold_.release();
}

// ---- SharedMemory

SharedMemory::SharedMemory(SharedMemory&& o) noexcept { *this = std::move(o); }

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    close();
    data_ = o.data_;
    size_ = o.size_;
    created_ = o.created_;
    hold_ = std::move(o.hold_);
    madePath_ = std::move(o.madePath_);
    madeDevice_ = o.madeDevice_;
    madeInode_ = o.madeInode_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.madePath_.clear();
  }
  return *this;
}

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::map(int fd, size_t size, int protection) {
  void* p = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = size;
  return true;
}

bool SharedMemory::openOrCreate(const std::string& windowsName, size_t size,
                                const std::function<void(void*)>& initialise) {
  close();
  if (size == 0) return false;
  // The file is the memory and its own holder file. Creation and first initialisation happen under
  // the holders' gate, so an opener never sees a half-made block.
  auto setup = [&](bool fresh, int fd, off_t had) {
    // Memory whose holders died starts afresh; growing zero-fills; a block never shrinks under
    // another user. Its bytes are reserved before it is mapped: a full /dev/shm answers here, not
    // with SIGBUS at a write through the mapping.
    if (fresh && had > 0 && ::ftruncate(fd, 0) != 0) return false;
    if ((fresh || static_cast<size_t>(had) < size) && !reserve(fd, size)) return false;
    if (!map(fd, size, PROT_READ | PROT_WRITE)) return false;
    created_ = fresh;
    if (fresh && initialise) initialise(data_);
    return true;
  };
  const std::string path = sharedMemoryPath(windowsName);
  if (!path.empty() && hold_.create(path, setup)) return true;
  const int error = errno;
  close();
  errno = error;
  return false;
}

bool SharedMemory::openExisting(const std::string& windowsName, size_t size) {
  close();
  const std::string path = existingOwnPath(kShmFolder, windowsName, kMemorySuffix);
  auto setup = [&](bool, int fd, off_t had) {
    if (static_cast<size_t>(had) < size) return false;
    created_ = false;
    return map(fd, size, PROT_READ | PROT_WRITE);
  };
  if (!path.empty() && hold_.openExisting(path, setup)) return true;
  close();
  return false;
}

void SharedMemory::close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  hold_.release();
  if (!madePath_.empty()) {
    // Memory made for readers goes with its maker, unless the name leads elsewhere by now.
    struct stat st {};
    if (::lstat(madePath_.c_str(), &st) == 0 && st.st_dev == madeDevice_ && st.st_ino == madeInode_)
      ::unlink(madePath_.c_str());
    madePath_.clear();
  }
}

bool SharedMemory::remove(const std::string& windowsName) {
  return removeIfAbandoned(existingOwnPath(kShmFolder, windowsName, kMemorySuffix));
}

namespace {

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A name as objectName() wrote it, its escapes undone.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> globalObjectNames() {
  const std::string stem = objectName("Global\\").substr(1);
  std::vector<std::string> names;
  std::vector<std::string> folders = ownObjectFolders(ipcPrefix());
  folders.push_back(kShmFolder);
  for (const std::string& folder : folders) {
    const bool shared = folder == kShmFolder;
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, stem.size(), stem) != 0 || n.size() == stem.size()) continue;
      n = n.substr(stem.size());
      if (!shared) {
        // In the user's folders a file's name ends in its kind's suffix: the object's name is what
        // comes before it. Message sockets are no objects of these kinds.
        if (endsWith(n, ".msg")) continue;
        for (const char* suffix : {kLockSuffix, kMutexSuffix, kMemorySuffix}) {
          if (n.size() > std::strlen(suffix) && endsWith(n, suffix)) {
            n.resize(n.size() - std::strlen(suffix));
            break;
          }
        }
      } else if (n.find("%+") != std::string::npos) {
        continue;  // memory for readers still under its side name
      }
      names.push_back("Global\\" + unescaped(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- memory one user writes and every user reads

namespace {

// A name of its own beside path, for memory made before it takes the path's name: no mapped name holds
// "%+" (objectName escapes every '%'). Random, so that nobody can put something under it beforehand;
// the caller makes it with O_EXCL and takes another on a clash.
std::string sideName(const std::string& path) {
  unsigned char random[16];
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (errno != EINTR)
      return {};
  }
  std::string name = path + "%+";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return name;
}

// Makes a new file under a side name of path (owner read-write, others read). -1 (errno) on failure.
int makeSideFile(const std::string& path, std::string& side) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    side = sideName(path);
    if (side.empty()) return -1;
    const int fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Takes away what renameat2 exchanged out of the name: whatever another user planted (root only) or
// this user's leftover. A folder with something in it stays under the side name.
void removeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    ::rmdir(path.c_str());
  else
    ::unlink(path.c_str());
}

}  // namespace

bool SharedMemory::createForReaders(const std::string& windowsName, size_t size, uid_t* replacedOwner) {
  close();
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  const std::string path = kShmFolder + objectName(windowsName);
  const uid_t me = ::geteuid();
  // Made whole under a side name, then given the name in one step: a reader never meets a half-made
  // block, and whatever another user keeps putting under the name (a file, a FIFO, a folder with
  // something in it) cannot keep root from its own.
  std::string side;
  const int fd = makeSideFile(path, side);
  if (fd < 0) return false;
  // The umask may have narrowed the mode; a reader needs it exactly so.
  struct stat made {};
  bool ok = ::fchmod(fd, 0644) == 0 && reserve(fd, size) && ::fstat(fd, &made) == 0 &&
            map(fd, size, PROT_READ | PROT_WRITE);
  int error = errno;
  ::close(fd);  // the mapping keeps the memory
  for (int attempt = 0; ok && attempt < 100; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = errno;
        ok = false;
        break;
      }
      if (::renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EEXIST) continue;  // made meanwhile: looked at again
      error = errno;
      ok = false;
      break;
    }
    // A leftover of this user goes; one of another user only when root makes the memory.
    if (st.st_uid != me && me != 0) {
      error = EACCES;
      ok = false;
      break;
    }
    if (::renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      removeEntry(side);  // what was under the name
      if (st.st_uid != me && replacedOwner) *replacedOwner = st.st_uid;
      break;
    }
    if (errno == ENOENT) continue;  // taken away meanwhile
    error = errno;
    ok = false;
    break;
  }
  struct stat named {};
  if (ok &&
      (::lstat(path.c_str(), &named) != 0 || named.st_dev != made.st_dev || named.st_ino != made.st_ino)) {
    error = EEXIST;
    ok = false;
  }
  if (!ok) {
    // Still under the side name unless another step moved it.
    struct stat left {};
    if (::lstat(side.c_str(), &left) == 0 && left.st_dev == made.st_dev && left.st_ino == made.st_ino)
      ::unlink(side.c_str());
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    errno = error;
    return false;
  }
  madePath_ = path;
  madeDevice_ = made.st_dev;
  madeInode_ = made.st_ino;
  created_ = true;
  return true;
}

bool SharedMemory::openReadOnly(const std::string& windowsName, size_t size) {
  close();
  const std::string path = kShmFolder + objectName(windowsName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Trusted only as root or this user made it, with nobody else able to write it or to have given it
  // this name by a second link.
  struct stat st {};
  const uid_t me = ::geteuid();
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       (st.st_uid == 0 || st.st_uid == me) && (st.st_mode & 022) == 0 &&
                       static_cast<size_t>(st.st_size) >= size;
  const bool ok = trusted && map(fd, size, PROT_READ);
  const int error = trusted ? errno : EACCES;
  ::close(fd);
  errno = error;
  created_ = false;
  return ok;
}

}  // namespace plat
