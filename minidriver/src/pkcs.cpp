/*
 * Finds the token behind a virtual reader by its serial number, and runs sessions, logins and PIN
 * changes on it through the Cryptool instance the process shares. The search takes the wanted
 * serial from the slot map and looks for it in the module's slot list, at most twice. Between the
 * two passes the module is restarted, but only if the count of live card contexts is zero and no
 * other binder initialised it. PIN operations turn the token's answer into the tries left, and
 * cardResult turns it into a card-layer code.
 */
#include "pkcs.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "cryptool.h"
#include "slot_map.h"
#include "trace_log.h"

namespace quill {
namespace Pkcs {
namespace {

// A token list longer than this makes C_GetSlotList fail with CKR_BUFFER_TOO_SMALL, which the
// search treats as an empty list.
constexpr size_t kSlotListSize = 256;

// PKCS#11 pads the serial number with blanks and does not terminate it, so all 16 bytes are copied
// and later compared, padding included. On failure *serial is left untouched.
bool serialOfSlot(CK_SLOT_ID slot, std::array<uint8_t, kCardIdSize>* serial) {
  CK_TOKEN_INFO info{};
  if (Cryptool::functions()->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
  memcpy(serial->data(), info.serialNumber, kCardIdSize);
  return true;
}

std::string text(const std::array<uint8_t, kCardIdSize>& s) { return std::string(s.begin(), s.end()); }

std::atomic<unsigned> gLiveContexts{0};

// What the token shows of a PIN's tries after a failed attempt: its flags for that PIN.
DWORD triesLeft(CK_SESSION_HANDLE session, CK_USER_TYPE type, CK_RV rv) {
  if (rv == CKR_PIN_LOCKED) return 0;
  CK_FUNCTION_LIST* f = Cryptool::functions();
  CK_SESSION_INFO sessionInfo{};
  CK_TOKEN_INFO info{};
  // The flags belong to the token, not the session, so the session is first asked for its slot.
  if (f->C_GetSessionInfo(session, &sessionInfo) != CKR_OK ||
      f->C_GetTokenInfo(sessionInfo.slotID, &info) != CKR_OK)
    return 2;  // nothing to go by: the count of a failure whose cost is unknown
  const bool so = type == CKU_SO;
  // The gravest flag is tested first, since a token may set several at once: with both the
  // count-low and the final-try flag set, the answer must be 1, not 2.
  if (info.flags & (so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED)) return 0;
  if (info.flags & (so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY)) return 1;
  if (info.flags & (so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW)) return kFullTries - 1;
  return kFullTries;
}

// The user type a session is logged in as (the security officer's or the user's PIN).
CK_USER_TYPE loggedInAs(CK_SESSION_HANDLE session) {
  // A security officer's session is always read/write in PKCS#11, so one state is enough to test.
  // If the session cannot be queried, the answer is CKU_USER.
  CK_SESSION_INFO info{};
  bool so =
      Cryptool::functions()->C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_SO_FUNCTIONS;
  return so ? CKU_SO : CKU_USER;
}

// A fresh start of the module ends every session and login of the process in it: only when no card
// context holds one, and when no other binder of the process may.
bool mayRestartModule() { return gLiveContexts.load() == 0 && !Cryptool::initialisedByOther(); }

}  // namespace

// Each call needs one matching contextClosed. A missing close keeps the module from being
// restarted, and a surplus one wraps the unsigned count, with the same effect.
void contextOpened() { ++gLiveContexts; }
void contextClosed() { --gLiveContexts; }
unsigned liveContexts() { return gLiveContexts.load(); }

bool Initialize() {
  rdrsvc::traceLog("Pkcs::Initialize", "BEGIN");
  bool ok = Cryptool::init() == CKR_OK;
  rdrsvc::traceLog("Pkcs::Initialize", ok ? "TRUE" : "FALSE");
  return ok;
}

bool FreePkcs() {
  // The module stays bound for the process's life: other card contexts and binders share it.
  if (Cryptool::initialisedByOther()) {
    rdrsvc::traceLog("Pkcs::FreePkcs", "NOT CleanUP ");
  } else {
    rdrsvc::traceLog("Pkcs::FreePkcs", "CleanUP PKCS#11 ");
    Cryptool::cleanup();
    rdrsvc::traceLog("Pkcs::FreePkcs", "CleanUP PKCS#11 OK");
  }
  return true;
}

// The result is in *count, as the return value is true on every path. It stays kNoSlotList if the
// map cannot be opened or names no serial for the unit, is 0 if the named token is not found, and
// is the length of the slot list on a match. *slot has a meaning only in the last case.
bool GetSlotWithToken(unsigned unit, CK_SLOT_ID* slot, unsigned long* count) {
  const char* tag = "Pkcs::GetSlotWithToken";
  *slot = 0;
  *count = kNoSlotList;
  std::array<uint8_t, kCardIdSize> wanted{};
  bool haveSerial = false;
  {
    // The inner block ends the map object's life before the calls into the module begin.
    rdrsvc::SlotMap map;
    if (!map.openExisting()) {
      rdrsvc::traceLog(tag, "Can't open the mapping file error = %x", 2u);
    } else {
      for (size_t i = 0; i < rdrsvc::kSlotMapEntries; ++i) {
        rdrsvc::SlotMapEntry e = map.read(i);
        if (e.unit != unit) continue;
        // The first entry for the unit decides: if its serial starts with a zero byte it counts as
        // absent, and later entries are not searched.
        if (e.serial[0] != 0) {
          wanted = e.serial;
          haveSerial = true;
        }
        break;
      }
      if (!haveSerial) rdrsvc::traceLog(tag, "Error in reading token serial from mapping");
    }
  }
  if (haveSerial) {
    CK_FUNCTION_LIST* f = Cryptool::functions();
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<CK_SLOT_ID> list(kSlotListSize);
      CK_ULONG n = kSlotListSize;
      CK_RV rv = f->C_GetSlotList(CK_TRUE, list.data(), &n);
      if (rv != CKR_OK) {
        rdrsvc::traceLog(tag, "Error in getting slot list %d", static_cast<int>(rv));
        // The count cannot be relied on after a failed call, and zero keeps the loop below from
        // walking unset slots.
        n = 0;
      }
      for (CK_ULONG i = 0; i < n; ++i) {
        std::array<uint8_t, kCardIdSize> serial{};
        if (!serialOfSlot(list[i], &serial)) {
          rdrsvc::traceLog(tag, "Error in getting serial of token");
          continue;
        }
        rdrsvc::traceLog(tag, "reader %u, tokenSN ser = %s", unit, text(serial).c_str());
        if (serial == wanted) {
          rdrsvc::traceLog(tag, "the desired token detected in slot %d", static_cast<int>(list[i]));
          *slot = list[i];
          *count = n;
          rdrsvc::traceLog(tag, "tokenInSlotListSize = %d", static_cast<int>(n));
          return true;
        }
      }
      // The token named in the map is not among those listed: no other token stands in for it.
      *count = 0;
      if (pass > 0) break;
      // If the module may not be restarted, the second pass just lists the slots again, which
      // still finds a token that the module has noticed since.
      if (!mayRestartModule()) {
        rdrsvc::traceLog(tag, "Listing again: the module is in use in this process");
        continue;
      }
      // A token that arrived after the module's start may only show after a fresh start.
      rdrsvc::traceLog(tag, "Going to init agian .....");
      f->C_Finalize(nullptr);
      rv = Cryptool::initialize();
      // Without a running module there is nothing to list a second time, so the search ends with
      // the count at 0.
      if (rv != CKR_OK) {
        rdrsvc::traceLog(tag, "Error in reinitializing cryptoki %d", static_cast<int>(rv));
        break;
      }
    }
  }
  rdrsvc::traceLog(tag, "tokenInSlotListSize = %d", static_cast<int>(*count));
  return true;
}

bool OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
  CK_RV rv = Cryptool::openSession(slot, session);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Pkcs::OpenSession", "Fail to openSession . rv = %d", static_cast<int>(rv));
    return false;
  }
  return true;
}

