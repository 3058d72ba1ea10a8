// The named objects that serialise the work on one token across processes, all named by the token's
// device tag: the transfer lock of an exchange (here) and the login lock (login_lock.h), both kept
// with the slot binding (exchange.h).
#pragma once

#include <cstdint>
#include <pthread.h>

#include <mutex>
#include <string>

#include "plat/ipc.h"

namespace tovelin {

// 16 upper-case hex digits of the first 8 bytes of SHA-1 over a device path; every process derives
// the same tag for the same token, whatever slot it bound it to.
std::string deviceTag(const char* devicePath);

// The named objects of one token: each name is its stem followed by the token's device tag.
inline constexpr const char* kDeviceOwnerStem = "";  // the device-owner block of the exchange
inline constexpr const char* kDeviceMutexStem = "TOVELIN_NAMED_MUTEX";
inline constexpr const char* kMachineMutexStem = "Global\\TOVELIN_MUTEX";
inline constexpr const char* kLoginOwnerStem = "login";
inline constexpr const char* kLoginMemoryStem = "TOVELIN_LOGIN_";
inline constexpr const char* kLoginMutexStem = "Global\\LOGIN_";
inline constexpr const char* kLinkKeyStem = "TOVELIN_LINKKEY_";
// Removes the named objects of every token (when the last process detaches).
void removeTokenLockObjects();

// The security attributes of the machine-wide mutexes; here, world read-write lock files.
struct SecurityAttributes {
  uint32_t length = 0;
  bool inheritHandle = false;
  unsigned mode = 0;
};
int initSecAttr(SecurityAttributes& attributes);

// A 4-byte owner block: the id of the process at work on the token, -1 for none.
class sharedDevPID {
 public:
  // Opens or creates the block (created with -1). Throws Error(rv::DeviceError) when it cannot be had
  // in 100 rounds 300 ms apart.
  explicit sharedDevPID(const std::string& name);
  int32_t get() const;
  void set(int32_t pid);

 private:
  plat::SharedMemory mem_;
};

// Which link key the token holds: the fingerprint (linkKeyFingerprint) of the session key that the
// token handed out at its last PIN proof, 0 while none is known. A proof of any process replaces the
// token's key, and with it every other process's: a process whose key no longer matches must not
// encipher with it, since the token would read the request as other bytes.
class LinkKeyRecord {
 public:
  // Opens or creates the record (created with 0). Throws Error(rv::DeviceError) when it cannot be had.
  explicit LinkKeyRecord(const std::string& name);
  uint64_t get() const;
  void set(uint64_t fingerprint);

 private:
  plat::SharedMemory mem_;
};

// Counts the forks this process came through: a forked child shares its parent's device connections
// and inherits the record of its parent's mutex holds, so what was kept before a fork is not used after.
unsigned forkGeneration();
// This process's id without a system call (refreshed in a forked child).
int32_t thisProcessId();

// A named mutex shared by every process of every user: a robust, process-shared mutex in named
// shared memory (world read-write), kept mapped while its token stays bound. Taking and giving it
// back costs no system call while nobody waits. When its holder dies the kernel hands it to the next
// taker, which repairs it.
class SharedMutex {
 public:
  SharedMutex() = default;
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Opens the mutex of that name, creating and initialising it when missing.
  bool open(const std::string& windowsName);
  bool valid() const { return mutex_ != nullptr; }
  bool held() const { return held_; }
  bool tryLock() { return take(false); }
  bool lock() { return take(true); }
  void unlock();

 private:
  bool take(bool wait);
  plat::SharedMemory mem_;
  pthread_mutex_t* mutex_ = nullptr;
  bool held_ = false;
  unsigned forkGeneration_ = 0;
};

// The named objects of one token's exchange, opened at the first exchange of a slot binding and kept
// mapped for its life.
struct TokenLockObjects {
  // Throws Error(rv::DeviceError) when the owner block cannot be had.
  explicit TokenLockObjects(const std::string& tag);
  const std::string deviceMutexName, machineMutexName;
  sharedDevPID owner;
  LinkKeyRecord linkKey;  // read and written under the token's transfer lock
  SharedMutex deviceMutex, machineMutex;
};

// TokenTransferLock: the locks of one exchange, taken in this order and held for its life: the
// slot's transfer mutex in this process (taken by the caller, who finds the token's objects under
// it), the token's device mutex with its holder recorded in the owner block, and the machine-wide
// device mutex. The kernel frees both named mutexes when their holder dies.
class TokenTransferLock {
 public:
  TokenTransferLock(std::unique_lock<std::recursive_mutex> slotTransferLock, TokenLockObjects& objects);
  ~TokenTransferLock();
  TokenTransferLock(const TokenTransferLock&) = delete;
  TokenTransferLock& operator=(const TokenTransferLock&) = delete;
  // False when neither named mutex could be had: the exchange must not run.
  bool held() const { return objects_.deviceMutex.held() || objects_.machineMutex.held(); }

 private:
  std::unique_lock<std::recursive_mutex> slotLock_;
  TokenLockObjects& objects_;
  // Taken by this exchange (a nested exchange of the same thread finds them held and leaves them).
  bool deviceHeld_ = false, machineHeld_ = false;
};

}  // namespace tovelin
