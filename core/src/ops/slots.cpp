/*
 * Turns slot positions into the module's slot IDs, and those into sessions and token data, through
 * the PKCS#11 function list in the shared state. A call with a slot index resolves it in
 * getTokenSlotId, then getSlotSession lends the slot's login session or opens a new one. Whoever
 * got a session hands it to releaseSession, which compares it with the login sessions so that the
 * end of one call leaves a login open. CallSession does that release in its destructor.
 */
#include "ops/slots.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/codec.h"

namespace kmtvxe {
namespace {

// Slot IDs reach the layer from int-typed exports; a negative int arrives as a huge unsigned value.
bool negativeSlot(CK_SLOT_ID id) { return id > static_cast<CK_SLOT_ID>(LONG_MAX); }

// Asks twice because the length is unknown: a null buffer yields the count, then the sized buffer
// takes the IDs. Callers check fl() first, since it is used here unguarded.
int slotList(bool tokenPresent, std::vector<CK_SLOT_ID>& ids) {
  CK_ULONG n = 0;
  CK_RV rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  ids.assign(n, 0);
  if (n == 0) return kOk;
  rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, ids.data(), &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The second call rewrites n with the number of IDs delivered; if a token was pulled in between,
  // 3 can shrink to 2 and no zero ID is left at the end.
  ids.resize(n);
  return kOk;
}

}  // namespace

int countSlots(CK_ULONG& count, bool tokenPresent) {
  if (!fl()) return kNoFunctionList;
  CK_ULONG n = 0;
  CK_RV rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n);
  if (rv == CKR_OK) count = n;
  return static_cast<int>(rv);
}

// Positions here run over all slots, empty ones included, so position 1 can be a different slot
// than index 1 in getTokenSlotId.
int getSlotIdAt(CK_ULONG position, CK_SLOT_ID& slotId) {
  if (!fl()) return kNoFunctionList;
  std::vector<CK_SLOT_ID> ids;
  int rc = slotList(false, ids);
  if (rc != kOk) return rc;
  if (ids.empty() || position >= ids.size()) return kTokenNotPresent;
  slotId = ids[position];
  return kOk;
}

int getTokenSlotId(int slotIndex, CK_SLOT_ID& slotId) {
  if (!fl()) return kNoFunctionList;
  std::vector<CK_SLOT_ID> ids;
  int rc = slotList(true, ids);
  if (rc != kOk) return rc;
  if (ids.empty()) return kTokenNotPresent;
  if (slotIndex == -1) {
    slotId = ids[0];
    return kOk;
  }
  if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= ids.size()) return kTokenNotPresent;
  slotId = ids[static_cast<size_t>(slotIndex)];
  return kOk;
}

// The map's operator[] adds a logged-out record for an unknown ID, so the reference is valid for
// every slot.
SlotSession& slotSession(CK_SLOT_ID slotId) { return state().sessions[slotId]; }