bool DoGetSerialNumber(CK_SLOT_ID slot, std::array<uint8_t, kCardIdSize>* serial) {
  if (!serialOfSlot(slot, serial)) {
    rdrsvc::traceLog("Pkcs::DoGetSerialNumber", "C_GetTokenInfo Failed!");
    return false;
  }
  rdrsvc::traceLog("Pkcs::DoGetSerialNumber", "slot %d serial =  %s", static_cast<int>(slot),
                   text(*serial).c_str());
  return true;
}

bool sessionValid(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  return Cryptool::functions()->C_GetSessionInfo(session, &info) == CKR_OK;
}

// The session itself is not tested here: each successful call opens a new one, so a caller that
// wants to keep a working session asks sessionValid first. If the token has moved, tokenSlotID is
// updated before the session is opened and keeps the new value even if that fails.
bool openNewSessionWhenInvalid(VendorContext* vs) {
  const char* tag = "openNewSessionWhenInvalid";
  std::array<uint8_t, kCardIdSize> cardid;
  memcpy(cardid.data(), vs->cardid, kCardIdSize);
  std::array<uint8_t, kCardIdSize> serial{};
  // A readable token is not enough, as a different one may now sit in the remembered slot; the
  // serial must match the card's.
  if (!serialOfSlot(vs->tokenSlotID, &serial) || serial != cardid) {
    bool found = false;
    // Only slots 0 to 3 are searched, without the one just tried: from slot 2 the order is 0, 1,
    // 3.
    for (CK_SLOT_ID s = 0; s < 4 && !found; ++s) {
      if (s == vs->tokenSlotID) continue;
      if (serialOfSlot(s, &serial) && serial == cardid) {
        vs->tokenSlotID = s;
        found = true;
      }
    }
    if (!found) {
      rdrsvc::traceLog(tag, "Cant find desired token");
      return false;
    }
  }
  // The old session is left as it is; it may belong to a token that is gone.
  if (!OpenSession(vs->tokenSlotID, &vs->sessionHandle)) {
    rdrsvc::traceLog(tag, "Error in opening new session");
    return false;
  }
  return true;
}

