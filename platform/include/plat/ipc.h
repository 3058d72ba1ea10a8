// Cross-process locks and named shared memory.
//
// Locks are file locks (flock) on files named from plat::objectName(name) with the suffix ".lock",
// in /dev/shm (or /tmp when /dev/shm is missing). The kernel drops a lock when its holder dies, so a
// crashed process never leaves one held. Each NamedLock opens its own file description: two objects
// of the same name exclude each other also inside one process, while one object is not recursive.
// Shared memory is shm_open under plat::objectName(name); new memory is zero-filled.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Folder of the lock files: /dev/shm, or /tmp when /dev/shm is missing.
const std::string& lockFolder();
// Full path of the lock file that a lock of this Windows-style name uses.
std::string lockFilePath(const std::string& windowsName);

// Who may use a named object. Everyone: created world read-write. Owner: created for this user only,
// and an existing object of that name is used only when this user owns it and nobody else may open it.
enum class Access { Everyone, Owner };

class NamedLock {
 public:
  NamedLock() = default;
  // Opens (creating when missing, world read-write) the lock file of that name.
  explicit NamedLock(const std::string& windowsName, Access access = Access::Everyone) {
    open(windowsName, access);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  NamedLock(NamedLock&& o) noexcept;
  NamedLock& operator=(NamedLock&& o) noexcept;
  ~NamedLock();

  bool open(const std::string& windowsName, Access access = Access::Everyone);
  bool valid() const { return fd_ >= 0; }
  bool held() const { return held_; }

  bool tryLock();
  // Waits at most timeoutMs (polling); a negative time-out waits for ever.
  bool lockFor(int timeoutMs);
  void lock() { lockFor(-1); }
  void unlock();
  void close();
  // Removes the lock file while this object holds the lock. A waiter that then gets the lock of the
  // removed file notices it and waits on the file of that name again, so the name still excludes.
  void removeFile();

 private:
  // After taking the lock: true when the file still has its name; otherwise reopens the name.
  bool lockedFileIsCurrent();
  int fd_ = -1;
  bool held_ = false;
  std::string path_;
  Access access_ = Access::Everyone;
};

// RAII holder for a NamedLock that is already held.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(NamedLock& l) : l_(l) { l_.lock(); }
  ~NamedLockGuard() { l_.unlock(); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  NamedLock& l_;
};

class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  SharedMemory(SharedMemory&& o) noexcept;
  SharedMemory& operator=(SharedMemory&& o) noexcept;
  ~SharedMemory();

  // Opens the named memory, creating it zero-filled when missing. When this call created it,
  // `initialise` runs on the mapping before any other opener can see it (both sides serialise on
  // a lock of the same name), so creators can put non-zero start values in place.
  bool openOrCreate(const std::string& windowsName, size_t size,
                    const std::function<void(void*)>& initialise = {}, Access access = Access::Everyone);
  // Opens existing memory only.
  bool openExisting(const std::string& windowsName, size_t size);

  // Memory one user writes and every user reads. createForReaders makes it afresh, zero-filled, owner
  // read-write and others read-only; a leftover of this user is removed first, one of another user is
  // left alone and refused (errno EACCES), as is a name taken in between (EEXIST). openReadOnly maps it
  // read-only, and refuses memory that anyone but its owner may write (EACCES).
  bool createForReaders(const std::string& windowsName, size_t size);
  bool openReadOnly(const std::string& windowsName, size_t size);

  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool created() const { return created_; }
  bool valid() const { return data_ != nullptr; }
  // Unmaps; the memory lives on while others map it or until remove().
  void close();

  // Removes the name (tests clean up with it); mappings stay valid.
  static bool remove(const std::string& windowsName);

 private:
  bool map(int fd, size_t size);
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
};

// Windows-style names ("Global\\X") of the global locks and shared memory of this IPC prefix that
// exist now (found through their lock files).
std::vector<std::string> globalObjectNames();

}  // namespace plat