int getSlotSession(CK_SLOT_ID slotId, CK_SESSION_HANDLE& session) {
  if (!fl()) return kNoFunctionList;
  auto it = state().sessions.find(slotId);
  if (it != state().sessions.end() && it->second.loggedIn) {
    CK_SESSION_INFO info{};
    // Only CKR_SESSION_HANDLE_INVALID counts as a dead session; after another error the login
    // handle is still handed out. The record stays marked as logged in even when a new session is
    // opened below.
    if (fl()->C_GetSessionInfo(it->second.sessionHandle, &info) != CKR_SESSION_HANDLE_INVALID) {
      session = it->second.sessionHandle;
      return kOk;
    }
  }
  if (negativeSlot(slotId)) return kBadSlot;
  return static_cast<int>(
      fl()->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
}

int openSlotSession(int slotIndex, CK_SESSION_HANDLE& session) {
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  return getSlotSession(slotId, session);
}

int releaseSession(CK_SESSION_HANDLE session) {
  if (!fl()) return kNoFunctionList;
  // Compares handles over the whole map, because the caller has only a handle and not its slot.
  for (const auto& kv : state().sessions)
    if (kv.second.loggedIn && kv.second.sessionHandle == session) return kOk;
  return static_cast<int>(fl()->C_CloseSession(session));
}

bool currentLoginSession(CK_SESSION_HANDLE& session) {
  const CurrentSlot& cur = state().current;
  if (!cur.any) return false;
  const SlotSession& rec = slotSession(cur.slotId);
  if (!rec.loggedIn) return false;
  session = rec.sessionHandle;
  return true;
}

int getSessionInfo(CK_SESSION_HANDLE session, CK_SLOT_ID& slotId, CK_STATE& st, CK_FLAGS& flags,
                   CK_ULONG& deviceError) {
  if (!fl()) return kNoFunctionList;
  CK_SESSION_INFO info{};
  CK_RV rv = fl()->C_GetSessionInfo(session, &info);
  if (rv != CKR_OK) return static_cast<int>(rv);
  slotId = info.slotID;
  st = info.state;
  flags = info.flags;
  deviceError = info.ulDeviceError;
  return kOk;
}

int getTokenSerial(std::string& serial, int slotIndex) {
  if (!fl()) return kNoFunctionList;
  CK_SLOT_ID id = 0;
  int rc = getTokenSlotId(slotIndex, id);
  if (rc != kOk) return rc;
  CK_TOKEN_INFO info{};
  CK_RV rv = fl()->C_GetTokenInfo(id, &info);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The field has no terminator, so its full size is given instead of searching for a zero byte.
  serial.assign(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  return kOk;
}

int CallSession::open(int slotIndex) {
  int rc = openSlotSession(slotIndex, session_);
  if (rc != kOk) return rc;
  // Set only after success, so the destructor has nothing to close when opening failed.
  open_ = true;
  return kOk;
}

int CallSession::release() {
  if (!open_) return kOk;
  // Cleared before the close, so a failed close is not tried again by the destructor.
  open_ = false;
  return releaseSession(session_);
}

int countTokens(int& count) {
  CK_ULONG n = 0;
  int rc = countSlots(n, true);
  if (rc != kOk) return rc;
  if (n > static_cast<CK_ULONG>(INT_MAX)) return kGeneralError;
  count = static_cast<int>(n);
  return kOk;
}

int tokenInfoAt(int slotIndex, TokenInfoTexts& out) {
  if (!fl()) return kNoFunctionList;
  CK_ULONG count = 0;
  int rc = countSlots(count, true);
  if (rc != kOk) return rc;
  if (count == 0) return kTokenNotPresent;
  if (slotIndex < 0 || static_cast<CK_ULONG>(slotIndex) >= count) return kTokenNotPresent;
  // Every token up to the index is asked, as the listing the hosts show is built.
  bool filled = false;
  for (int pos = 0; pos <= slotIndex; ++pos) {
    CK_SLOT_ID id = 0;
    int r = getTokenSlotId(pos, id);
    if (r != kOk) {
      logErrorCode(errorMessage(r), r);
      filled = false;
      continue;
    }
    CK_TOKEN_INFO info{};
    // filled is overwritten on each pass, so the last token alone decides: with index 2, failures
    // at 0 and 1 are passed over.
    filled = fl()->C_GetTokenInfo(id, &info) == CKR_OK;
    if (!filled || pos != slotIndex) continue;
    out.label.assign(reinterpret_cast<char*>(info.label), sizeof info.label);
    out.manufacturerId.assign(reinterpret_cast<char*>(info.manufacturerID), sizeof info.manufacturerID);
    out.model.assign(reinterpret_cast<char*>(info.model), sizeof info.model);
    out.serialNumber.assign(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
  }
  return filled ? kOk : kTokenNotPresent;
}

int checkTokenIndex(int slotIndex) {
  CK_ULONG count = 0;
  int rc = countSlots(count, true);
  if (rc != kOk) return rc;
  if (count == 0) return kTokenNotPresent;
  if (slotIndex >= 0 && static_cast<CK_ULONG>(slotIndex) >= count) return kTokenNotPresent;
  return kOk;
}

bool tokenAnswers(int slotIndex) {
  std::string serial;
  return getTokenSerial(serial, slotIndex) == kOk;
}

int withSlotSessionInfo(int slotIndex, const std::function<int(const CK_SESSION_INFO&)>& deliver) {
  CK_SESSION_HANDLE session = 0;
  int rc = openSlotSession(slotIndex, session);
  if (rc != kOk) return rc;
  CK_SESSION_INFO info{};
  rc = getSessionInfo(session, info.slotID, info.state, info.flags, info.ulDeviceError);
  if (rc == kOk) rc = deliver(info);
  // Runs also when reading or deliver failed, so a session opened for this call is not left
  // behind.
  int released = releaseSession(session);
  return released != kOk ? released : rc;
}

int fetchModuleLogs(int a1, int a2, int a3, char* buffer, int* length) {
  FetchLastLogsFn entry = state().binding.fetchLastLogsEntry;
  if (!entry) return kBadFunctionPointer;
  if (!length) return kNullOutput;
  // Read before the call, because the module gets the same pointer and can overwrite *length with
  // its own count.
  const int room = std::max(*length, 0);  // what the caller says the buffer holds
  CK_RV rv = entry(a1, a2, a3, buffer, length);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (!buffer) return kOk;
  const int n = std::max(*length, 0);
  if (n > room) return kBufferTooSmall;
  std::string text;
  // Base64 makes 4 characters of every 3 bytes, so 300 log bytes need room for at least 400,
  // although the raw log fitted in 300.
  int rc = derToBase64(reinterpret_cast<const unsigned char*>(buffer), static_cast<size_t>(n), text);
  if (rc != kOk) return rc;
  // Encoded apart and copied back only when it fits the room the caller declared.
  if (text.size() > static_cast<size_t>(room)) return kBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  *length = static_cast<int>(text.size());
  return kOk;
}

}  // namespace kmtvxe
