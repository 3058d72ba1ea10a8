// Logins, logouts and PINs on the bound module's tokens. Callers hold apiMutex.
#pragma once
#include <p11-kit/pkcs11.h>

namespace kmtvxe {

// Opens the slot's login session afresh (closing the slot's other sessions) and logs in; a null PIN
// asks the token for its protected path. Does not mark the slot logged in.
int openLoginSession(CK_SLOT_ID slotId, const char* pin, CK_USER_TYPE userType);
// Logs out of the slot's login session and closes the slot's sessions.
int closeLoginSession(CK_SLOT_ID slotId);

// The login export's work: on success the slot is logged in and current, with a copy of the PIN.
int loginToSlot(int userType, int slotIndex, const char* pin);
int logoutFromSlot(int slotIndex);
int initializeToken(int slotIndex, const char* label, const char* soPin);
int initializeUserPin(int slotIndex, const char* userPin, const char* soPin);
// C_SetPIN on the current slot's login session.
int changePin(const char* oldPin, const char* newPin);
// The module's optional login-attempt counter.
int loginAttemptsLeft(int a1, int a2, int& remaining);

}  // namespace kmtvxe
