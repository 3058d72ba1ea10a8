// One request, one reply: the framing, the link cipher and the device work of an exchange.
//
// TokenRequest: byte 0 mode (0 plain, 1 enciphered from byte 1, 2 transport probe, 5 self-test
// query), byte 1 command, then little-endian parameters; at most 12,000 bytes.
// TokenReply: byte 0 cipher flag, bytes 1-4 status (u32 little-endian), then the payload.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "link_cipher.h"
#include "login_lock.h"
#include "pki/buf.h"
#include "status.h"
#include "token_locks.h"
#include "transport.h"

namespace tovelin {

inline constexpr int kMaxRequestLength = 12000;
inline constexpr int kReplyHeadLength = 5;
inline constexpr int kDefaultTimeoutMs = 25000;

// The status word of a reply (at least kReplyHeadLength bytes).
Rv replyStatus(const PKI_Buf& reply);

// The RC5 key schedule of a slot's session key (SlotSessionKey), with the key and the login kind of
// the proof that gave it; wiped when the last user lets go of it.
struct KeySchedule {
  uint32_t words[kRc5ScheduleWords] = {};
  uint8_t key[kRc5KeyBytes] = {};
  int kind = -1;
  KeySchedule(const uint8_t sessionKey[kRc5KeyBytes], int loginKind);
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() {
    secureWipe(words, sizeof words);
    secureWipe(key, sizeof key);
  }
};

// A slot's schedule is replaced as a whole; an exchange in flight keeps the one it started with.
std::shared_ptr<const KeySchedule> slotSessionKey(int slot);
void setSlotSessionKey(int slot, std::shared_ptr<const KeySchedule> schedule);
// Forgets the slot's schedule (logout, all sessions closed); it is wiped once no exchange uses it.
void clearSlotSessionKey(int slot);
// Brings the slot's key in line with the token's, as this user's processes know it (LinkKeyRecord):
// takes on the key of a later proof of the same login kind, and forgets the key when the token holds
// one of another kind or nobody knows which. True when the slot still has a key. An enciphered
// exchange does the same before it sends.
bool refreshSlotSessionKey(int slot);

// Called at each step of a PIN proof with the step's number, for tests that stop a prover there:
// 1 challenge received, 2 proof marked in the link-key record, 3 the token took the new key, 4 the
// record names the new key. None by default.
extern std::atomic<void (*)(int step)> pinProofStepHook;

// What the exchanges and logins keep of a slot binding between them (SlotEntry::link): the device
// connection, opened at the first exchange and dropped after a failed one, the token's lock objects
// and its login objects. Used only under the slot's transfer mutex, apart from the login objects once
// made (slotLoginObjects). A link is good for one binding, device path and process: a forked child
// makes its own, since it shares its parent's descriptors.
struct TokenLink {
  uint64_t binding = 0;
  unsigned forkGeneration = 0;
  std::string path;  // the entry's devicePath
  std::string tag;   // deviceTag(path)
  std::unique_ptr<TokenLockObjects> locks;
  std::unique_ptr<TokenLoginObjects> login;
  std::unique_ptr<plat::Device> device;
  TokenLockObjects& lockObjects() {
    if (!locks) locks = std::make_unique<TokenLockObjects>(tag);
    return *locks;
  }
};

// The login lock objects of the token bound in the slot: made at the binding's first login and kept
// with it, so that they go when the binding goes (or, for a slot without a binding, when the caller
// lets go of them).
std::shared_ptr<TokenLoginObjects> slotLoginObjects(int slot);

// Sends the request to the token bound in the slot and returns its reply, under the token's
// transfer lock, enciphered on the link when `encipher` is set. Ok when a reply of at least 5 bytes
// arrived (its status may still report an error); DeviceMemory for an overlong request, ReplyLength
// for a short reply, and what sendRequestReceiveReply gives. An enciphered request goes under the key
// the token holds when this process knows it (refreshSlotSessionKey), and is not sent when it does
// not: the reply is then a local one with status CKR_USER_NOT_LOGGED_IN. A reply that cannot be right
// under the key (a status that a request the token could not read gets, or a plain one) is checked
// with a request of known answer under the same key; when that fails too, the token does not hold the
// key, whatever the record says: the slot forgets it, the record too, and the reply is the local one.
Rv transfer(PKI_Buf& request, PKI_Buf& reply, int encipher, int slot, int timeoutMs);

// Watches the enciphered exchanges of this thread for the span of one token command (runCommand):
// slot() is the slot of the last one whose reply transfer() did not check, -1 when none. The
// command's own checks of a reply's shape see what the status cannot tell.
class EncipheredReplyWatch {
 public:
  EncipheredReplyWatch();
  ~EncipheredReplyWatch();
  EncipheredReplyWatch(const EncipheredReplyWatch&) = delete;
  EncipheredReplyWatch& operator=(const EncipheredReplyWatch&) = delete;
  int slot() const;

 private:
  int outer_;
};
// Whether the token holds the slot's key, asked with a request of known answer under the token's
// transfer lock. Ok when it does; UserNotLoggedIn when it does not or the slot has no key (the slot
// forgets its key, and the record when it names it); a transport failure as such.
Rv checkSlotSessionKey(int slot);

// Holds a slot's TokenTransferLock over several exchanges of this thread: for a sequence that
// leaves state on the token which another process's exchange would change in between (the curve
// dialogue and the command it prepares, the PIN proof that replaces the link key). The exchanges
// inside find the lock held and run under it; other threads and processes wait for the whole
// sequence. Throws Error(rv::DeviceError) when the token's lock objects cannot be had.
class TokenExchangeHold {
 public:
  explicit TokenExchangeHold(int slot);
  ~TokenExchangeHold();
  TokenExchangeHold(const TokenExchangeHold&) = delete;
  TokenExchangeHold& operator=(const TokenExchangeHold&) = delete;
  // The device tag and lock objects of the token held; only for a valid slot, and only on the
  // thread's outermost hold.
  const std::string& tag() const { return link_->tag; }
  TokenLockObjects& lockObjects() const { return link_->lockObjects(); }

 private:
  int slot_;
  std::shared_ptr<TokenLink> link_;
  std::unique_ptr<TokenTransferLock> lock_;
};

// The device work of an exchange: opens the device, answers the local requests itself, drives the
// transport and recovers from a failed write by probing. Ok with `reply` filled (a token's reply or
// a local one); HostMemory when a local reply cannot be made; GeneralError when the device cannot be
// opened, written or read (then `reply` holds a local reply with status TokenNotPresent);
// SlotNotBound when no token is bound in the slot.
Rv sendRequestReceiveReply(const PKI_Buf& request, PKI_Buf& reply, int slot, int timeoutMs);
// The name it is also known by.
inline constexpr auto& SendReqReciveRep = sendRequestReceiveReply;

// The transport probe: true when the token answers the probe request with its model-family text.
bool isTransferable(int slot, DeviceHandle readHandle, DeviceHandle writeHandle);

// Helpers of the command builders.
CK_MECHANISM_TYPE unpaddedMechanism(CK_MECHANISM_TYPE mechanism);
int normalizeUlongAttribute(CK_ATTRIBUTE& attribute);

// Clears the per-slot exchange state (session keys, transport choice); s_Initialize and the unload
// call it.
void resetExchangeState();
// The slot's transfer mutex in this process (the first lock of an exchange).
std::recursive_mutex& slotTransferMutex(int slot);

}  // namespace tovelin
