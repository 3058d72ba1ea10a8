// Slots and sessions: slot indexes to slot IDs, the per-slot login sessions, per-call sessions, and
// what the slot exports read of the module. Every function returns 0, a CK_RV passed through or a
// library code, and 500 first when no module is bound. Callers hold apiMutex.
#pragma once
#include <functional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "ops/state.h"

namespace kmtvxe {

int countSlots(CK_ULONG& count, bool tokenPresent);
int getSlotIdAt(CK_ULONG position, CK_SLOT_ID& slotId);
// The slot ID at a position among the slots that hold a token; -1 is the first. 224 for any other
// index outside the list.
int getTokenSlotId(int slotIndex, CK_SLOT_ID& slotId);
SlotSession& slotSession(CK_SLOT_ID slotId);
// The slot's login session when it is logged in and alive, else a new session of its own.
int getSlotSession(CK_SLOT_ID slotId, CK_SESSION_HANDLE& session);
// getTokenSlotId and getSlotSession of a slot index.
int openSlotSession(int slotIndex, CK_SESSION_HANDLE& session);
// Closes a session unless it is a slot's login session.
int releaseSession(CK_SESSION_HANDLE session);
// The logged-in session of the current slot; false while no login holds.
bool currentLoginSession(CK_SESSION_HANDLE& session);
int getSessionInfo(CK_SESSION_HANDLE session, CK_SLOT_ID& slotId, CK_STATE& state, CK_FLAGS& flags,
                   CK_ULONG& deviceError);
// The token's 16-character serial number field, blank-padded as the token gives it.
int getTokenSerial(std::string& serial, int slotIndex);

// A session of one call: released (closed unless it is a login session) at most once.
class CallSession {
 public:
  CallSession() = default;
  ~CallSession() { release(); }
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;
  // getTokenSlotId and getSlotSession of the slot index.
  int open(int slotIndex);
  CK_SESSION_HANDLE handle() const { return session_; }
  int release();

 private:
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// The slot exports' work.
int countTokens(int& count);
struct TokenInfoTexts {
  std::string label, manufacturerId, model, serialNumber;  // as the token pads them
};
int tokenInfoAt(int slotIndex, TokenInfoTexts& out);
// 0 when the index names a slot that holds a token (or is -1 with any token there), else 224.
int checkTokenIndex(int slotIndex);
// Whether the token at the index answers C_GetTokenInfo.
bool tokenAnswers(int slotIndex);
// Runs deliver on the session information of the slot's session (the login session, or one opened
// for the call and closed afterwards, whose failure then decides the result).
int withSlotSessionInfo(int slotIndex, const std::function<int(const CK_SESSION_INFO&)>& deliver);
// The module's own C_FetchLastLogs into the caller's buffer, converted there to Base64 text.
int fetchModuleLogs(int a1, int a2, int a3, char* buffer, int* length);

}  // namespace kmtvxe
