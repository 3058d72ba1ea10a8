// TokenLoginLock: serialises PIN checks on one token across every process that loads the module.
//
// Its parts, all named by the token's device tag (see deviceTag):
//   "TOVELIN_LOGIN_" + tag  12 bytes of named memory; the lock word at byte 8 holds the id of the
//                           process that holds the lock, 0 when free. It is taken with one
//                           compare-and-swap, so the lock is never held without its holder named, and
//                           a waiter frees a word whose process is gone.
//   "login" + tag           the owner block (sharedDevPID): the id of the process checking a PIN, -1
//                           when none.
//   "Global\\LOGIN_" + tag  a machine-wide mutex, freed by the kernel when its holder dies.
// The parts are opened at the first login of a slot binding and kept with it (TokenLoginObjects), as
// the exchange keeps its locks: a login then opens and removes no named object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plat/ipc.h"
#include "token_locks.h"

namespace tovelin {

// The named parts of one token's login lock, held open while kept. Threads of one process share them:
// the word excludes them from each other as it excludes other processes, and whatever else the parts
// hold is used only by the thread that holds the word.
struct TokenLoginObjects {
  // Throws Error(rv::GeneralError) when the named memory cannot be had.
  explicit TokenLoginObjects(const std::string& tag);
  plat::SharedMemory memory;
  std::unique_ptr<sharedDevPID> owner;  // none when it could not be had: only the log misses it
  const std::string mutexName;
  SharedMutex mutex;
};

// One hold of a token's login lock, over its kept parts.
class TokenLoginLock {
 public:
  explicit TokenLoginLock(TokenLoginObjects& objects) : o_(objects) {}
  ~TokenLoginLock() { unlock(); }
  TokenLoginLock(const TokenLoginLock&) = delete;
  TokenLoginLock& operator=(const TokenLoginLock&) = delete;

  // Takes the lock, waiting as long as a live process holds it; gives it back.
  void lock();
  void unlock();

  // The steps of lock() and unlock() in their order, public so that tests can stop a holder between
  // them.
  void takeWord();
  void takeMutex();
  void recordOwner();
  void releaseMutex();
  void clearOwner();
  void freeWord();

 private:
  uint32_t* word() const;
  bool tryTakeWordFor(int timeoutMs);

  TokenLoginObjects& o_;
  bool wordHeld_ = false;
  bool mutexHeld_ = false;
};

}  // namespace tovelin
