// Sessions and login: C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_Login
// and C_Logout over the session table and the cross-process login lock.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>

#include "exchange.h"
#include "frame.h"
#include "login_lock.h"
#include "module.h"
#include "plat/process.h"
#include "session_table.h"
#include "slot_table.h"
#include "token_cache.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// The state a new session of the slot starts in, from the slot's login; none for a read/write
// session under a login that has no read/write state.
std::optional<int32_t> newSessionState(int slot, bool readWrite) {
  if (!readWrite) return isSlotLoggedIn(slot) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  if (!isSlotLoggedIn(slot)) return CKS_RW_PUBLIC_SESSION;
  switch (slotLoginUserType(slot)) {
    case 2:
      return kStateRwVendor2;
    case CKU_USER:
      return CKS_RW_USER_FUNCTIONS;
    case CKU_SO:
      return CKS_RW_SO_FUNCTIONS;
    default:
      return std::nullopt;
  }
}

// The state a session takes when the slot logs in as that user type.
int32_t loggedInState(const Session_Record& s, CK_USER_TYPE userType) {
  if (!s.isReadWrite()) return CKS_RO_USER_FUNCTIONS;
  switch (userType) {
    case CKU_SO:
      return CKS_RW_SO_FUNCTIONS;
    case CKU_USER:
      return CKS_RW_USER_FUNCTIONS;
    case 2:
      return kStateRwVendor2;
    default:
      return kStateRwVendor3;
  }
}

// The slot and its sessions forget their login, and the slot its link key, of no use until the next
// PIN proof.
void endSlotLogin(int slot) {
  sessionTable().endLogin(static_cast<CK_SLOT_ID>(slot));
  tovelin::clearSlotSessionKey(slot);
}

// Whether the slot's login is over on the token: another process's proof of another login kind
// replaced it, or nobody knows the token's key any more. The exchanges find out on their own; C_Login
// and C_OpenSession ask before they go by the slot's login.
bool loginReplaced(int slot) {
  if (!isSlotLoggedIn(slot)) return false;
  try {
    return !tovelin::refreshSlotSessionKey(slot);
  } catch (const tovelin::Error&) {
    return false;  // the token's records cannot be had: the exchanges find out
  }
}

// The slot's sessions leave a login the token no longer knows, so that the host can log in again.
void endReplacedLogin(int slot) {
  if (!loginReplaced(slot)) return;
  TLOG_DEBUG("%s: another process's login replaced this one on slot %d", "endReplacedLogin", slot);
  sessionTable().endLogin(static_cast<CK_SLOT_ID>(slot));
}

// The PIN check under the token's TokenLoginLock (taken after moduleLock), whose objects the slot's
// binding keeps.
Rv checkPin(int slot, int userType, const uint8_t* pin, uint32_t pinLength, int* correct) {
  const std::shared_ptr<tovelin::TokenLoginObjects> objects = tovelin::slotLoginObjects(slot);
  tovelin::TokenLoginLock lock(*objects);
  lock.lock();
  return tovelin::s_IsPinCorrect(slot, userType, pin, pinLength, correct);
}

