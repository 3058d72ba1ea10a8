// Module frame: load and unload, initialisation, C_GetInfo, the function list and the functions
// that only refuse.
#include "module.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "configuration.h"
#include "device_window.h"
#include "exchange.h"
#include "forever.h"
#include "frame.h"
#include "object_events.h"
#include "plat/p11_functions.h"
#include "session_table.h"
#include "shared_section.h"
#include "slot_table.h"

namespace tovelin11 {

std::atomic<bool> isInitialized{false};
std::atomic<bool> cachingReadAllObjects{false};

std::recursive_mutex& moduleLock() {
  // Never destroyed: a host thread that races C_Finalize or the process's exit must not find a
  // destroyed lock.
  static tovelin::Forever<std::recursive_mutex> lock;
  return lock.get();
}

bool isSlotId(CK_SLOT_ID slot) { return slot < static_cast<CK_SLOT_ID>(tovelin::kSlotCount); }

void padText(CK_UTF8CHAR* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}
bool tokenPresent(CK_SLOT_ID slot) {
  if (!isSlotId(slot)) return false;
  std::lock_guard<std::recursive_mutex> g(tovelin::serviceLock());
  return tovelin::slotEntry(static_cast<int>(slot)).isPresent();
}
bool isMozillaProcess(int processId) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", processId);
  char image[256];
  ssize_t n = ::readlink(link, image, 255);
  if (n <= 0) return false;
  image[n] = '\0';
  return std::strstr(image, "firefox") != nullptr || std::strstr(image, "thunderbird") != nullptr;
}

namespace {

// Ends the module's work in this process when the host leaves without C_Finalize, and detaches it.
// Runs at exit() (from whichever thread calls it) and at dlclose; both orders may meet it twice.
void endInProcess() {
  // The service's threads must stop before the code they run is unmapped, or before the libraries
  // they use tear down at exit.
  if (isInitialized.exchange(false)) {
    // The process's logins end with it: the user's record keeps the link key only for the others'.
    for (int slot = 0; slot < tovelin::kSlotCount; ++slot) tovelin::clearSlotSessionKey(slot);
    tovelin::s_Finalize();
  }
  tovelin::processUnload();
}

// At exit the handlers run in the reverse order of their registration: one registered after the
// logger and the crypto library started runs before they tear down, while the library destructor
// below runs only after all of them.
void registerExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    tovelin::getLogger();
    std::atexit(&endInProcess);
  });
}

// The process attach and detach of the module.
__attribute__((constructor)) void moduleAttach() { tovelin::processAttach(modulePath()); }

__attribute__((destructor)) void moduleDetach() { endInProcess(); }

// The function list: the standard list in this platform's ABI, then the ten vendor entries.
struct ExtendedFunctionList {
  CK_FUNCTION_LIST standard;
  void* vendor[10];
};
static_assert(sizeof(ExtendedFunctionList) == sizeof(CK_FUNCTION_LIST) + 10 * sizeof(void*),
              "the vendor entries follow the standard list without a gap");

// Built once, padding included, and copied into each caller's block.
#define VELMORIN_P11_ENTRY(name) name,
const ExtendedFunctionList kFunctionList = {
    {{3, 103}, VELMORIN_P11_FUNCTIONS(VELMORIN_P11_ENTRY)},
    {reinterpret_cast<void*>(&C_SetPinConstraints), reinterpret_cast<void*>(&C_GetPinConstraints),
     reinterpret_cast<void*>(&testPassed), reinterpret_cast<void*>(&C_SetFlashState),
     reinterpret_cast<void*>(&C_SetFIPSMode), reinterpret_cast<void*>(&C_Maint_Recover_Firmware_Lock),
     reinterpret_cast<void*>(&C_Maint_Recover_Selftest_Fail), reinterpret_cast<void*>(&C_Maint_Unlock_SOPIN),
     reinterpret_cast<void*>(&C_IOTest), reinterpret_cast<void*>(&C_WaitForObjectEvent)}};
#undef VELMORIN_P11_ENTRY

CK_RV refuse(const char* function) {
  return exportCall({function, 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    return fail(2, rv::FunctionNotSupported);
  });
}

}  // namespace
}  // namespace tovelin11

using namespace tovelin11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // Before any log line: the first-process mark, and the marker value that is answered at once.
  tovelin::isFirstProcess = tovelin::sharedSection().attachCount() < 2;
  if (pInitArgs == reinterpret_cast<CK_VOID_PTR>(1)) return toCkRv(rv::InitArgsMarker);
  // The options decide where the log goes, entry line included.
  if (!isInitialized) {
    try {
      readConfiguration();
    } catch (...) {
      // The module runs without log and cache, as with an options file it cannot read.
    }
  }
  return exportCall({"C_Initialize", 5}, [&]() -> Exit {
    if (isInitialized) return fail(1, rv::CryptokiAlreadyInitialized);
    try {
      tovelin::createObjectEventBlock();
    } catch (const tovelin::Error&) {
      return fail(4, rv::HostMemory);
    }
    sessionTable().clear();
    Rv rc = tovelin::s_Initialize();
    if (rc.failed()) {
      TLOG_DEBUG("S_init failed error : %d", static_cast<int>(rc.value()));
      return fail(5, rc);
    }
    // The window thread closes the sessions of a token that leaves.
    tovelin::setCloseAllSessionsHook([](int slot) { C_CloseAllSessions(static_cast<CK_SLOT_ID>(slot)); });
    registerExitHandler();
    if (int started = tovelin::startWindowThread()) TLOG_DEBUG("window thread not started: %d", started);
    isInitialized = true;
    return done();
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return exportCall({"C_Finalize", 3, std::nullopt, true}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pReserved != nullptr) return fail(2, rv::ArgumentsBad);
    for (int slot = 0; slot < tovelin::kSlotCount; ++slot) C_CloseAllSessions(static_cast<CK_SLOT_ID>(slot));
    // The process's exit may race this call on another thread: only one of them finalises.
    if (isInitialized.exchange(false)) tovelin::s_Finalize();
    return done();
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return exportCall({"C_GetInfo", 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pInfo == nullptr) return fail(2, rv::ArgumentsBad);
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 1;
    padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velmorin Corp.");
    pInfo->flags = 0;
    padText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Tovelin PKCS#11 Library");
    pInfo->libraryVersion.major = 3;
    pInfo->libraryVersion.minor = 103;
    return done();
  });
}

// Logs nothing and needs no initialisation: outside the frame.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  // Each call hands out a block of its own that the caller keeps.
  auto* list = new (std::nothrow) ExtendedFunctionList;
  if (list == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(list, &kFunctionList, sizeof kFunctionList);
  *ppFunctionList = &list->standard;
  return CKR_OK;
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_GetOperationState");
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return refuse("C_SetOperationState");
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return refuse("C_SignRecoverInit");
}
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_SignRecover");
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return refuse("C_VerifyRecoverInit");
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_VerifyRecover");
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_DigestEncryptUpdate");
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_DecryptDigestUpdate");
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_SignEncryptUpdate");
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return refuse("C_DecryptVerifyUpdate");
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return refuse("C_DeriveKey");
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return refuse("C_GetFunctionStatus"); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return exportCall({"C_CancelFunction", 3},
                    [&]() -> Exit { return fail(isInitialized ? 2 : 1, rv::FunctionNotSupported); });
}

}  // extern "C"
