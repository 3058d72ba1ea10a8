// The sessions of this process and the login state of its slots.
//
// SessionTable owns the 64 records and the lock that guards them: every access goes through it,
// either as a copy (find) or as a function run under the lock (withSession, forEachOnSlot), so no
// reference to a record outlives the lock. The functions given to it run under the lock and must
// stay inside the table: no token command, no call back into the module. moduleLock still orders
// the exported functions' work on sessions and token (taken before the table's lock, never after).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "p11.h"

#include "digest_state.h"
#include "object_commands.h"

namespace tovelin11 {

struct CryptoState;

inline constexpr int kMaxSessions = 64;
inline constexpr uint32_t kNoSearch = 0xFFFFCF08;

// Session states beyond the five of PKCS#11: read/write, logged in as user type 2 or 3 (also known as
// CKS_RW_TYPE2_FUNCTIONS and CKS_RW_TYPE3_FUNCTIONS, names that are not the standard's).
inline constexpr int32_t kStateRwVendor2 = 5;
inline constexpr int32_t kStateRwVendor3 = 6;

struct Session_Record {
  int32_t handle = -1;  // -1: free entry
  uint32_t slotID = 0;
  uint32_t processId = 0;  // 0: free entry
  void* application = nullptr;
  CK_NOTIFY notify = nullptr;
  uint32_t flags = 0;
  int32_t state = 0;

  // Operation state; the operation functions own the rest of their fields.
  uint32_t findState = kNoSearch;
  uint32_t foundHandles[120] = {};
  uint32_t foundCount = 0;
  std::shared_ptr<const tovelin::WireTemplate> findTemplate;  // deep copy of the search template
  DigestState digest;
  uint32_t signActive = 0;
  uint32_t verifyActive = 0;
  uint32_t decryptActive = 0;
  uint32_t encryptActive = 0;
  uint32_t digestActive = 0;
  // Keys, chaining values, contexts and buffers of the cryptographic operations (crypto_state.h); shared
  // by the copies find() hands out, wiped when the session closes.
  std::shared_ptr<CryptoState> crypto;

  bool isFree() const { return handle == -1; }
  bool isReadWrite() const { return state >= static_cast<int32_t>(CKS_RW_PUBLIC_SESSION); }
  // User type this state is logged in as; -1 when not logged in.
  int loginUserType() const;
  bool isNotLoggedInAs(int type) const { return loginUserType() != type; }
  bool isNotLoggedInAsEither(int a, int b) const { return isNotLoggedInAs(a) && isNotLoggedInAs(b); }
  bool isNotLoggedInAsAny(int a, int b, int c) const {
    return isNotLoggedInAsEither(a, b) && isNotLoggedInAs(c);
  }
  // 0 none, 1 search, 2 sign, 3 verify, 4 decrypt, 5 encrypt, 6 digest.
  int activeOperation() const;
};

class SessionTable {
 public:
  // Frees every entry (C_Initialize).
  void clear();

  // A copy of this process's session with that handle (findSession). A login of its slot that the
  // exchanges found over ends first (endLogin).
  std::optional<Session_Record> find(CK_SESSION_HANDLE handle);
  // This process's sessions on the slot leave their login, and the slot too: at a logout, or when the
  // token no longer knows the login (its link key is gone). The link key is the caller's to clear.
  void endLogin(CK_SLOT_ID slot);
  // Runs fn(Session_Record&) on this process's session with that handle, under the lock; false when
  // there is none.
  template <class Fn>
  bool withSession(CK_SESSION_HANDLE handle, Fn&& fn) {
    std::lock_guard<std::mutex> g(lock_);
    Session_Record* s = findLocked(handle);
    if (s) fn(*s);
    return s != nullptr;
  }
  // Runs fn(Session_Record&) on each of this process's sessions on the slot, in table order.
  template <class Fn>
  void forEachOnSlot(CK_SLOT_ID slot, Fn&& fn) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : records_)
      if (isOwnOnSlot(s, slot)) fn(s);
  }
  // A copy of the first of this process's sessions on the slot that pred accepts.
  template <class Pred>
  std::optional<Session_Record> firstOnSlot(CK_SLOT_ID slot, Pred&& pred) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& s : records_)
      if (isOwnOnSlot(s, slot) && pred(s)) return s;
    return std::nullopt;
  }
  // This process's sessions on the slot, and how many of them are read/write.
  int countOnSlot(CK_SLOT_ID slot, int* readWrite = nullptr) const;

  // Takes the first free entry for a new session of this process; its handle, none when all are used.
  std::optional<CK_SESSION_HANDLE> open(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                                        int32_t state);
  // Frees this process's session; a copy of it, none when there is no such session.
  std::optional<Session_Record> close(CK_SESSION_HANDLE handle);
  // Frees every session of this process on the slot; how many there were.
  int closeAll(CK_SLOT_ID slot);
  // Whether any entry on the slot is in use.
  bool slotHasSessions(CK_SLOT_ID slot) const;

 private:
  static bool isOwnOnSlot(const Session_Record& s, CK_SLOT_ID slot);
  void endLoginLocked(CK_SLOT_ID slot);
  Session_Record* findLocked(CK_SESSION_HANDLE handle);
  const Session_Record* findLocked(CK_SESSION_HANDLE handle) const;

  mutable std::mutex lock_;
  std::array<Session_Record, kMaxSessions> records_;
  int32_t nextSessionHandle_ = 1;  // handles are never reused within a process
};

SessionTable& sessionTable();

// The login state of each slot in this process, shared by its sessions there.
bool isSlotLoggedIn(int slot);
int slotLoginUserType(int slot);
void setSlotLoggedIn(int slot, bool loggedIn);
void setSlotLoginUserType(int slot, int userType);

}  // namespace tovelin11