// Which session of the slot already holds a login that refuses another: exits 8 to 13.
std::optional<Exit> loginConflict(const Session_Record& s, CK_USER_TYPE userType) {
  switch (s.state) {
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
      return userType == CKU_USER ? fail(8, rv::UserAlreadyLoggedIn)
                                  : fail(9, rv::UserAnotherAlreadyLoggedIn);
    case CKS_RW_SO_FUNCTIONS:
      return userType == CKU_SO ? fail(10, rv::UserAlreadyLoggedIn)
                                : fail(11, rv::UserAnotherAlreadyLoggedIn);
    default:
      return static_cast<CK_ULONG>(s.loginUserType()) == userType ? fail(12, rv::UserAlreadyLoggedIn)
                                                                  : fail(13, rv::UserAnotherAlreadyLoggedIn);
  }
}

}  // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return exportCall({"C_OpenSession", 10}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!(flags & CKF_SERIAL_SESSION)) return fail(2, rv::SessionParallelNotSupported);
    if (!isSlotId(slotID)) return fail(3, rv::SlotIdInvalid);
    if (!tokenPresent(slotID)) return fail(4, rv::TokenNotPresent);
    if (phSession == nullptr) return fail(9, rv::ArgumentsBad);

    std::lock_guard<std::recursive_mutex> g(moduleLock());
    endReplacedLogin(static_cast<int>(slotID));
    const bool readWrite = flags & CKF_RW_SESSION;
    SessionTable& table = sessionTable();
    if (!readWrite && table.firstOnSlot(slotID, [](const Session_Record& s) {
          return s.state == CKS_RW_SO_FUNCTIONS || s.state == kStateRwVendor2;
        }))
      return fail(5, rv::SessionReadWriteSoExists);
    // Decided before an entry is taken, so the refusal uses up none.
    const auto state = newSessionState(static_cast<int>(slotID), readWrite);
    if (!state) return fail(8, rv::UserTypeInvalid);
    const auto handle = table.open(slotID, flags, pApplication, Notify, *state);
    if (!handle) return fail(6, rv::SessionCount);
    *phSession = *handle;
    return done();
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return exportCall({"C_CloseSession", 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    SessionTable& table = sessionTable();
    const auto session = table.find(hSession);
    if (!session) return fail(2, rv::SessionHandleInvalid);
    // Closing the last session of the slot logs the slot out.
    if (table.countOnSlot(session->slotID) == 1) C_Logout(hSession);
    const int slot = static_cast<int>(session->slotID);
    if (tovelin::isFirmwareWithSessionId(slot)) {
      Rv rc = tovelin::autoDeleteSessionObjs(slot, session->processId, static_cast<uint8_t>(session->handle));
      if (rc.failed())
        TLOG_DEBUG("Deleting session Objects failed with code %d ", static_cast<int>(rc.value()));
    }
    table.close(hSession);
    return done();
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return exportCall({"C_CloseAllSessions", 4}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (!tokenPresent(slotID)) return fail(3, rv::TokenNotPresent);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const int slot = static_cast<int>(slotID);
    const int freed = sessionTable().closeAll(slotID);
    bool havePath;
    {
      std::lock_guard<std::recursive_mutex> sg(tovelin::serviceLock());
      havePath = tovelin::slotEntry(slot).devicePath[0] != '\0';
    }
    // Only this process's own session objects, and only when it had sessions here: the token takes
    // the id as given.
    if (freed > 0 && havePath && tovelin::isFirmwareWithSessionId(slot)) {
      Rv rc = tovelin::autoDeleteSessionObjs(slot, static_cast<uint32_t>(plat::currentProcessId()), 0xFF);
      if (rc.failed()) TLOG_DEBUG("autoDeleteSessionObjs returned %x", static_cast<unsigned>(rc.value()));
    }
    endSlotLogin(slot);
    return done();
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return exportCall({"C_GetSessionInfo", 4}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pInfo == nullptr) return fail(2, rv::ArgumentsBad);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    pInfo->slotID = s->slotID;
    pInfo->state = static_cast<CK_STATE>(s->state);
    pInfo->flags = s->flags;
    pInfo->ulDeviceError = 0;
    return done();
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return exportCall({"C_Login", 17}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (userType > 3) return fail(3, rv::UserTypeInvalid);
    if (pPin == nullptr) return fail(4, rv::ArgumentsBad);
    if (ulPinLen < 4 || ulPinLen > 32) return fail(5, rv::PinLenRange);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    SessionTable& table = sessionTable();
    const auto session = table.find(hSession);
    if (!session) return fail(6, rv::SessionHandleInvalid);
    const CK_SLOT_ID slotID = session->slotID;
    const int slot = static_cast<int>(slotID);
    endReplacedLogin(slot);

    if (userType != CKU_USER &&
        table.firstOnSlot(slotID, [](const Session_Record& s) { return !s.isReadWrite(); }))
      return fail(7, rv::SessionReadOnlyExists);
    // The first logged-in session of the slot decides.
    if (const auto in =
            table.firstOnSlot(slotID, [](const Session_Record& s) { return s.loginUserType() != -1; }))
      return *loginConflict(*in, userType);
    if (!tokenPresent(slotID)) return fail(14, rv::TokenNotPresent);

    int correct = 0;
    Rv rc = checkPin(slot, static_cast<int>(userType), pPin, static_cast<uint32_t>(ulPinLen), &correct);
    if (tovelin::isFirmwareAbove_3_80(slot)) {
      // The token's PIN state bits change with each check.
      uint32_t word = 0;
      tovelin::s_GetTokenFlags(slot, &word);
      tovelin::theCache().writeTokenFlag(slot, word);
    }
    if (rc.failed()) return fail(15, rc);
    if (!correct) return fail(16, rv::PinIncorrect);

    table.forEachOnSlot(slotID, [&](Session_Record& s) { s.state = loggedInState(s, userType); });
    setSlotLoggedIn(slot, true);
    setSlotLoginUserType(slot, static_cast<int>(userType));
    if (tovelin::isFirmware_2_54_OrOlder(slot)) {
      // Old tokens need the host to stir their generator: with bytes an observer cannot foresee.
      uint8_t seed[4];
      if (RAND_bytes(seed, sizeof seed) == 1) tovelin::s_SeedRandom(slot, seed, sizeof seed, 1);
      OPENSSL_cleanse(seed, sizeof seed);
    }
    return done();
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return exportCall({"C_Logout", 6}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    SessionTable& table = sessionTable();
    const auto session = table.find(hSession);
    if (!session) return fail(5, rv::SessionHandleInvalid);
    if (session->state == CKS_RO_PUBLIC_SESSION || session->state == CKS_RW_PUBLIC_SESSION)
      return fail(4, rv::UserNotLoggedIn);
    endSlotLogin(static_cast<int>(session->slotID));
    return done();
  });
}

}  // extern "C"
