// Module frame: load and unload, configuration, initialisation, C_GetInfo, the function list and
// the functions that only refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

#include "forever.h"
#include "module.h"
#include "device_window.h"
#include "ip_cache.h"
#include "plat/dynload.h"
#include "plat/process.h"
#include "sessions.h"
#include "slot_table.h"

namespace po = boost::program_options;

namespace tovelin11 {

std::atomic<bool> isInitialized{false};
std::atomic<bool> notificationsEnabled{true};
std::atomic<bool> cachingReadAllObjects{false};

std::recursive_mutex& moduleLock() {
  // One lock for the life of the process, never destroyed: a host thread that races C_Finalize or
  // the process's exit must not find a destroyed lock.
  static tovelin::Forever<std::recursive_mutex> lock;
  return lock.get();
}

namespace {

std::string ownPath() { return plat::modulePathOf(reinterpret_cast<const void*>(&configurationPath)); }

// Opens the file for reading and writing, creating it when missing.
bool canOpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct LevelWord {
  const char* word;
  int priority;
};
constexpr LevelWord kLevels[] = {{"emerg", 0},    {"fatal", 0},   {"alert", 100},
                                 {"crit", 200},   {"error", 300}, {"warn", 400},
                                 {"notice", 500}, {"info", 600},  {"debug", 700}};

// Ends the module's work in this process when the host leaves without C_Finalize, and detaches it.
// Runs at exit() (from whichever thread calls it) and at dlclose; both orders may meet it twice.
void endInProcess() {
  // The service's threads must stop before the code they run is unmapped, or before the libraries
  // they use tear down at exit.
  if (isInitialized.exchange(false)) tovelin::s_Finalize();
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
__attribute__((constructor)) void moduleAttach() { tovelin::processAttach(ownPath()); }

__attribute__((destructor)) void moduleDetach() { endInProcess(); }

}  // namespace

std::string configurationPath(const std::string& modulePath) {
  std::string path = modulePath.substr(0, 600);
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // Only a dot in the file name starts an extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + ".cfg";
}

void readConfiguration() {
  po::options_description options("Allowed options");
  options.add_options()("caching.enable", po::value<bool>()->default_value(false),
                        "enable/disable to cache some token values")(
      "caching.readallobjectsfromcache", po::value<bool>()->default_value(false), "")(
      "logging.enable", po::value<bool>()->default_value(true), "")(
      "logging.path", po::value<std::string>(), "logging path")("logging.level", po::value<std::string>(),
                                                                "logging level")(
      "Notification.enable", po::value<bool>()->default_value(true), "enable/disable notification");

  const std::string path = configurationPath(ownPath());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    notificationsEnabled = true;
    return;
  }
  po::variables_map vm;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("unreadable");
    po::store(po::parse_config_file(in, options, false), vm);
    po::notify(vm);
  } catch (const std::exception&) {
    notificationsEnabled = true;
    return;
  }

  if (vm["caching.enable"].as<bool>()) {
    tovelin::theCache().alloc(tovelin::isFirstProcess);
    cachingReadAllObjects = vm["caching.readallobjectsfromcache"].as<bool>();
  } else {
    // A cache mapped by an earlier initialisation must not outlive a file that turned it off.
    tovelin::theCache().release();
    cachingReadAllObjects = false;
    TLOG_WARN("caching disabled");
  }

  if (vm["logging.enable"].as<bool>()) {
    bool attached = false;
    if (vm.count("logging.path")) {
      const std::string logPath = vm["logging.path"].as<std::string>();
      attached = canOpenFile(logPath) && tovelin::setupLogFile(logPath);
    }
    if (!attached) attached = canOpenFile("tovelin11.log") && tovelin::setupLogFile("tovelin11.log");
    if (!attached) tovelin::loggingOn = false;
    if (vm.count("logging.level") && tovelin::loggingOn) {
      const std::string word = vm["logging.level"].as<std::string>();
      bool known = false;
      for (const auto& l : kLevels)
        if (word == l.word) {
          tovelin::setLogPriority(l.priority);
          known = true;
          break;
        }
      if (!known) tovelin::loggingOn = false;
    }
  }

  notificationsEnabled = vm["Notification.enable"].as<bool>();
  TLOG_DEBUG(" notificationActivated = %d", notificationsEnabled ? 1 : 0);
}

