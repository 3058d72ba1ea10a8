// The minidriver's own token operations: finding the token behind a virtual reader, sessions, the serial
// number and PIN operations.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>

#include "vendor_context.h"

namespace quill {
namespace Pkcs {

// The count GetSlotWithToken reports when no slot list was read.
constexpr unsigned long kNoSlotList = 256;

bool Initialize();
bool FreePkcs();
// Always true; a count of 0 or above 255 means no token: none is listed, or the map names one that is not
// connected.
bool GetSlotWithToken(unsigned unit, CK_SLOT_ID* slot, unsigned long* count);
bool OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
// Card contexts of the process that hold a session: while there is one, the module is never finalised.
void contextOpened();
void contextClosed();
unsigned liveContexts();
bool DoGetSerialNumber(CK_SLOT_ID slot, std::array<uint8_t, kCardIdSize>* serial);
bool sessionValid(CK_SESSION_HANDLE session);
bool openNewSessionWhenInvalid(VendorContext* vs);
// attempts (when given): 3 after success, 0 when the PIN is locked, 2 after any other failure.
bool DoLogin(CK_SESSION_HANDLE session, CK_USER_TYPE type, const uint8_t* pin, unsigned long len,
             DWORD* attempts);
bool DoLogout(CK_SESSION_HANDLE session);
bool DoSetPIN(CK_SESSION_HANDLE session, const uint8_t* oldPin, unsigned long oldLen, const uint8_t* newPin,
              unsigned long newLen, DWORD* attempts);
// Sets the user PIN on a session logged in as the security officer; attempts as for DoSetPIN.
bool DoInitPIN(CK_SESSION_HANDLE session, const uint8_t* pin, unsigned long len, DWORD* attempts);

// The card layer's result for a failed token operation.
DWORD cardResult(CK_RV rv);

}  // namespace Pkcs
}  // namespace quill
