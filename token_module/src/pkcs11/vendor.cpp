// Vendor functions: PIN policy, flash state, FIPS mode, the maintenance recoveries, the transport test
// and the self-test probe.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>

#include "configuration.h"
#include "frame.h"
#include "module.h"
#include "objects.h"
#include "session_table.h"
#include "slot_table.h"
#include "token_cache.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// The firmware of a slot the module has not started on cannot be read: it counts as too old.
bool firmwareAbove_3_90(CK_SLOT_ID slot) {
  // isInitialized comes first so that the firmware query is not made before the module has
  // started.
  return isInitialized && tovelin::isFirmwareAbove_3_90(static_cast<int>(slot));
}
bool firmwareAtLeast_3_87(CK_SLOT_ID slot) {
  return isInitialized && tovelin::isFirmwareAtLeast_3_87(static_cast<int>(slot));
}

// Callers of C_SetPinConstraints pass 0 for a value to leave alone, and the command gets -1 for
// it: 0 becomes -1, 8 stays 8. The caller keeps the values small enough for the signed type.
int32_t orUnchanged(CK_ULONG v) { return v == 0 ? -1 : static_cast<int32_t>(v); }

using Recovery = tovelin::Rv (*)(int, uint32_t, uint8_t*, uint32_t*);

// The common body of the two recovery calls, which differ only in name and command. It needs a
// session with login type 2 and treats *pulDataLen as room on entry and length on return.
CK_RV recover(const char* name, Recovery command, CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
              CK_ULONG code, CK_BYTE* pData, CK_ULONG* pulDataLen) {
  return exportCall({name, 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (!sessionTable().find(hSession)) return fail(3, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // The first look-up refuses a bad handle without waiting for the lock; this one counts, as the
    // session may have gone in the meantime.
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    if (s->loginUserType() != 2) return fail(4, rv::UserTypeInvalid);
    if (pData == nullptr) return fail(5, rv::ArgumentsBad);
    if (pulDataLen == nullptr) return fail(6, rv::ArgumentsBad);
    // The block is copied only as far as the caller's buffer reaches.
    uint32_t length = static_cast<uint32_t>(std::min<CK_ULONG>(*pulDataLen, 0xFFFFFFFFu));
    Rv rc = command(static_cast<int>(slotID), static_cast<uint32_t>(code), pData, &length);
    // The length goes back on success and when the buffer was too small, so the caller can retry
    // with enough room. After any other error the caller's count is unchanged.
    if (rc.ok() || rc == rv::BufferTooSmall) *pulDataLen = length;
    return check(7, rc);
  });
}

}  // namespace

