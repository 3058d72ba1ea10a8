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
// The tries a PIN has when the token shows no failed one.
constexpr DWORD kFullTries = 3;
// Tries left (when asked for): kFullTries after success; after a failure what the token shows for that
// PIN: 0 locked, 1 final try, kFullTries - 1 after failed tries, else kFullTries; 2 when it shows nothing.
bool DoLogin(CK_SESSION_HANDLE session, CK_USER_TYPE type, const uint8_t* pin, unsigned long len,
             DWORD* attempts);
bool DoLogout(CK_SESSION_HANDLE session);
// Changes the PIN of the session's login; attempts as for DoLogin, for that PIN. The token's answer goes
// to *rv when given.
bool DoSetPIN(CK_SESSION_HANDLE session, const uint8_t* oldPin, unsigned long oldLen, const uint8_t* newPin,
              unsigned long newLen, DWORD* attempts, CK_RV* rv = nullptr);
// Sets the user PIN on a session logged in as the security officer; attempts as for DoSetPIN, for the
// security officer's PIN.
bool DoInitPIN(CK_SESSION_HANDLE session, const uint8_t* pin, unsigned long len, DWORD* attempts,
               CK_RV* rv = nullptr);
// True for the token's answers that mean the PIN given was wrong (or is blocked), as opposed to a new PIN
// it refused or a failure of the token.
bool isWrongPin(CK_RV rv);

// The card layer's result for a failed token operation.
DWORD cardResult(CK_RV rv);

}  // namespace Pkcs
}  // namespace quill
