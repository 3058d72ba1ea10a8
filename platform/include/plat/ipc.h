// Cross-process locks and named shared memory, with the life of named kernel objects
// (plat/objectlife.h): the last handle to close removes the object, and one whose holders all died
// is made anew by the next opener.
//
// A lock is a byte lock (open-file-description lock) in its holder file, plat::objectName(name)
// with the suffix ".lock" in /dev/shm (or /tmp when /dev/shm is missing). The kernel drops a lock
// when its holder dies, so a crashed process never leaves one held. Each NamedLock opens its own
// file description: two objects of the same name exclude each other also inside one process, while
// one object is not recursive.
// Shared memory is the file of plat::objectName(name) in /dev/shm (as shm_open names it), its own
// holder file; new memory is zero-filled.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "plat/objectlife.h"

namespace plat {

// Folder of the lock files: /dev/shm, or /tmp when /dev/shm is missing.
const std::string& lockFolder();
// Full path of the holder file that a lock of this Windows-style name uses.
std::string lockFilePath(const std::string& windowsName);

// Who may use a named object. Everyone: created world read-write. Owner: created for this user only,
// and an existing object of that name is used only when this user owns it and nobody else may open it.
enum class Access { Everyone, Owner };

class NamedLock {
 public:
  NamedLock() = default;
  // Opens (creating when missing, world read-write) the lock of that name.
  explicit NamedLock(const std::string& windowsName, Access access = Access::Everyone) {
    open(windowsName, access);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  NamedLock(NamedLock&& o) noexcept;
  NamedLock& operator=(NamedLock&& o) noexcept;
  ~NamedLock();

  bool open(const std::string& windowsName, Access access = Access::Everyone);
  bool valid() const { return hold_.valid(); }
  bool held() const { return held_; }

  bool tryLock();
  // Waits at most timeoutMs (polling); a negative time-out waits for ever.
  bool lockFor(int timeoutMs);
  void lock() { lockFor(-1); }
  void unlock();
  // Gives the lock up and closes the handle; the last handle of the name removes its file.
  void close();

 private:
  ObjectHold hold_;
  bool held_ = false;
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
  // Unmaps; the memory lives on while other handles hold it, and goes with the last.
  void close();

  // Removes memory of that name that no live handle holds (its holders died); true when none is
  // left. Tests clean up with it.
  static bool remove(const std::string& windowsName);

 private:
  bool map(int fd, size_t size);
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  ObjectHold hold_;
};

// Windows-style names ("Global\\X") of the global locks, mutexes and shared memory of this IPC
// prefix that exist now (found through their holder files).
std::vector<std::string> globalObjectNames();

}  // namespace plat
