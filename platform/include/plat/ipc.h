// Cross-process locks and named shared memory, with the life of named kernel objects
// (plat/objectlife.h): the last handle to close removes the object, and one whose holders all died
// is made anew by the next opener.
//
// A lock is a byte lock (open-file-description lock) in its holder file, plat::objectName(name)
// with the suffix ".lock" in this user's own folder of the lock folder (plat/objectlife.h): locks are
// never shared with another user. The kernel drops a lock when its holder dies, so a crashed process
// never leaves one held. Each NamedLock opens its own file description: two objects of the same name
// exclude each other also inside one process, while one object is not recursive. A forked child
// shares that description, and so the lock: in the child, unlock(), close() and the destructor of an
// object that another process locked only forget the hold, leaving that process's lock alone.
// Shared memory is a file of plat::objectName(name) with the suffix ".mem", its own holder file, in this
// user's own folder of /dev/shm; new memory is zero-filled, its bytes reserved before it is mapped (a
// /dev/shm without room fails the open with ENOSPC; no write through the mapping meets a missing page).
// Memory that other users read is made with createForReaders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "plat/objectlife.h"

namespace plat {

// Folder of the users' lock folders: /dev/shm, or /tmp when /dev/shm is missing.
const std::string& lockFolder();
// Full path of the holder file that a lock of this Windows-style name uses (in this user's own folder;
// empty when that folder cannot be had).
std::string lockFilePath(const std::string& windowsName);

class NamedLock {
 public:
  NamedLock() = default;
  // Opens (creating when missing) the lock of that name among this user's.
  explicit NamedLock(const std::string& windowsName) { open(windowsName); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  NamedLock(NamedLock&& o) noexcept;
  NamedLock& operator=(NamedLock&& o) noexcept;
  ~NamedLock();

  bool open(const std::string& windowsName);
  bool valid() const { return hold_.valid(); }
  bool held() const { return held_; }

  bool tryLock();
  // Waits at most timeoutMs (polling); a negative time-out waits for ever.
  bool lockFor(int timeoutMs);
  bool lock() { return lockFor(-1); }
  void unlock();
  // Gives the lock up and closes the handle; the last handle of the name removes its file.
  void close();

 private:
  bool take(bool wait);
  ObjectHold hold_;
  bool held_ = false;
  pid_t lockerPid_ = 0;  // the process that took it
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
  // the holders' gate), so creators can put non-zero start values in place.
  bool openOrCreate(const std::string& windowsName, size_t size,
                    const std::function<void(void*)>& initialise = {});
  // Opens this user's existing memory of that name only.
  bool openExisting(const std::string& windowsName, size_t size);

  // Memory one user writes and every user reads, in /dev/shm under its mapped name. createForReaders
  // makes it afresh, zero-filled (its bytes reserved: ENOSPC without room), owner read-write and others
  // read-only, under a random name of its own (made with O_EXCL, another on a clash: nothing planted
  // beforehand stops it), and then gives it the name in one step, in place of a leftover of this user. What
  // another user put under the name is refused (errno EACCES) unless this process runs as root: root takes it
  // away (whatever it is, however often it is put there again) and tells its owner through replacedOwner
  // (left alone otherwise). close() removes the name again while it still leads to
  // this memory (readers' views keep working). openReadOnly maps it read-only, and trusts only memory
  // made by root or by this user that nobody else may write (EACCES otherwise).
  bool createForReaders(const std::string& windowsName, size_t size, uid_t* replacedOwner = nullptr);
  bool openReadOnly(const std::string& windowsName, size_t size);

  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool created() const { return created_; }
  bool valid() const { return data_ != nullptr; }
  // The holder file of memory that openOrCreate or openExisting opened (-1 otherwise), for the users'
  // own locks from ObjectHold::kFirstFreeByte on.
  int fd() const { return hold_.fd(); }
  // Unmaps; the memory lives on while other handles hold it, and goes with the last (memory made by
  // createForReaders: see there).
  void close();

  // Removes this user's memory of that name that no live handle holds (its holders died); true when
  // none is left. Tests clean up with it.
  static bool remove(const std::string& windowsName);

 private:
  bool map(int fd, size_t size, int protection);
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  ObjectHold hold_;
  // What createForReaders made: the name and the file it leads to, removed again by close().
  std::string madePath_;
  dev_t madeDevice_ = 0;
  ino_t madeInode_ = 0;
};

// Windows-style names ("Global\\X") of the global locks, mutexes and shared memory of this IPC
// prefix that this user's processes can meet now: those in the user's own folders and the memory in
// /dev/shm (found through their files).
std::vector<std::string> globalObjectNames();

}  // namespace plat
