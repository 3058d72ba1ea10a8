// Named mutexes shared by every process and every user of the machine, as CreateMutex with a null
// access-control list gives them.
//
// A name never becomes a path: it maps to a lock file named by the hex SHA-1 of the Windows-style name
// ("Global\\X", "Local\\X" or a bare "X"), in one fixed folder <lock folder>/velmorin-mutex (lock folder
// of plat/ipc.h). Under a non-empty IPC prefix the files go in a sub-folder named by the hex SHA-1 of
// the prefix, so that parallel tests never meet and each can remove its own. Folders are created
// sticky and writable by all (1777, like /tmp) and opened without following links; lock files are
// opened with O_NOFOLLOW, never truncated, and get the fixed mode 0666.
//
// Ownership is per thread and recursive, as on Windows: the owning thread may lock again and must
// unlock as often. Between processes the owner holds an flock on the file; the kernel drops it when
// the holder dies, and the next waiter takes the mutex as if it had been released.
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

  // Lock file of a name under the current IPC prefix.
  static std::string filePath(const std::string& windowsName);
  // Removes the folder of the current IPC prefix with its files (tests clean up with it); does
  // nothing without a prefix.
  static void removePrefixFolder();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
  std::string name_;
  int held_ = 0;  // levels taken through this object; guarded by the entry's lock
};

}  // namespace plat
