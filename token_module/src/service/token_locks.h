// The named objects that serialise the work on one token across processes, all named by the token's
// device tag: the transfer lock of an exchange (here) and the login lock (login_lock.h), both kept
// with the slot binding (exchange.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "link_cipher.h"
#include "plat/ipc.h"
#include "plat/objectlife.h"

namespace tovelin {

// 16 upper-case hex digits of the first 8 bytes of SHA-1 over a device path; every process derives
// the same tag for the same token, whatever slot it bound it to.
std::string deviceTag(const char* devicePath);

// The named objects of one token: each name is its stem followed by the token's device tag. Every one
// is this user's own (created owner-only; one that another user made or may open is refused), so no
// other user can read, write, take or block what the processes of this user share.
inline constexpr const char* kDeviceOwnerStem = "";  // the device-owner block of the exchange
inline constexpr const char* kDeviceMutexStem = "TOVELIN_NAMED_MUTEX";
inline constexpr const char* kLoginOwnerStem = "login";
inline constexpr const char* kLoginMutexStem = "Global\\LOGIN_";
inline constexpr const char* kLinkKeyStem = "TOVELIN_LINKKEY_";
// Removes the named objects of every token (when the last process detaches).
void removeTokenLockObjects();

// A 4-byte owner block: the id of the process at work on the token, -1 for none. Only for the log:
// the locks themselves are the kernel's and name no holder.
class sharedDevPID {
 public:
  // Opens or creates the block (created with -1). Throws Error(rv::DeviceError) when it cannot be had
  // in 100 rounds 300 ms apart, or once the call's one wait is spent (plat::WaitBudget);
  // Error(rv::HostMemory) when /dev/shm has no room.
  explicit sharedDevPID(const std::string& name);
  int32_t get() const;
  void set(int32_t pid);

 private:
  plat::SharedMemory mem_;
};

// The session key of the token's last PIN proof, as this user's processes know it, and the login kind
// it proved: shared by them so that each process logged in on the token (through its own C_Login)
// goes on under the key the token now holds. Read and written only under the token's transfer lock,
// which a proof holds from its answer to this record's update: a record found "proving" was left by
// a prover that died between the two, and the token's key is then unknown.
// The key is kept only while a process of the user is logged in: the last one's logout wipes it, and
// the first exchange after the last one was killed.
class LinkKeyRecord {
 public:
  enum class State : uint32_t { Unknown = 0, Known = 1, Proving = 2 };
  struct Snapshot {
    State state = State::Unknown;
    int32_t kind = -1;
    uint8_t key[kRc5KeyBytes] = {};
    Snapshot() = default;
    Snapshot(const Snapshot& o);
    Snapshot& operator=(const Snapshot& o);
    ~Snapshot();
  };

  // Opens or creates the record (created Unknown). Throws Error(rv::DeviceError) when it cannot be had.
  explicit LinkKeyRecord(const std::string& name);
  Snapshot read() const;
  void write(const Snapshot& s);
  // The token is about to take a new key: until set() or write(), nobody knows it.
  void beginProof();
  void set(int32_t kind, const uint8_t key[kRc5KeyBytes]);
  // Nobody knows which key the token holds.
  void forget();

  // This process is logged in under the record's key (a read lock on the record's file, which the
  // kernel gives back when the process dies): the key stays in the record only while some process of
  // the user is. Taken before the record names a proof's key.
  bool holdLogin();
  // This process's login is over; the key goes from the record with the last one.
  void endLogin();
  // Forgets the key when no live process is logged in under it (the last one was killed).
  void forgetUnlessLoggedIn();

 private:
  bool othersLoggedIn() const;
  plat::SharedMemory mem_;
  bool loggedIn_ = false;  // under the token's transfer lock
};

// Counts the forks this process came through: a forked child shares its parent's device connections
// and inherits the record of its parent's mutex holds, so what was kept before a fork is not used after.
unsigned forkGeneration();
// This process's id without a system call (refreshed in a forked child).
int32_t thisProcessId();

// The named objects of one token's exchange, opened at the first exchange of a slot binding and kept
// for its life.
struct TokenLockObjects {
  // Throws Error(rv::DeviceError) when the owner block or the link-key record cannot be had.
  explicit TokenLockObjects(const std::string& tag);
  const std::string deviceMutexName;
  sharedDevPID owner;
  LinkKeyRecord linkKey;  // read and written under the token's transfer lock
  // This user's processes share it; the threads of this process that share the object exclude each
  // other by the slot's transfer mutex first.
  plat::NamedLock deviceMutex;
};

// TokenTransferLock: the locks of one exchange, taken in this order and held for its life: the
// slot's transfer mutex in this process (taken by the caller, who finds the token's objects under
// it), then the token's device mutex, with its holder recorded in the owner block for the log. The
// device mutex is the one lock across processes: a kernel lock serves as the device mutex and the
// machine-wide mutex both, since both excluded the same processes.
class TokenTransferLock {
 public:
  TokenTransferLock(std::unique_lock<std::recursive_mutex> slotTransferLock, TokenLockObjects& objects);
  ~TokenTransferLock();
  TokenTransferLock(const TokenTransferLock&) = delete;
  TokenTransferLock& operator=(const TokenTransferLock&) = delete;
  // False when the device mutex could not be had: the exchange must not run.
  bool held() const { return objects_.deviceMutex.held(); }

 private:
  std::unique_lock<std::recursive_mutex> slotLock_;
  TokenLockObjects& objects_;
  // Taken by this exchange (a nested exchange of the same thread finds it held and leaves it).
  bool deviceHeld_ = false;
};

}  // namespace tovelin
