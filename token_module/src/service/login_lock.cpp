#include "login_lock.h"

#include <chrono>
#include <thread>

#include "plat/process.h"
#include "service_log.h"
#include "slot_table.h"
#include "status.h"

namespace tovelin {

TokenLoginObjects::TokenLoginObjects(const std::string& tag) : mutexName(kLoginMutexStem + tag) {
  try {
    owner = std::make_unique<sharedDevPID>(kLoginOwnerStem + tag);
  } catch (const Error&) {
    owner.reset();
  }
  if (!memory.openOrCreate(kLoginMemoryStem + tag, 12)) throw Error(rv::GeneralError, "login lock memory");
  mutex.open(mutexName);
}

uint32_t* TokenLoginLock::word() const {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(o_.memory.data()) + 8);
}

void TokenLoginLock::lock() {
  takeWord();
  takeMutex();
  recordOwner();
}

void TokenLoginLock::unlock() {
  releaseMutex();
  if (wordHeld_) clearOwner();
  freeWord();
}

bool TokenLoginLock::tryTakeWordFor(int timeoutMs) {
  const uint32_t self = static_cast<uint32_t>(thisProcessId());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(word(), &expected, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void TokenLoginLock::takeWord() {
  if (wordHeld_) return;
  while (!tryTakeWordFor(1000)) {
    uint32_t holder = __atomic_load_n(word(), __ATOMIC_SEQ_CST);
    if (o_.owner)
      TLOG_DEBUG("Process with PID : %d already logging in...", static_cast<int>(holder));
    else
      TLOG_DEBUG("Another process already logging in...");
    // The word names its holder, so a holder that died at any moment is found here.
    if (holder != 0 && !isProcessRunning(static_cast<int>(holder)))
      __atomic_compare_exchange_n(word(), &holder, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  wordHeld_ = true;
}

void TokenLoginLock::takeMutex() {
  // Without the mutex the word alone still excludes the other processes; one that could not be
  // opened at the binding's first login is tried again at every one.
  if (mutexHeld_ || (!o_.mutex.valid() && !o_.mutex.open(o_.mutexName))) return;
  // The kernel frees it when its holder dies: a plain wait is enough.
  mutexHeld_ = o_.mutex.lock();
}

void TokenLoginLock::recordOwner() {
  if (o_.owner) o_.owner->set(thisProcessId());
}

void TokenLoginLock::releaseMutex() {
  if (mutexHeld_) o_.mutex.unlock();
  mutexHeld_ = false;
}

void TokenLoginLock::clearOwner() {
  if (o_.owner) o_.owner->set(-1);
}

void TokenLoginLock::freeWord() {
  if (!wordHeld_) return;
  uint32_t self = static_cast<uint32_t>(thisProcessId());
  __atomic_compare_exchange_n(word(), &self, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  wordHeld_ = false;
}

}  // namespace tovelin
