// Sessions and login: the session table, the per-slot login state and the cross-process login lock.
#include "sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "exchange.h"
#include "ip_cache.h"
#include "login_lock.h"
#include "module.h"
#include "plat/ipc.h"
#include "plat/process.h"
#include "slot_table.h"
#include "token_commands.h"

namespace tovelin11 {

namespace {

Session_Record g_sessions[kMaxSessions];
int32_t g_nextSessionHandle = 1;
std::atomic<bool> g_slotLoggedIn[kSlots];
std::atomic<int> g_slotLoginUserType[kSlots] = {-1, -1, -1, -1};

uint32_t self() { return static_cast<uint32_t>(plat::currentProcessId()); }

bool isOwn(const Session_Record& s, CK_SLOT_ID slot) {
  return !s.isFree() && s.processId == self() && s.slotID == slot;
}

}  // namespace

void Session_Record::release() { *this = Session_Record(); }

int Session_Record::loginUserType() const {
  switch (state) {
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
      return CKU_USER;
    case CKS_RW_SO_FUNCTIONS:
      return CKU_SO;
    case CKS_RW_TYPE2_FUNCTIONS:
      return 2;
    case CKS_RW_TYPE3_FUNCTIONS:
      return 3;
    default:
      return -1;
  }
}

int Session_Record::activeOperation() const {
  std::lock_guard<std::recursive_mutex> g(moduleLock());
  if (findState != kNoSearch) return 1;
  if (signActive) return 2;
  if (verifyActive) return 3;
  if (decryptActive) return 4;
  if (encryptActive) return 5;
  if (digestActive) return 6;
  return 0;
}

Session_Record* findSession(CK_SESSION_HANDLE handle) {
  // Handles are positive 32-bit numbers; anything else names no session.
  if (handle == 0 || handle > 0x7FFFFFFF) return nullptr;
  std::lock_guard<std::recursive_mutex> g(moduleLock());
  for (auto& s : g_sessions)
    if (s.handle == static_cast<int32_t>(handle)) return s.processId == self() ? &s : nullptr;
  return nullptr;
}

Session_Record& sessionAt(int index) { return g_sessions[index]; }

void resetSessionTable() {
  for (auto& s : g_sessions) s.release();
}

bool slotHasSessions(CK_SLOT_ID slot) {
  std::lock_guard<std::recursive_mutex> g(moduleLock());
  for (const auto& s : g_sessions)
    if (s.slotID == slot && (s.handle != -1 || s.processId != 0)) return true;
  return false;
}

bool isSlotLoggedIn(int slot) { return g_slotLoggedIn[slot]; }
int slotLoginUserType(int slot) { return g_slotLoginUserType[slot]; }
void setSlotLoggedIn(int slot, bool loggedIn) { g_slotLoggedIn[slot] = loggedIn; }
void setSlotLoginUserType(int slot, int userType) { g_slotLoginUserType[slot] = userType; }

namespace {

// The PIN check under the token's TokenLoginLock (taken after moduleLock).
int checkPin(int slot, int userType, const uint8_t* pin, uint32_t pinLength, int* correct) {
  char path[tovelin::kDevicePathSize];
  {
    std::lock_guard<std::recursive_mutex> g(tovelin::serviceLock());
    std::memcpy(path, tovelin::slotEntry(slot).devicePath, sizeof path);
  }
  path[sizeof path - 1] = '\0';
  std::unique_ptr<tovelin::TokenLoginLock> lock;
  try {
    lock = std::make_unique<tovelin::TokenLoginLock>(tovelin::deviceTag(path));
    lock->lock();
  } catch (...) {
    lock.reset();
    TLOG_DEBUG("Can't create named mutex");
  }
  return tovelin::s_IsPinCorrect(slot, userType, pin, pinLength, correct);
}

}  // namespace

}  // namespace tovelin11

