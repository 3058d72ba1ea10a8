/*
 * Logs in to and out of token slots and manages their PINs through PKCS#11. openLoginSession and
 * closeLoginSession do the session work and keep the handle in the slot's SlotSession record.
 * loginToSlot and logoutFromSlot add the loggedIn mark, the current slot and its kept PIN, which
 * the calls on the current login depend on. Whatever closes a slot's sessions first drops the
 * remembered key handles, as these belong to the sessions.
 */
#include "ops/login.h"

#include <climits>
#include <cstring>
#include <string>

#include "frame/lock.h"
#include "frame/result_codes.h"
#include "ops/key_cache.h"
#include "ops/slots.h"
#include "ops/state.h"

namespace kmtvxe {
namespace {

// CK_SLOT_ID is unsigned, so a negative number converted to it lands above LONG_MAX; -1 becomes
// the largest value.
bool negativeSlot(CK_SLOT_ID id) { return id > static_cast<CK_SLOT_ID>(LONG_MAX); }

// PKCS#11 declares its text parameters without const, hence the cast.
CK_UTF8CHAR_PTR utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }
CK_ULONG lengthOf(const char* s) { return s ? static_cast<CK_ULONG>(std::strlen(s)) : 0; }

// A 32-character blank-padded field (longer texts are cut).
std::string blankPadded(const char* text, size_t width) {
  std::string s = text ? std::string(text, strnlen(text, width)) : std::string();
  s.resize(width, ' ');
  return s;
}

}  // namespace

// Leaves exactly one fresh read-write session for the slot. The caller sets loggedIn, since this
// function also serves the security officer's short login in initializeUserPin.
int openLoginSession(CK_SLOT_ID slotId, const char* pin, CK_USER_TYPE userType) {
  if (!fl()) return kNoFunctionList;
  if (negativeSlot(slotId)) return kBadSlot;
  forgetPrivateKeys();  // the slot's sessions close, and key handles live only as long as they do
  fl()->C_CloseAllSessions(slotId);
  SlotSession& rec = slotSession(slotId);
  rec.sessionHandle = 0;
  CK_SESSION_HANDLE h = 0;
  CK_RV rv = fl()->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // Recorded before the login is tried, so the session can still be found and closed when the PIN
  // is refused.
  rec.sessionHandle = h;
  // The result is ignored: usually nobody is logged in on a fresh session, and then the module
  // merely says so.
  fl()->C_Logout(h);
  // A null PIN asks the token for its protected authentication path instead of skipping the login.
  CK_ULONG len = pin ? static_cast<CK_ULONG>(std::strlen(pin)) : 0;
  rv = fl()->C_Login(h, userType, utf8(pin), len);
  return static_cast<int>(rv);
}

int closeLoginSession(CK_SLOT_ID slotId) {
  if (!fl()) return kNoFunctionList;
  if (negativeSlot(slotId)) return kBadSlot;
  SlotSession& rec = slotSession(slotId);
  forgetPrivateKeys();
  CK_RV rv = fl()->C_Logout(rec.sessionHandle);
  // A login whose session the token lost (pulled and put back) is over already: its record still goes.
  const bool lost = rec.loggedIn && rec.sessionHandle != 0 &&
                    (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
                     rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT);
  if (rv != CKR_OK && !lost) return static_cast<int>(rv);
  rv = fl()->C_CloseAllSessions(slotId);
  if (rv != CKR_OK) return static_cast<int>(rv);
  rec.sessionHandle = 0;
  return kOk;
}

int loginToSlot(int userType, int slotIndex, const char* pin) {
  if (!libraryStarted()) return kNotStarted;
  if (slotIndex < 0) return kBadSlot;
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  if (userType != CKU_SO && userType != CKU_USER) return kBadUserType;
  // A new attempt ends the kept PIN whatever its outcome.
  state().current.pin.clear();
  slotSession(slotId).loggedIn = false;
  rc = openLoginSession(slotId, pin, static_cast<CK_USER_TYPE>(userType));
  if (rc != kOk) return rc;
  // The current slot changes only after a successful login. A refused PIN leaves the former slot
  // current, but without its kept PIN.
  CurrentSlot& cur = state().current;
  cur.any = true;
  cur.slotIndex = slotIndex;
  cur.slotId = slotId;
  cur.pin.set(pin);
  slotSession(slotId).loggedIn = true;
  return kOk;
}

int logoutFromSlot(int slotIndex) {
  if (!libraryStarted()) return kNotStarted;
  if (slotIndex < 0) return static_cast<int>(CKR_SLOT_ID_INVALID);
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  rc = closeLoginSession(slotId);
  if (rc != kOk) return rc;
  slotSession(slotId).loggedIn = false;
  // The kept PIN belongs to the current slot; logging out of another slot leaves it.
  if (state().current.slotId == slotId) state().current.pin.clear();
  return kOk;
}

int initializeToken(int slotIndex, const char* label, const char* soPin) {
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  if (!fl()) return kNoFunctionList;
  forgetPrivateKeys();
  // C_InitToken refuses a token on which the application still has a session open.
  fl()->C_CloseAllSessions(slotId);
  // The module reads exactly 32 bytes of label.
  std::string field = blankPadded(label, 32);
  CK_RV rv = fl()->C_InitToken(slotId, utf8(soPin), lengthOf(soPin), utf8(field.c_str()));
  if (rv != CKR_OK) return static_cast<int>(rv);
  SlotSession& rec = slotSession(slotId);
  rec.loggedIn = false;
  rec.sessionHandle = 0;
  return kOk;
}

// Logs in as the security officer, sets the user PIN and closes the session again. This also ends
// any login the slot had before, because openLoginSession closes all its sessions.
int initializeUserPin(int slotIndex, const char* userPin, const char* soPin) {
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != kOk) return rc;
  SlotSession& rec = slotSession(slotId);
  rec.loggedIn = false;
  rc = openLoginSession(slotId, soPin, CKU_SO);
  if (rc == kOk) rc = static_cast<int>(fl()->C_InitPIN(rec.sessionHandle, utf8(userPin), lengthOf(userPin)));
  // The security officer's session never outlives the call.
  if (rec.sessionHandle != 0) {
    int closed = closeLoginSession(slotId);
    // After a refused officer PIN nobody is logged in, so C_Logout and with it closeLoginSession
    // can fail. The sessions are then closed directly, and the first error stays the result.
    if (closed != kOk) {
      forgetPrivateKeys();
      fl()->C_CloseAllSessions(slotId);
      rec.sessionHandle = 0;
      if (rc == kOk) rc = closed;
    }
  }
  return rc;
}

int changePin(const char* oldPin, const char* newPin) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (!fl()) return kNoFunctionList;
  return static_cast<int>(
      fl()->C_SetPIN(session, utf8(oldPin), lengthOf(oldPin), utf8(newPin), lengthOf(newPin)));
}

int loginAttemptsLeft(int a1, int a2, int& remaining) {
  const Binding& b = state().binding;
  if (!b.moduleBound) return kNotBound;
  if (!b.loginAttemptsSupported) return kLoginAttemptsUnsupported;
  if (!b.loginAttemptEntry) return kBadFunctionPointer;
  // The count goes through a local variable, so remaining is untouched when the module's entry
  // fails.
  int left = -1;
  CK_RV rv = b.loginAttemptEntry(a1, a2, &left);
  if (rv != CKR_OK) return static_cast<int>(rv);
  remaining = left;
  return kOk;
}

}  // namespace kmtvxe
