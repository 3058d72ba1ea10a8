#include "login_lock.h"

#include "service_log.h"
#include "status.h"

namespace tovelin {

TokenLoginObjects::TokenLoginObjects(const std::string& tag) : mutexName(kLoginMutexStem + tag) {
  try {
    owner = std::make_unique<sharedDevPID>(kLoginOwnerStem + tag);
  } catch (const Error&) {
    owner.reset();
  }
  mutex.open(mutexName);
}

void TokenLoginLock::lock() {
  takeThreads();
  takeMutex();
  recordOwner();
}

void TokenLoginLock::unlock() {
  if (mutexHeld_) clearOwner();
  releaseMutex();
  releaseThreads();
}

void TokenLoginLock::takeThreads() {
  if (threadsHeld_) return;
  o_.threads.lock();
  threadsHeld_ = true;
}

void TokenLoginLock::takeMutex() {
  // Without the lock the token's transfer lock still serialises the proof's exchanges; a lock that
  // could not be opened at the binding's first login is tried again at every one.
  if (mutexHeld_) return;
  if (!o_.mutex.valid() && !o_.mutex.open(o_.mutexName)) {
    TLOG_DEBUG("Can't create named mutex");
    return;
  }
  if (!o_.mutex.tryLock()) {
    if (o_.owner)
      TLOG_DEBUG("Process with PID : %d already logging in...", static_cast<int>(o_.owner->get()));
    else
      TLOG_DEBUG("Another process already logging in...");
    o_.mutex.lock();  // the kernel gives it back when its holder dies
  }
  mutexHeld_ = o_.mutex.held();
}

void TokenLoginLock::recordOwner() {
  if (o_.owner && mutexHeld_) o_.owner->set(thisProcessId());
}

void TokenLoginLock::clearOwner() {
  if (o_.owner) o_.owner->set(-1);
}

void TokenLoginLock::releaseMutex() {
  if (mutexHeld_) o_.mutex.unlock();
  mutexHeld_ = false;
}

void TokenLoginLock::releaseThreads() {
  if (threadsHeld_) o_.threads.unlock();
  threadsHeld_ = false;
}

}  // namespace tovelin
