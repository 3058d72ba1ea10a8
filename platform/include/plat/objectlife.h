// The life of a named object (lock, mutex, shared memory), as named kernel objects have it: the
// object exists while a handle holds it, the last handle to close removes it, and an object whose
// holders all died (a crash, kill -9) is abandoned: the next opener finds it so and makes it anew.
//
// Where objects live. Every named lock, mutex and shared memory is the effective user's own: a file in
// that user's own folder "velmorin.<prefix>u<euid>", mode 0700, owned by the effective user, its files
// 0600; no other user can open, lock, plant or remove anything in it. The folder is in the user's
// runtime folder /run/user/<euid> where the machine gives one (owned by the user, mode 0700: nobody
// else can make anything there), else in the lock folder (plat/ipc.h) and in /dev/shm (one folder when
// the lock folder is /dev/shm). In a folder others can write, another user may have put something of
// its own under that name first: the user's processes then all skip it the same way and use the next
// free name ("...u<euid>.1", ".2", ...), so a planter can neither join nor deny service, even by taking
// its entry away later (see ownObjectFolder()). The only objects other users meet are what one user
// publishes for all to read (createForReaders, plat/ipc.h), in /dev/shm itself under its mapped name,
// as shm_open names it.
//
// Each object has a holder file: for a lock or mutex one in the user's folder of the lock folder,
// named from plat::objectName() and the suffix of its kind (".lock", ".mutex"); shared memory (".mem")
// is its own holder file. Every handle keeps an open file description of it with a read lock on byte 1
// (open-file-description locks: the kernel drops them with the last descriptor, and so when the holder
// dies). Closing, and opening what must be made or checked, hold a write lock on byte 0, the gate,
// meanwhile: whether a write lock on byte 1 is granted ("no other holder") and what follows from it (a
// fresh start, the removal) are then one step for every other opener and closer. A lock or mutex, with
// nothing to make, is joined by the read lock alone; a refused one means a closer is removing the file,
// and the gated way waits for that. A waiter for a file that a last holder removed notices it (no links
// left) and opens the name again. Bytes from 2 on are the kinds' own (the lock of a NamedLock or
// NamedMutex).
//
// No wait on the gate is unbounded: a gate held longer than waitLimit() (a process of this user stopped
// while it held it) fails the open, and a close then leaves the file to the next opener.
//
// A holder file is used only in a folder of this user's alone (owned by it, closed to everyone else),
// and only when it is a regular file with one link, this user's own; files are made 0600.
//
// A forked child shares its parent's file descriptions, so it does not hold on its own: releasing
// an inherited hold only closes the descriptor. A process that ends through exit() (or unloads the
// library that holds this code) leaves every hold it still has, as the end of a process closes its
// handles; one that is killed leaves them abandoned.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  // Joins the holders, creating the holder file (0600) when missing. False (with errno) when refused
  // (see above), or when the gate stayed taken past waitLimit().
  bool create(const std::string& holderPath, const Setup& setup = {});
  // Joins the holders of an object that lives; an abandoned one (of this user) is removed and not
  // opened.
  bool openExisting(const std::string& holderPath, const Setup& setup = {});
  // Leaves the holders; the last one removes the holder file, and so the object.
  void release();

  bool valid() const { return fd_ >= 0; }
  // The holder file's descriptor, for the kinds' own locks from byte kFirstFreeByte on.
  int fd() const { return fd_; }
  static constexpr off_t kFirstFreeByte = 2;

 private:
  bool join(const std::string& path, bool create, const Setup& setup);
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

// How long an open or close waits at most for a gate another process holds (5 s by default); tests
// shorten it.
std::chrono::milliseconds waitLimit();
void setWaitLimit(std::chrono::milliseconds limit);

// One bound for a whole call: while a WaitBudget lives on a thread, the named-object waits of that
// thread (gates, the choice of the user's folder, pauses between tries) together wait no longer than
// waitLimit(), however many objects the call opens or closes and however often it tries again. A
// budget made while another lives on the thread is the outer one's (a call inside a call). Work
// outside these waits is not counted: a long exchange with a token does not use up the budget.
class WaitBudget {
 public:
  WaitBudget();
  ~WaitBudget();
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

  // What this thread's call may still wait (waitLimit() when no budget lives).
  static std::chrono::milliseconds remaining();
  // Whether the thread's budget is used up (false when none lives).
  static bool spent();
  // Counts a wait of that length against the thread's budget (nothing when none lives).
  static void charge(std::chrono::steady_clock::duration waited);
  // Sleeps for `pause`, or for what the budget has left, and counts it; false (no sleep) when the
  // budget is spent.
  static bool pause(std::chrono::milliseconds pause);
};

// This effective user's own folder for base (the lock folder or /dev/shm) and the current IPC prefix,
// made when missing: the user's ready folder (mode 0700, owned by it, marked ready) in its runtime
// folder, else the lowest-numbered of "velmorin.<prefix>u<euid>", "....1", ... in base. A name another
// user took is skipped, and one that is free is used only when none of this user's exists, so every
// process of the user comes to the same folder whatever another user plants or takes away meanwhile,
// and whatever its environment. Base is read once, however many names it holds; the whole choice
// takes at most waitLimit() (and no more than the call's WaitBudget). Empty (errno: ETIMEDOUT past it,
// ENOSPC with every name taken or no room) when none can be had. The folder is never removed by this
// code; the test suite's check removes those of its prefixes.
std::string ownObjectFolder(const std::string& base);

// Holder file of a lock or mutex (kindSuffix ".lock", ".mutex") under the current IPC prefix, in this
// user's own folder; empty when that folder cannot be had.
std::string holderFilePath(const std::string& windowsName, const char* kindSuffix);
// File of named shared memory under the current IPC prefix (its own holder file), in this user's own
// folder of /dev/shm (empty when that folder cannot be had).
std::string sharedMemoryPath(const std::string& windowsName);

// Removes an object of that holder file (a file of this user's) when no live handle holds it; true
// when nothing of it is left afterwards.
bool removeIfAbandoned(const std::string& holderPath);

// Removes what this user's processes of an IPC prefix (by default the current one) left behind when
// they died: objects that no live handle holds and message sockets of ended processes, in the user's
// own folders. Returns the paths removed.
std::vector<std::string> removeAbandonedObjects(const std::string& prefix = ipcPrefix());

// Takes (wait: waiting for it) or gives back an exclusive open-file-description lock on one byte
// of fd. False when not taken.
bool lockByte(int fd, off_t byte, bool wait);
void unlockByte(int fd, off_t byte);
// Takes a shared open-file-description lock on one byte of fd without waiting; false when not taken
// (errno tells why). unlockByte() gives it back.
bool shareByte(int fd, off_t byte);
// Whether another open file description holds a lock on that byte (any lock: an exclusive one of this
// description would not be granted). False also when it cannot be told.
bool othersHoldByte(int fd, off_t byte);

}  // namespace plat