using namespace tovelin11;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  static const char* const kName = "C_OpenSession";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!(flags & CKF_SERIAL_SESSION)) return leave(kName, 2, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (slotID >= kSlots) return leave(kName, 3, CKR_SLOT_ID_INVALID);
    if (!tokenPresent(slotID)) return leave(kName, 4, CKR_TOKEN_NOT_PRESENT);
    if (phSession == nullptr) return leave(kName, 9, CKR_ARGUMENTS_BAD);

    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const bool readWrite = flags & CKF_RW_SESSION;
    const int slot = static_cast<int>(slotID);
    if (!readWrite)
      for (int i = 0; i < kMaxSessions; ++i) {
        const auto& s = sessionAt(i);
        if (isOwn(s, slotID) && (s.state == CKS_RW_SO_FUNCTIONS || s.state == CKS_RW_TYPE2_FUNCTIONS))
          return leave(kName, 5, CKR_SESSION_READ_WRITE_SO_EXISTS);
      }

    int32_t state;
    if (readWrite) {
      state = CKS_RW_PUBLIC_SESSION;
      if (isSlotLoggedIn(slot)) {
        switch (slotLoginUserType(slot)) {
          case 2:
            state = CKS_RW_TYPE2_FUNCTIONS;
            break;
          case CKU_USER:
            state = CKS_RW_USER_FUNCTIONS;
            break;
          case CKU_SO:
            state = CKS_RW_SO_FUNCTIONS;
            break;
          // Decided before an entry is taken, so the refusal uses up none.
          default:
            return leave(kName, 8, CKR_USER_TYPE_INVALID);
        }
      }
    } else {
      state = isSlotLoggedIn(slot) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }

    Session_Record* entry = nullptr;
    for (int i = 0; i < kMaxSessions && !entry; ++i)
      if (sessionAt(i).isFree()) entry = &sessionAt(i);
    if (!entry) return leave(kName, 6, CKR_SESSION_COUNT);

    entry->release();
    entry->processId = static_cast<uint32_t>(plat::currentProcessId());
    entry->notify = Notify;
    entry->application = pApplication;
    entry->handle = g_nextSessionHandle++;
    entry->slotID = static_cast<uint32_t>(slotID);
    entry->flags = static_cast<uint32_t>(flags);
    entry->state = state;
    *phSession = static_cast<CK_SESSION_HANDLE>(entry->handle);
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 10, CKR_GENERAL_ERROR);
  }
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  static const char* const kName = "C_CloseSession";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record* s = findSession(hSession);
    if (!s) return leave(kName, 2, CKR_SESSION_HANDLE_INVALID);
    int onSlot = 0;
    for (int i = 0; i < kMaxSessions; ++i) onSlot += isOwn(sessionAt(i), s->slotID);
    if (onSlot == 1) C_Logout(hSession);
    const int slot = static_cast<int>(s->slotID);
    if (tovelin::isFirmwareWithSessionId(slot)) {
      int rc = tovelin::autoDeleteSessionObjs(slot, s->processId, static_cast<uint8_t>(s->handle));
      if (rc != 0) TLOG_DEBUG("Deleting session Objects failed with code %d ", rc);
    }
    s->release();
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 3, CKR_GENERAL_ERROR);
  }
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  static const char* const kName = "C_CloseAllSessions";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slotID >= kSlots) return leave(kName, 2, CKR_SLOT_ID_INVALID);
    if (!tokenPresent(slotID)) return leave(kName, 3, CKR_TOKEN_NOT_PRESENT);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    const int slot = static_cast<int>(slotID);
    uint32_t processId = 0;
    for (int i = 0; i < kMaxSessions; ++i) {
      Session_Record& s = sessionAt(i);
      if (!isOwn(s, slotID)) continue;
      processId = static_cast<uint32_t>(plat::currentProcessId());
      s.release();
    }
    bool havePath;
    {
      std::lock_guard<std::recursive_mutex> sg(tovelin::serviceLock());
      havePath = tovelin::slotEntry(slot).devicePath[0] != '\0';
    }
    // Only this process's own session objects, and only when it had sessions here: the token takes
    // the id as given.
    if (processId != 0 && havePath && tovelin::isFirmwareWithSessionId(slot)) {
      int rc = tovelin::autoDeleteSessionObjs(slot, processId, 0xFF);
      if (rc != 0) TLOG_DEBUG("autoDeleteSessionObjs returned %x", rc);
    }
    setSlotLoggedIn(slot, false);
    setSlotLoginUserType(slot, -1);
    tovelin::clearSlotSessionKey(slot);
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 4, CKR_GENERAL_ERROR);
  }
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  static const char* const kName = "C_GetSessionInfo";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) return leave(kName, 2, CKR_ARGUMENTS_BAD);
    Session_Record* s = findSession(hSession);
    if (!s) return leave(kName, 3, CKR_SESSION_HANDLE_INVALID);
    pInfo->slotID = s->slotID;
    pInfo->state = static_cast<CK_STATE>(s->state);
    pInfo->flags = s->flags;
    pInfo->ulDeviceError = 0;
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 4, CKR_GENERAL_ERROR);
  }
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  static const char* const kName = "C_Login";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (userType > 3) return leave(kName, 3, CKR_USER_TYPE_INVALID);
    if (pPin == nullptr) return leave(kName, 4, CKR_ARGUMENTS_BAD);
    if (ulPinLen < 4 || ulPinLen > 32) return leave(kName, 5, CKR_PIN_LEN_RANGE);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record* session = findSession(hSession);
    if (!session) return leave(kName, 6, CKR_SESSION_HANDLE_INVALID);
    const CK_SLOT_ID slotID = session->slotID;
    const int slot = static_cast<int>(slotID);

    if (userType != CKU_USER)
      for (int i = 0; i < kMaxSessions; ++i) {
        const auto& s = sessionAt(i);
        if (isOwn(s, slotID) && (s.state == CKS_RO_PUBLIC_SESSION || s.state == CKS_RO_USER_FUNCTIONS))
          return leave(kName, 7, CKR_SESSION_READ_ONLY_EXISTS);
      }
    for (int i = 0; i < kMaxSessions; ++i) {
      const auto& s = sessionAt(i);
      if (!isOwn(s, slotID) || s.loginUserType() == -1) continue;
      switch (s.state) {
        case CKS_RO_USER_FUNCTIONS:
        case CKS_RW_USER_FUNCTIONS:
          return userType == CKU_USER ? leave(kName, 8, CKR_USER_ALREADY_LOGGED_IN)
                                      : leave(kName, 9, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        case CKS_RW_SO_FUNCTIONS:
          return userType == CKU_SO ? leave(kName, 10, CKR_USER_ALREADY_LOGGED_IN)
                                    : leave(kName, 11, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        default:
          return static_cast<CK_ULONG>(s.loginUserType()) == userType
                     ? leave(kName, 12, CKR_USER_ALREADY_LOGGED_IN)
                     : leave(kName, 13, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
      }
    }
    if (!tokenPresent(slotID)) return leave(kName, 14, CKR_TOKEN_NOT_PRESENT);

    int correct = 0;
    int rc = checkPin(slot, static_cast<int>(userType), pPin, static_cast<uint32_t>(ulPinLen), &correct);
    if (tovelin::isFirmwareAbove_3_80(slot)) {
      // The token's PIN state bits change with each check.
      uint32_t word = 0;
      tovelin::s_GetTokenFlags(slot, &word);
      tovelin::theCache().writeTokenFlag(slot, word);
    }
    if (rc != 0) return leave(kName, 15, fromToken(rc));
    if (!correct) return leave(kName, 16, CKR_PIN_INCORRECT);

    for (int i = 0; i < kMaxSessions; ++i) {
      auto& s = sessionAt(i);
      if (!isOwn(s, slotID)) continue;
      if (s.state == CKS_RO_PUBLIC_SESSION || s.state == CKS_RO_USER_FUNCTIONS)
        s.state = CKS_RO_USER_FUNCTIONS;
      else
        s.state = userType == CKU_SO     ? CKS_RW_SO_FUNCTIONS
                  : userType == CKU_USER ? CKS_RW_USER_FUNCTIONS
                  : userType == 2        ? CKS_RW_TYPE2_FUNCTIONS
                                         : CKS_RW_TYPE3_FUNCTIONS;
    }
    setSlotLoggedIn(slot, true);
    setSlotLoginUserType(slot, static_cast<int>(userType));
    if (tovelin::isFirmware_2_54_OrOlder(slot)) {
      // Old tokens need the host to stir their generator: with bytes an observer cannot foresee.
      uint8_t seed[4];
      if (RAND_bytes(seed, sizeof seed) == 1) tovelin::s_SeedRandom(slot, seed, sizeof seed, 1);
      OPENSSL_cleanse(seed, sizeof seed);
    }
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 17, CKR_GENERAL_ERROR);
  }
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  static const char* const kName = "C_Logout";
  try {
    logEntry(kName);
    if (!isInitialized) return leave(kName, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record* session = findSession(hSession);
    if (!session) return leave(kName, 5, CKR_SESSION_HANDLE_INVALID);
    if (session->state == CKS_RO_PUBLIC_SESSION || session->state == CKS_RW_PUBLIC_SESSION)
      return leave(kName, 4, CKR_USER_NOT_LOGGED_IN);
    const CK_SLOT_ID slotID = session->slotID;
    for (int i = 0; i < kMaxSessions; ++i) {
      auto& s = sessionAt(i);
      if (!isOwn(s, slotID)) continue;
      s.state = s.state == CKS_RO_USER_FUNCTIONS   ? CKS_RO_PUBLIC_SESSION
                : s.state == CKS_RO_PUBLIC_SESSION ? CKS_RO_PUBLIC_SESSION
                                                   : CKS_RW_PUBLIC_SESSION;
    }
    setSlotLoggedIn(static_cast<int>(slotID), false);
    setSlotLoginUserType(static_cast<int>(slotID), -1);
    // The link key is of no use until the next PIN proof: it does not stay in memory meanwhile.
    tovelin::clearSlotSessionKey(static_cast<int>(slotID));
    return leave(kName, 0, CKR_OK);
  } catch (...) {
    return leave(kName, 6, CKR_GENERAL_ERROR);
  }
}

}  // extern "C"
