// The per-process session table and the per-slot login state.
#pragma once

#include <cstdint>

#include "p11.h"

namespace tovelin11 {

inline constexpr int kMaxSessions = 64;
inline constexpr uint32_t kNoSearch = 0xFFFFCF08;

// Session states beyond the five of PKCS#11: read/write, logged in as user type 2 or 3.
inline constexpr int32_t CKS_RW_TYPE2_FUNCTIONS = 5;
inline constexpr int32_t CKS_RW_TYPE3_FUNCTIONS = 6;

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
  uint32_t signActive = 0;
  uint32_t verifyActive = 0;
  uint32_t decryptActive = 0;
  uint32_t encryptActive = 0;
  uint32_t digestActive = 0;

  bool isFree() const { return handle == -1; }
  void release();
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

// The table entry of a session of the calling process, or null.
Session_Record* findSession(CK_SESSION_HANDLE handle);
// Entry i of the table (for passes over the table).
Session_Record& sessionAt(int index);
void resetSessionTable();
bool slotHasSessions(CK_SLOT_ID slot);

bool isSlotLoggedIn(int slot);
int slotLoginUserType(int slot);
void setSlotLoggedIn(int slot, bool loggedIn);
void setSlotLoginUserType(int slot, int userType);

}  // namespace tovelin11
