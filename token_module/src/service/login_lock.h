// TokenLoginLock: serialises PIN checks on one token across this user's processes that load the module.
//
// Its parts, both named by the token's device tag (see deviceTag) and both this user's own:
//   "Global\\LOGIN_" + tag  the lock: a kernel lock (plat::NamedLock), given back when its holder dies.
//   "login" + tag           the owner block (sharedDevPID): the id of the process checking a PIN, -1
//                           when none; read only for the log of a waiter.
// The parts are opened at the first login of a slot binding and kept with it (TokenLoginObjects), as
// the exchange keeps its locks: a login then opens and removes no named object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/ipc.h"
#include "token_locks.h"

namespace tovelin {

// The named parts of one token's login lock, held open while kept. The kernel lock belongs to the
// parts' open file description, which the threads of this process share: they take their turns on the
// parts' own mutex first.
struct TokenLoginObjects {
  explicit TokenLoginObjects(const std::string& tag);
  std::mutex threads;
  std::unique_ptr<sharedDevPID> owner;  // none when it could not be had: only the log misses it
  const std::string mutexName;
  plat::NamedLock mutex;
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
  void takeThreads();
  void takeMutex();
  void recordOwner();
  void clearOwner();
  void releaseMutex();
  void releaseThreads();

 private:
  TokenLoginObjects& o_;
  bool threadsHeld_ = false;
  bool mutexHeld_ = false;
};

}  // namespace tovelin