extern "C" {

// Reads the PIN rules for the SO or the user; no session is needed. The values go into locals
// first, so a failure writes nothing to the caller.
CK_RV C_GetPinConstraints(CK_SLOT_ID slotID, CK_ULONG userType, CK_ULONG* pLevel, CK_ULONG* pMaxFailedLogins,
                          CK_ULONG* pMinLen, CK_ULONG* pMaxLen) {
  return exportCall({"C_GetPinConstraints", 8}, [&]() -> Exit {
    if (!isSlotId(slotID)) return fail(3, rv::SlotIdInvalid);
    if (!firmwareAbove_3_90(slotID)) return fail(1, rv::MechanismInvalid);
    if (!isInitialized) return fail(2, rv::CryptokiNotInitialized);
    if (userType != CKU_SO && userType != CKU_USER) return fail(6, rv::UserTypeInvalid);
    const int slot = static_cast<int>(slotID);
    uint32_t level = 0, maxFailed = 0, minLen = 0, maxLen = 0;
    Rv rc = tovelin::s_GetPinConstraints(slot, static_cast<int>(userType), &level, &maxFailed, &minLen,
                                         &maxLen, isSlotLoggedIn(slot) ? 1 : 0);
    if (rc.failed()) return fail(7, rc);
    // Each output is optional: a null pointer just skips that value.
    if (pLevel) *pLevel = hostUlong(level);
    if (pMaxFailedLogins) *pMaxFailedLogins = hostUlong(maxFailed);
    if (pMinLen) *pMinLen = hostUlong(minLen);
    if (pMaxLen) *pMaxLen = hostUlong(maxLen);
    return done();
  });
}

// Changes the PIN rules for the role that the session is logged in as, not for one the caller
// names. A 0 leaves a value as it is, which is why the range checks let 0 through.
CK_RV C_SetPinConstraints(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG level,
                          CK_ULONG maxFailedLogins, CK_ULONG minLen, CK_ULONG maxLen) {
  return exportCall({"C_SetPinConstraints", 12}, [&]() -> Exit {
    if (!isSlotId(slotID)) return fail(3, rv::SlotIdInvalid);
    if (!firmwareAtLeast_3_87(slotID)) return fail(1, rv::MechanismInvalid);
    if (!isInitialized) return fail(2, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    // The number of failed logins alone cannot be changed.
    if (level == 0 && minLen == 0 && maxLen == 0) return fail(5, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(4, rv::SessionHandleInvalid);
    int userType;
    // An SO session changes the set with number 0 and a session with login type 2 the set with
    // number 2; any other login, or none, is refused.
    if (s->loginUserType() == static_cast<int>(CKU_SO))
      userType = 0;
    else if (s->loginUserType() == 2)
      userType = 2;
    else
      return fail(6, rv::UserTypeInvalid);
    if (level > 4) return fail(7, rv::ArgumentsBad);
    if (minLen != 0 && (minLen < 3 || minLen > 32)) return fail(8, rv::ArgumentsBad);
    // The comparison with minLen matters only when a new maximum is given: 8 and 6 are refused,
    // while 8 and 0 pass and leave the maximum alone. Equal values are allowed and fix the length.
    if (maxLen != 0 && (maxLen < 3 || maxLen > 32 || maxLen < minLen)) return fail(9, rv::ArgumentsBad);
    // The limit is the largest int32_t, so that orUnchanged cannot turn a large number into a
    // negative one.
    if (maxFailedLogins > 0x7FFFFFFF) return fail(10, rv::ArgumentsBad);
    const int slot = static_cast<int>(slotID);
    Rv rc = tovelin::s_SetPinConstraints(slot, userType, orUnchanged(level), orUnchanged(maxFailedLogins),
                                         orUnchanged(minLen), orUnchanged(maxLen));
    if (rc.failed()) return fail(11, rc);
    // C_GetTokenInfo reports the PIN lengths from these cached attributes, so a change made by the
    // SO has to reach them too.
    if (userType == 0) {
      // Only over lengths the cache holds already, so that it never reports sizes it never had.
      tovelin::ipCache& cache = tovelin::theCache();
      uint32_t total, freeMemory, cachedMin, cachedMax;
      if (cache.readTokenAttrs(slot, &total, &freeMemory, &cachedMin, &cachedMax))
        cache.writeTokenAttrs(slot, 0, 0, static_cast<uint32_t>(minLen), static_cast<uint32_t>(maxLen));
    }
    return done();
  });
}

// Works on the slot of the session, as the caller names none. It passes only for a mass storage
// slot, a session with login type 3 and one of the two accepted states.
CK_RV C_SetFlashState(CK_SESSION_HANDLE hSession, CK_ULONG state) {
  return exportCall({"C_SetFlashState", 12}, [&]() -> Exit {
    if (!isInitialized) return fail(2, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(4, rv::SessionHandleInvalid);
    const int slot = static_cast<int>(s->slotID);
    bool massStorage;
    {
      // The slot entry is read under the service lock, which is released before the command runs.
      // It is taken while the module lock is held, so code that needs both should keep this order.
      std::lock_guard<std::recursive_mutex> sg(tovelin::serviceLock());
      massStorage = tovelin::slotEntry(slot).isMassStorage != 0;
    }
    if (!massStorage) return fail(5, rv::MechanismInvalid);
    if (s->loginUserType() != 3) return fail(6, rv::UserTypeInvalid);
    if (state != 25 && state != 35) return fail(10, rv::ArgumentsBad);
    return check(11, tovelin::s_SetFlashState(slot, 3, static_cast<uint32_t>(state)));
  });
}

// Needs an SO session and firmware newer than 3.52. The firmware is checked before the module lock
// is taken, the login type after it.
CK_RV C_SetFIPSMode(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG mode) {
  return exportCall({"C_SetFIPSMode", 7}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (!sessionTable().find(hSession)) return fail(3, rv::SessionHandleInvalid);
    const int slot = static_cast<int>(slotID);
    if (tovelin::isFirmware_3_52_OrOlder(slot)) return fail(4, rv::FunctionNotSupported);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    if (s->loginUserType() != static_cast<int>(CKU_SO)) return fail(5, rv::UserTypeInvalid);
    Rv rc = tovelin::s_SetFIPSMode(slot, static_cast<uint32_t>(mode));
    if (rc.failed()) return fail(6, rc);
    refreshTokenFlags(static_cast<int>(s->slotID));
    // With mode 0 the slot's whole cache is dropped and set up again, so the next C_GetTokenInfo
    // does not answer from values stored before the change.
    if (mode == 0) {
      tovelin::ipCache& cache = tovelin::theCache();
      cache.deleteData(slot, tovelin::kCacheWholeArea);
      cache.init(slot);
    }
    return done();
  });
}

CK_RV C_Maint_Recover_Firmware_Lock(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG code,
                                    CK_BYTE* pData, CK_ULONG* pulDataLen) {
  return recover("C_Maint_Recover_Firmware_Lock", tovelin::s_RecoverLockFirmware, slotID, hSession, code,
                 pData, pulDataLen);
}

CK_RV C_Maint_Recover_Selftest_Fail(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG code,
                                    CK_BYTE* pData, CK_ULONG* pulDataLen) {
  return recover("C_Maint_Recover_Selftest_Fail", tovelin::s_RecoverSelftestFail, slotID, hSession, code,
                 pData, pulDataLen);
}

// Sends the code to the token first and only then compares it with the configured value, so a code
// the token refuses never leads to an initialisation.
CK_RV C_Maint_Unlock_SOPIN(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG code) {
  return exportCall({"C_Maint_Unlock_SOPIN", 7}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!isSlotId(slotID)) return fail(2, rv::SlotIdInvalid);
    if (!sessionTable().find(hSession)) return fail(3, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const auto s = sessionTable().find(hSession);
    if (!s) return fail(3, rv::SessionHandleInvalid);
    if (s->loginUserType() != 2) return fail(4, rv::UserTypeInvalid);
    const int slot = static_cast<int>(slotID);
    Rv rc = tovelin::s_RecoverLockedSOPIN(slot, static_cast<uint32_t>(code));
    if (rc.failed()) return fail(5, rc);
    const MaintenanceSettings settings = maintenanceSettings();
    // The unlock value ends the call here and leaves the token's contents alone.
    if (static_cast<uint32_t>(code) == settings.unlockValue) return done();
    // Any other accepted code leaves a blank token: it gets the configured SO PIN and the label.
    uint8_t label[32];
    padText(label, sizeof label, "Tovelin");
    rc = tovelin::s_InitToken(slot, reinterpret_cast<const uint8_t*>(settings.reinitSoPin.data()),
                              static_cast<uint32_t>(settings.reinitSoPin.size()), label, 0);
    // Exit 6 means that the token accepted the code but the initialisation after it failed; exit 5
    // above means that the code itself was not accepted.
    return check(6, rc);
  });
}

// Runs the transport test over a range of the 8 blocks, one exchange for each, all with the same
// pattern. pBlocks needs room for blockCount times kIoTestBlock bytes.
CK_RV C_IOTest(CK_SLOT_ID slotID, CK_BYTE* pPattern, CK_BYTE* pBlocks, CK_ULONG firstBlock,
               CK_ULONG blockCount, CK_ULONG type, signed char mark, CK_ULONG word) {
  return exportCall({"C_IOTest", 8}, [&]() -> Exit {
    if (!isSlotId(slotID)) return fail(1, rv::SlotIdInvalid);
    if (type != 1 && type != 2) return fail(2, rv::ArgumentsBad);
    if (blockCount < 1 || blockCount > 8) return fail(3, rv::ArgumentsBad);
    if (pPattern == nullptr || pBlocks == nullptr) return fail(4, rv::ArgumentsBad);
    // With blockCount 2 the first block can be 6 at most, giving blocks 6 and 7. A huge firstBlock
    // could wrap this sum round to a small number; the test for firstBlock > 7 below catches that
    // case.
    if (firstBlock + blockCount > 8) return fail(5, rv::ArgumentsBad);
    if (mark < 1 || mark > 12 || word == 0 || word > 0xFFFFFFFFu || firstBlock > 7)
      return fail(6, rv::ArgumentsBad);
    // Safe before C_Initialize: a slot without a token is refused before any exchange.
    if (!tokenPresent(slotID)) return fail(8, rv::SlotNotBound);
    Rv rc;
    // Stops at the first failure, whose code is returned; blocks received before it stay in the
    // caller's buffer.
    for (CK_ULONG i = firstBlock; i < firstBlock + blockCount && rc.ok(); ++i) {
      // Set again for each block, since the command gets it by pointer and may change it.
      uint32_t room = tovelin::kIoTestBlock;
      // Results are stored from the start of pBlocks whatever the first block is: with firstBlock
      // 6, block 6 goes to offset 0 and block 7 to offset kIoTestBlock.
      rc = tovelin::s_IOTest(static_cast<int>(slotID), pPattern,
                             pBlocks + (i - firstBlock) * tovelin::kIoTestBlock, &room,
                             static_cast<uint8_t>(i), static_cast<uint8_t>(type), static_cast<uint8_t>(mark),
                             static_cast<uint32_t>(word));
    }
    return {8, rc};
  });
}

CK_RV testPassed(CK_SLOT_ID slotID) {
  return exportCall({"testPassed", 0, std::nullopt, true}, [&]() -> Exit {
    // Asks the token; whatever it answers, the probe succeeds.
    tovelin::s_testPassed(static_cast<int>(std::min<CK_SLOT_ID>(slotID, 0xFF)));
    return done();
  });
}

}  // extern "C"
