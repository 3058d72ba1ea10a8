// One request, one reply: framing, the per-token locks across processes and the link cipher.
//
// TokenRequest: byte 0 mode (0 plain, 1 enciphered from byte 1, 2 transport probe, 5 self-test
// query), byte 1 command, then little-endian parameters; at most 12,000 bytes.
// TokenReply: byte 0 cipher flag, bytes 1-4 status (u32 little-endian), then the payload.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "link_cipher.h"
#include "plat/ipc.h"
#include "pki/buf.h"
#include "transport.h"

namespace tovelin {

inline constexpr int kMaxRequestLength = 12000;
inline constexpr int kReplyHeadLength = 5;
inline constexpr int kDefaultTimeoutMs = 25000;

// Local status words.
inline constexpr uint32_t kStatusRequestTooShort = 0x90000001;
inline constexpr uint32_t kStatusBadMode = 0x90000002;
inline constexpr uint32_t kStatusBadSlot = 0x90000003;
inline constexpr uint32_t kStatusTokenGone = 0xE0;

// Layer result: a reply shorter than its head, or not of the length a command expects first.
inline constexpr int kErrReplyLength = static_cast<int>(0x82200002u);
// Thrown (as an int) by sharedDevPID when the owner block cannot be had; the commands turn it
// into CKR_DEVICE_ERROR.
inline constexpr int kOwnerBlockFailure = 150;

// The RC5 key schedule of a slot's session key; wiped when the last user lets go of it.
struct KeySchedule {
  uint32_t words[kRc5ScheduleWords] = {};
  KeySchedule() = default;
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() { secureWipe(words, sizeof words); }
};

// SlotSessionKey: replaced as a whole; an exchange in flight keeps the schedule it started with.
std::shared_ptr<const KeySchedule> slotSessionKey(int slot);
void setSlotSessionKey(int slot, std::shared_ptr<const KeySchedule> schedule);
// Forgets the slot's schedule (logout, all sessions closed); it is wiped once no exchange uses it.
void clearSlotSessionKey(int slot);

// Linux form of the security attributes of the machine-wide locks: world read-write lock files.
struct SecurityAttributes {
  uint32_t length = 0;
  bool inheritHandle = false;
  unsigned mode = 0;
};
int initSecAttr(SecurityAttributes& attributes);

// The 4-byte device-owner block: the id of the process exchanging with the token, -1 for none.
class sharedDevPID {
 public:
  // Opens or creates the block (created with -1). Throws kOwnerBlockFailure after 100 failed rounds.
  explicit sharedDevPID(const std::string& name);
  int32_t get() const;
  void set(int32_t pid);

 private:
  plat::SharedMemory mem_;
};

// 16 upper-case hex digits of the first 8 bytes of SHA-1 over the slot's device path.
std::string deviceTag(const char* devicePath);

// The named objects of one token: each name is its stem followed by the token's device tag.
inline constexpr const char* kDeviceOwnerStem = "";  // sharedDevPID of the exchange
inline constexpr const char* kDeviceMutexStem = "TOVELIN_NAMED_MUTEX";
inline constexpr const char* kMachineMutexStem = "Global\\TOVELIN_MUTEX";
inline constexpr const char* kLoginOwnerStem = "login";
inline constexpr const char* kLoginMemoryStem = "TOVELIN_LOGIN_";
inline constexpr const char* kLoginMutexStem = "Global\\LOGIN_";
// Removes the named objects of every token (when the last process detaches).
void removeTokenLockObjects();

int transfer(PKI_Buf& request, PKI_Buf& reply, int encipher, int slot, int timeoutMs);
int SendReqReciveRep(const PKI_Buf& request, PKI_Buf& reply, int slot, int timeoutMs);
bool isTransferable(int slot, DeviceHandle readHandle, DeviceHandle writeHandle);

CK_MECHANISM_TYPE unpaddedMechanism(CK_MECHANISM_TYPE mechanism);
int normalizeUlongAttribute(CK_ATTRIBUTE& attribute);

// Clears the per-slot exchange state (session keys, transport choice); s_Initialize calls it.
void resetExchangeState();

}  // namespace tovelin