bool DoLogin(CK_SESSION_HANDLE session, CK_USER_TYPE type, const uint8_t* pin, unsigned long len,
             DWORD* attempts) {
  CK_RV rv = Cryptool::login(session, type, pin, len);
  bool ok = rv == CKR_OK;
  rdrsvc::traceLog("Pkcs::DoLogin", ok ? "TRUE" : "Pkcs::Login() : FALSE");
  // The flags are read after the attempt, so they include its effect. Any failure takes this path,
  // not just a wrong PIN.
  if (attempts) *attempts = ok ? kFullTries : triesLeft(session, type, rv);
  return ok;
}

bool DoLogout(CK_SESSION_HANDLE session) {
  bool ok = Cryptool::logout(session) == CKR_OK;
  rdrsvc::traceLog("Pkcs::DoLogout", ok ? "logout successfully" : "logout Failed");
  return ok;
}

bool DoSetPIN(CK_SESSION_HANDLE session, const uint8_t* oldPin, unsigned long oldLen, const uint8_t* newPin,
              unsigned long newLen, DWORD* attempts, CK_RV* result) {
  // Read before the change, so that a failure is counted against the PIN of the login that the
  // call was made under.
  const CK_USER_TYPE type = loggedInAs(session);
  CK_RV rv = Cryptool::SetPIN(session, oldPin, oldLen, newPin, newLen);
  if (rv == CKR_OK)
    rdrsvc::traceLog("Pkcs::DoSetPIN", "SetPIN OK");
  else if (rv == CKR_PIN_LOCKED)
    rdrsvc::traceLog("Pkcs::DoSetPIN", "PIN Locked!");
  else
    rdrsvc::traceLog("Pkcs::DoSetPIN", "SetPIN Failed!");
  if (attempts) *attempts = rv == CKR_OK ? kFullTries : triesLeft(session, type, rv);
  if (result) *result = rv;
  return rv == CKR_OK;
}

bool DoInitPIN(CK_SESSION_HANDLE session, const uint8_t* pin, unsigned long len, DWORD* attempts,
               CK_RV* result) {
  CK_RV rv = Cryptool::InitPIN(session, pin, len);
  rdrsvc::traceLog("Pkcs::DoInitPIN", rv == CKR_OK ? "InitPIN OK" : "InitPIN Failed!");
  if (attempts) *attempts = rv == CKR_OK ? kFullTries : triesLeft(session, CKU_SO, rv);
  if (result) *result = rv;
  return rv == CKR_OK;
}

bool isWrongPin(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED; }

// CKR_PIN_INCORRECT and CKR_PIN_LOCKED are not listed and fall to the internal error, so a caller
// that wants to report a wrong PIN tests isWrongPin first.
DWORD cardResult(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
      return SCARD_S_SUCCESS;
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_FUNCTION_NOT_SUPPORTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_SIZE_RANGE:
      return SCARD_E_UNSUPPORTED_FEATURE;
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      return SCARD_W_SECURITY_VIOLATION;
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_DATA_INVALID:
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_ARGUMENTS_BAD:
      return SCARD_E_INVALID_PARAMETER;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
      return SCARD_E_NO_MEMORY;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
      return SCARD_E_NO_SMARTCARD;
    default:
      return SCARD_F_INTERNAL_ERROR;
  }
}

}  // namespace Pkcs
}  // namespace quill
