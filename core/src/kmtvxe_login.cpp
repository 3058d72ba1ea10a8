// Login and PIN exports.
#include <cstring>

#include "apiwrapper.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

CK_UTF8CHAR_PTR utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }
// A null text has length 0, so it reaches the module as a null pointer with a zero length. The
// terminator is not counted: "1234" gives 4.
CK_ULONG lengthOf(const char* s) { return s ? static_cast<CK_ULONG>(std::strlen(s)) : 0; }

}  // namespace

extern "C" {

// The current slot is replaced only after openLoginSession has returned 0. A failed attempt
// therefore leaves the previously current slot selected, but without its kept PIN.
KMTVXE_API int login(int userType, int slot, const char* pin, int* status) {
  ExportCall call("login", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (slot < 0) KX_FAIL(call, kBadSlot);
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    // This test stands before the PIN and the flag are cleared, so a call with a wrong user type
    // leaves an existing login as it was.
    if (userType != CKU_SO && userType != CKU_USER) KX_FAIL(call, kBadUserType);
    // A new attempt ends the kept PIN whatever its outcome.
    state().current.pin.clear();
    // The flag drops before the attempt, so a failure in the next step leaves the slot marked as
    // not logged in even if it was before.
    slotSession(slotId).loggedIn = false;
    rc = openLoginSession(slotId, pin, static_cast<CK_USER_TYPE>(userType));
    if (rc != 0) KX_FAIL(call, rc);
    CurrentSlot& cur = state().current;
    cur.any = true;
    cur.slotIndex = slot;
    cur.slotId = slotId;
    // Kept for later calls: the order exports copy this PIN when they sign on the token.
    cur.pin.set(pin);
    slotSession(slotId).loggedIn = true;
    KX_SUCCEED(call, "login has been run successfully.");
  });
}

KMTVXE_API int logout(int slot, int* status) {
  ExportCall call("logout", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (slot < 0) KX_FAIL(call, static_cast<int>(CKR_SLOT_ID_INVALID));
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    // If the close fails, the flag and the kept PIN stay, and the record still says logged in.
    rc = closeLoginSession(slotId);
    if (rc != 0) KX_FAIL(call, rc);
    slotSession(slotId).loggedIn = false;
    // The kept PIN belongs to the current slot; logging out of another slot leaves it.
    if (state().current.slotId == slotId) state().current.pin.clear();
    KX_SUCCEED(call, "logout has been run successfully.");
  });
}

KMTVXE_API int initializeToken(int slot, const char* label, const char* soPin, int* status) {
  ExportCall call("initializeToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    if (!fl()) KX_FAIL(call, kNoFunctionList);
    // PKCS#11 refuses to initialise a token that has open sessions, so those of this slot are
    // closed first.
    fl()->C_CloseAllSessions(slotId);
    // The module reads exactly 32 bytes of label.
    std::string field = blankPadded(label, 32);
    CK_RV rv = fl()->C_InitToken(slotId, utf8(soPin), lengthOf(soPin), utf8(field.c_str()));
    if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
    // The sessions closed above took the stored handle with them, so the record returns to handle
    // 0, which stands for no session.
    SlotSession& rec = slotSession(slotId);
    rec.loggedIn = false;
    rec.sessionHandle = 0;
    KX_SUCCEED(call, "Token initialized successfully.");
  });
}

// C_InitPIN works only in a security officer's session, so the call logs in as CKU_SO, sets the
// PIN and closes that session again. The slot is not logged in afterwards, whatever it was before.
KMTVXE_API int initializeUserPIN(int slot, const char* userPin, const char* soPin, int* status) {
  ExportCall call("initializeUserPIN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    // This refers to the shared record, so the handle that openLoginSession stores there is the
    // one read below.
    SlotSession& rec = slotSession(slotId);
    rec.loggedIn = false;
    rc = openLoginSession(slotId, soPin, CKU_SO);
    if (rc == 0) {
      CK_RV rv = fl()->C_InitPIN(rec.sessionHandle, utf8(userPin), lengthOf(userPin));
      rc = static_cast<int>(rv);
    }
    // The security officer's session never outlives the call.
    if (rec.sessionHandle != 0) {
      int closed = closeLoginSession(slotId);
      if (closed != 0) {
        fl()->C_CloseAllSessions(slotId);
        rec.sessionHandle = 0;
        // An earlier failure wins over a failed close: if C_InitPIN returned 0xA2, the caller gets
        // 0xA2 and not the code of the close.
        if (rc == 0) rc = closed;
      }
    }
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, "User PIN initialized successfully.");
  });
}

KMTVXE_API int changePIN(const char* oldPin, const char* newPin, int* status) {
  ExportCall call("changePIN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    const CurrentSlot& cur = state().current;
    // There is no slot parameter, so the slot of the latest successful login is used. Testing any
    // first keeps slotSession from being asked before a login has filled in the slot.
    if (!cur.any || !slotSession(cur.slotId).loggedIn) KX_FAIL(call, kNotLoggedIn);
    if (!fl()) KX_FAIL(call, kNoFunctionList);
    CK_RV rv = fl()->C_SetPIN(slotSession(cur.slotId).sessionHandle, utf8(oldPin), lengthOf(oldPin),
                              utf8(newPin), lengthOf(newPin));
    if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
    KX_SUCCEED(call, "changePIN has been run successfully.");
  });
}

// The counter comes from an entry point held in the binding, not from the PKCS#11 function list,
// so three things must hold before the call: module bound, feature supported, pointer present.
KMTVXE_API int loginCountDown(int a1, int a2, int* remaining, int* status) {
  ExportCall call("loginCountDown", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    const Binding& b = state().binding;
    if (!b.moduleBound) KX_FAIL(call, kNotBound);
    if (!b.loginAttemptsSupported) KX_FAIL(call, kLoginAttemptsUnsupported);
    if (!b.loginAttemptEntry) KX_FAIL(call, kBadFunctionPointer);
    int left = -1;
    CK_RV rv = b.loginAttemptEntry(a1, a2, &left);
    if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
    // Tested after the module has answered, so a module error is reported ahead of a null output.
    if (!remaining) KX_FAIL(call, kNullOutput);
    *remaining = left;
    KX_SUCCEED(call, nullptr);
  });
}

}  // extern "C"
