// The life of a named object (lock, mutex, shared memory), as named kernel objects have it: the
// object exists while a handle holds it, the last handle to close removes it, and an object whose
// holders all died (a crash, kill -9) is abandoned: the next opener finds it so and makes it anew.
//
// Each object has a holder file: for a lock or mutex one in lockFolder() (plat/ipc.h), named from
// plat::objectName() and the suffix of its kind (".lock", ".mutex"); shared memory is its own
// holder file in /dev/shm. Every handle keeps an open file description of it with a read lock on
// byte 1 (open-file-description locks: the kernel drops them with the last descriptor, and so when
// the holder dies). Closing, and opening what must be made or checked, hold a write lock on byte 0,
// the gate, meanwhile: whether a write lock on byte 1 is granted ("no other holder") and what follows
// from it (a fresh start, the removal) are then one step for every other opener and closer. A lock
// or mutex, with nothing to make, is joined by the read lock alone; a refused one means a closer is
// removing the file, and the gated way waits for that. A waiter for a file that a last holder
// removed notices it (no links left) and opens the name again. Bytes from 2 on are the kinds' own
// (the lock of a NamedLock or NamedMutex).
//
// A forked child shares its parent's file descriptions, so it does not hold on its own: releasing
// an inherited hold only closes the descriptor. A process that ends through exit() (or unloads the
// library that holds this code) leaves every hold it still has, as the end of a process closes its
// handles; one that is killed leaves them abandoned.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "plat/settings.h"

namespace plat {

class ObjectHold {
 public:
  // Runs with the gate held, on the holder file (fd, of that size). fresh: no live handle held the
  // object before this one (it is new, or its holders died), so the caller makes it anew. Returning
  // false gives the hold up again.
  using Setup = std::function<bool(bool fresh, int fd, off_t size)>;

  ObjectHold() = default;
  ~ObjectHold() { release(); }
  ObjectHold(ObjectHold&& o) noexcept;
  ObjectHold& operator=(ObjectHold&& o) noexcept;
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;

  // Joins the holders, creating the holder file when missing (mode 0666, or 0600 when ownerOnly;
  // an existing owner-only file must be this user's and closed to others).
  bool create(const std::string& holderPath, bool ownerOnly, const Setup& setup = {});
  // Joins the holders of an object that lives; an abandoned one is removed and not opened.
  bool openExisting(const std::string& holderPath, const Setup& setup = {});
  // Leaves the holders; the last one removes the holder file, and so the object.
  void release();

  bool valid() const { return fd_ >= 0; }
  // The holder file's descriptor, for the kinds' own locks from byte kFirstFreeByte on.
  int fd() const { return fd_; }
  static constexpr off_t kFirstFreeByte = 2;

 private:
  bool join(const std::string& path, bool create, bool ownerOnly, const Setup& setup);
  void keep(int fd, const std::string& path);
  void leave();
  // In the process's list of live holds (under its lock).
  void track();
  bool untrack();
  static void leaveAllAtExit();
  int fd_ = -1;
  pid_t pid_ = 0;
  std::string path_;
  ObjectHold* prev_ = nullptr;
  ObjectHold* next_ = nullptr;
  bool linked_ = false;
};

// Holder file of a lock or mutex (kindSuffix ".lock", ".mutex") under the current IPC prefix.
std::string holderFilePath(const std::string& windowsName, const char* kindSuffix);
// File of named shared memory under the current IPC prefix (its own holder file).
std::string sharedMemoryPath(const std::string& windowsName);

// Removes an object of that holder file when no live handle holds it; true when nothing of it is
// left afterwards.
bool removeIfAbandoned(const std::string& holderPath);

// Removes what processes of an IPC prefix (by default the current one) left behind when they died:
// objects that no live handle holds and message sockets of ended processes. Returns the paths
// removed.
std::vector<std::string> removeAbandonedObjects(const std::string& prefix = ipcPrefix());

// Takes (wait: waiting for it) or gives back an exclusive open-file-description lock on one byte
// of fd. False when not taken.
bool lockByte(int fd, off_t byte, bool wait);
void unlockByte(int fd, off_t byte);

}  // namespace plat
