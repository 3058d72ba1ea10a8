// Token and PIN initialisation: C_InitToken, C_InitPIN and C_SetPIN.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>

#include "frame.h"
#include "module.h"
#include "object_events.h"
#include "objects.h"
#include "token_cache.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// Whether the token holds a certificate this process can see: a probe that never fails the caller.
bool holdsCertificates(CK_SLOT_ID slot) {
  // Both the handle and the count start at 0, so a search that fails at any step ends as "no
  // certificate".
  CK_SESSION_HANDLE h = 0;
  if (C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return false;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  if (C_FindObjectsInit(h, &t, 1) == CKR_OK) {
    C_FindObjects(h, &found, 1, &count);
    C_FindObjectsFinal(h);
  }
  // Must run before returning: C_InitToken refuses a slot with open sessions right after this
  // probe, and a session left open here would block it.
  C_CloseSession(h);
  return count == 1;
}

}  // namespace

extern "C" {

// Wipes and relabels the token in a fixed order: probe for certificates, refuse if sessions are
// open, initialise, tell waiters, reset the cache.
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return exportCall({"C_InitToken", 5}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pPin == nullptr || ulPinLen < 4 || ulPinLen > 32 || pLabel == nullptr)
      return fail(2, rv::ArgumentsBad);
    if (!isSlotId(slotID)) return fail(3, rv::SlotIdInvalid);
    // The mutex is recursive, so the exported functions that the probe calls on this thread can
    // take it again.
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const int slot = static_cast<int>(slotID);
    // Asked before the initialisation, since afterwards there is nothing left to find.
    const bool certificates = holdsCertificates(slotID);
    if (sessionTable().slotHasSessions(slotID)) return fail(4, Rv(CKR_SESSION_EXISTS));
    uint8_t label[32];
    // The label is 32 bytes filled with blanks and has no terminator: "Key" becomes 3 letters and
    // 29 blanks. strnlen stops at 32, so a longer label is cut.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, pLabel, strnlen(reinterpret_cast<const char*>(pLabel), sizeof label));
    Rv rc = tovelin::s_InitToken(slot, pPin, static_cast<uint32_t>(ulPinLen), label,
                                 isSlotLoggedIn(slot) ? 1 : 0);
    if (rc.failed()) return fail(3, rc);
    if (certificates) {
      // The certificates went with the old token: waiters learn of it, without a window message.
      if (tovelin::ObjectEventBlock* block = tovelin::objectEventBlock())
        block->postEvent(CKO_CERTIFICATE, slot, 50);
    }
    // The cached label, flags and sizes describe the token as it was, so they are dropped once the
    // initialisation has succeeded.
    tovelin::ipCache& cache = tovelin::theCache();
    cache.deleteData(slot, tovelin::kCacheWholeArea);
    cache.init(slot);
    return done();
  });
}

// Sets the PIN from a session in the SO state; any other state is refused. The PIN length is only
// capped at 0xFFFF here, and the token flags are refreshed only after success.
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return exportCall({"C_InitPIN", 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pPin == nullptr) return fail(2, rv::ArgumentsBad);
    if (ulPinLen > 0xFFFF) return fail(2, rv::ArgumentsBad);
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(5, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (s->state != CKS_RW_SO_FUNCTIONS) return fail(6, rv::UserNotLoggedIn);
    const int slot = static_cast<int>(s->slotID);
    Rv rc = tovelin::s_InitPIN(slot, pPin, static_cast<uint32_t>(ulPinLen), isSlotLoggedIn(slot) ? 1 : 0);
    if (rc.failed()) return fail(7, rc);
    refreshTokenFlags(slot);
    return done();
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return exportCall({"C_SetPIN", 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pOldPin == nullptr || ulOldLen > 0xFFFF) return fail(2, rv::ArgumentsBad);
    if (pNewPin == nullptr || ulNewLen > 0xFFFF) return fail(3, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // Looked up again under the lock, because the session may have been closed while this thread
    // waited for it.
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(4, rv::SessionHandleInvalid);
    if (!s->isReadWrite()) return fail(5, Rv(CKR_SESSION_READ_ONLY));
    const int slot = static_cast<int>(s->slotID);
    Rv rc;
    // A session without a login proves the old PIN by logging in as the user first. A wrong PIN
    // ends here with C_Login's own code and no change is tried.
    if (s->state == CKS_RW_PUBLIC_SESSION) {
      const CK_RV login = C_Login(hSession, CKU_USER, pOldPin, ulOldLen);
      if (login != CKR_OK) return fail(6, Rv(login));
      rc = tovelin::s_SetPin(slot, pOldPin, static_cast<uint32_t>(ulOldLen), pNewPin,
                             static_cast<uint32_t>(ulNewLen), CKU_USER, isSlotLoggedIn(slot) ? 1 : 0);
      // Runs whether or not the change succeeded, so the login made above does not outlast the
      // call.
      C_Logout(hSession);
    } else {
      // A session that is logged in already changes the PIN of its own login type and stays logged
      // in.
      rc = tovelin::s_SetPin(slot, pOldPin, static_cast<uint32_t>(ulOldLen), pNewPin,
                             static_cast<uint32_t>(ulNewLen), s->loginUserType(),
                             isSlotLoggedIn(slot) ? 1 : 0);
    }
    return check(7, rc);
  });
}

}  // extern "C"
