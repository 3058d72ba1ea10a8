// Named mutexes shared by the processes of one user, as CreateMutex gives them within a session.
//
// A mutex is a byte lock in its holder file (plat/objectlife.h): plat::objectName() of the
// Windows-style name ("Global\\X", "Local\\X" or a bare "X") with the suffix ".mutex" in this user's
// own folder of the lock folder of plat/ipc.h. The name is escaped, so it never reaches outside that
// folder; the file is opened without following links, never truncated, and made owner-only. Another
// user can neither open, hold nor plant it. It lives while a process holds the mutex open and goes
// with the last.
//
// Ownership is per thread and recursive, as on Windows: the owning thread may lock again and must
// unlock as often. Between processes the owner holds the byte lock; the kernel drops it when the
// holder dies, and the next waiter takes the mutex as if it had been released.
#pragma once

#include <memory>
#include <string>

namespace plat {

class NamedMutex {
 public:
  enum class Wait { Acquired, Timeout, Failed };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens (creating when missing) the mutex of that name. False when its file cannot be opened.
  bool open(const std::string& windowsName);
  bool isOpen() const { return entry_ != nullptr; }
  const std::string& name() const { return name_; }

  // Waits at most timeoutMs (negative: no limit) for ownership.
  Wait lock(int timeoutMs);
  // Releases one level of the calling thread's ownership; false when the thread does not own it.
  bool unlock();
  // Releases what was locked through this object and still is, then closes it.
  void close();

  // Holder file of a name under the current IPC prefix.
  static std::string filePath(const std::string& windowsName);
  // Removes what processes of the current IPC prefix left when they died (tests clean up with it):
  // plat::removeAbandonedObjects().
  static void removePrefixFolder();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
  std::string name_;
  int held_ = 0;  // levels taken through this object; guarded by the entry's lock
};

}  // namespace plat
