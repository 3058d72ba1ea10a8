// TokenLoginLock: serialises PIN checks on one token across every process that loads the module.
//
// Its parts, all named by the token's device tag (see deviceTag):
//   "TOVELIN_LOGIN_" + tag  12 bytes of named memory; the lock word at byte 8 holds the id of the
//                           process that holds the lock, 0 when free. It is taken with one
//                           compare-and-swap, so the lock is never held without its holder named, and
//                           a waiter frees a word whose process is gone.
//   "login" + tag           the owner block (sharedDevPID): the id of the process checking a PIN, -1
//                           when none.
//   "Global\\LOGIN_" + tag  a machine-wide mutex, released by the kernel when its holder dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plat/ipc.h"
#include "token_locks.h"

namespace tovelin {

class TokenLoginLock {
 public:
  // Opens the named parts. Throws Error(rv::GeneralError) when the named memory cannot be had.
  explicit TokenLoginLock(const std::string& tag);
  ~TokenLoginLock();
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

  plat::SharedMemory memory_;
  std::unique_ptr<sharedDevPID> owner_;
  plat::NamedLock mutex_;
  std::string tag_;
  bool wordHeld_ = false;
};

}  // namespace tovelin
