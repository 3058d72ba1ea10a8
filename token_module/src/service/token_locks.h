// The named objects that serialise the work on one token across processes, all named by the token's
// device tag: the transfer lock of an exchange (here) and the login lock (login_lock.h).
#pragma once

#include <cstdint>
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

// TokenTransferLock: the locks of one exchange, taken in this order and held for its life: the
// slot's transfer mutex in this process, the token's device mutex with its holder recorded in the
// owner block, and the machine-wide device mutex. Both named mutexes are file locks, which the
// kernel frees when their holder dies.
class TokenTransferLock {
 public:
  // Throws Error(rv::DeviceError) when the owner block cannot be had.
  TokenTransferLock(std::recursive_mutex& slotTransferMutex, const std::string& tag);
  ~TokenTransferLock();
  TokenTransferLock(const TokenTransferLock&) = delete;
  TokenTransferLock& operator=(const TokenTransferLock&) = delete;
  // False when neither named mutex could be made: the exchange must not run.
  bool held() const { return deviceMutex_.held() || machineMutex_.held(); }

 private:
  std::lock_guard<std::recursive_mutex> slotLock_;
  sharedDevPID owner_;
  plat::NamedLock deviceMutex_, machineMutex_;
};

}  // namespace tovelin