void padText(CK_UTF8CHAR* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

bool tokenPresent(CK_SLOT_ID slot) {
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

}  // namespace tovelin11

using namespace tovelin11;

namespace {

// The function list: the standard list in this platform's ABI, then the ten vendor entries.
struct ExtendedFunctionList {
  CK_FUNCTION_LIST standard;
  void* vendor[10];
};
static_assert(sizeof(ExtendedFunctionList) == sizeof(CK_FUNCTION_LIST) + 10 * sizeof(void*),
              "the vendor entries follow the standard list without a gap");

CK_RV refuse(const char* function) {
  logEntry(function);
  if (!isInitialized) return leave(function, 1, CKR_CRYPTOKI_NOT_INITIALIZED);
  return leave(function, 2, CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  try {
    tovelin::isFirstProcess = tovelin::sharedSection().attachCount() < 2;
    if (pInitArgs == reinterpret_cast<CK_VOID_PTR>(1)) return 0x1704;
    if (isInitialized) {
      logEntry("C_Initialize");
      return leave("C_Initialize", 1, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    }
    readConfiguration();
    logEntry("C_Initialize");
    try {
      tovelin::createObjectEventBlock();
    } catch (const tovelin::CondVarError&) {
      return leave("C_Initialize", 4, CKR_HOST_MEMORY);
    }
    {
      std::lock_guard<std::recursive_mutex> g(moduleLock());
      resetSessionTable();
    }
    int rc = tovelin::s_Initialize();
    if (rc != 0) {
      TLOG_DEBUG("S_init failed error : %d", rc);
      return leave("C_Initialize", 5, fromToken(rc));
    }
    // The window thread closes the sessions of a token that leaves.
    tovelin::notificationEnabled = notificationsEnabled.load();
    tovelin::setCloseAllSessionsHook(
        [](unsigned long slot) -> unsigned long { return C_CloseAllSessions(slot); });
    registerExitHandler();
    rc = tovelin::startWindowThread();
    if (rc != 0) TLOG_DEBUG("window thread not started: %d", rc);
    isInitialized = true;
    return leave("C_Initialize", 0, CKR_OK);
  } catch (const std::bad_alloc&) {
    return leave("C_Initialize", 4, CKR_HOST_MEMORY);
  } catch (...) {
    return leave("C_Initialize", 5, CKR_GENERAL_ERROR);
  }
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  try {
    logEntry("C_Finalize");
    if (!isInitialized) return leave("C_Finalize", 1, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pReserved != nullptr) return leave("C_Finalize", 2, CKR_ARGUMENTS_BAD);
    for (CK_SLOT_ID slot = 0; slot < kSlots; ++slot) C_CloseAllSessions(slot);
    // The process's exit may race this call on another thread: only one of them finalises.
    if (isInitialized.exchange(false)) tovelin::s_Finalize();
    return CKR_OK;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  logEntry("C_GetInfo");
  if (!isInitialized) return leave("C_GetInfo", 1, CKR_CRYPTOKI_NOT_INITIALIZED);
  if (pInfo == nullptr) return leave("C_GetInfo", 2, CKR_ARGUMENTS_BAD);
  pInfo->cryptokiVersion.major = 2;
  pInfo->cryptokiVersion.minor = 1;
  padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Velmorin Corp.");
  pInfo->flags = 0;
  padText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Tovelin PKCS#11 Library");
  pInfo->libraryVersion.major = 3;
  pInfo->libraryVersion.minor = 103;
  return leave("C_GetInfo", 0, CKR_OK);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  // Each call hands out a block of its own that the caller keeps.
  auto* list = new (std::nothrow) ExtendedFunctionList{
      {{3, 103},
       C_Initialize,
       C_Finalize,
       C_GetInfo,
       C_GetFunctionList,
       C_GetSlotList,
       C_GetSlotInfo,
       C_GetTokenInfo,
       C_GetMechanismList,
       C_GetMechanismInfo,
       C_InitToken,
       C_InitPIN,
       C_SetPIN,
       C_OpenSession,
       C_CloseSession,
       C_CloseAllSessions,
       C_GetSessionInfo,
       C_GetOperationState,
       C_SetOperationState,
       C_Login,
       C_Logout,
       C_CreateObject,
       C_CopyObject,
       C_DestroyObject,
       C_GetObjectSize,
       C_GetAttributeValue,
       C_SetAttributeValue,
       C_FindObjectsInit,
       C_FindObjects,
       C_FindObjectsFinal,
       C_EncryptInit,
       C_Encrypt,
       C_EncryptUpdate,
       C_EncryptFinal,
       C_DecryptInit,
       C_Decrypt,
       C_DecryptUpdate,
       C_DecryptFinal,
       C_DigestInit,
       C_Digest,
       C_DigestUpdate,
       C_DigestKey,
       C_DigestFinal,
       C_SignInit,
       C_Sign,
       C_SignUpdate,
       C_SignFinal,
       C_SignRecoverInit,
       C_SignRecover,
       C_VerifyInit,
       C_Verify,
       C_VerifyUpdate,
       C_VerifyFinal,
       C_VerifyRecoverInit,
       C_VerifyRecover,
       C_DigestEncryptUpdate,
       C_DecryptDigestUpdate,
       C_SignEncryptUpdate,
       C_DecryptVerifyUpdate,
       C_GenerateKey,
       C_GenerateKeyPair,
       C_WrapKey,
       C_UnwrapKey,
       C_DeriveKey,
       C_SeedRandom,
       C_GenerateRandom,
       C_GetFunctionStatus,
       C_CancelFunction,
       C_WaitForSlotEvent},
      {reinterpret_cast<void*>(&C_SetPinConstraints), reinterpret_cast<void*>(&C_GetPinConstraints),
       reinterpret_cast<void*>(&testPassed), reinterpret_cast<void*>(&C_SetFlashState),
       reinterpret_cast<void*>(&C_SetFIPSMode), reinterpret_cast<void*>(&C_Maint_Recover_Firmware_Lock),
       reinterpret_cast<void*>(&C_Maint_Recover_Selftest_Fail),
       reinterpret_cast<void*>(&C_Maint_Unlock_SOPIN), reinterpret_cast<void*>(&C_IOTest),
       reinterpret_cast<void*>(&C_WaitForObjectEvent)}};
  if (list == nullptr) return CKR_HOST_MEMORY;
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
  logEntry("C_CancelFunction");
  return leave("C_CancelFunction", isInitialized ? 2 : 1, CKR_FUNCTION_NOT_SUPPORTED);
}

}  // extern "C"
