#include "ops/binding.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/key_cache.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "plat/dynload.h"
#include "pki/regularfile.h"

namespace kmtvxe {
namespace {

// The junction's export returns an int (0 when the text was stored).
using SetConfigurationFn = int (*)(const char*);

std::string trimmedLower(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  size_t a = s.find_first_not_of(' ');
  size_t b = s.find_last_not_of(' ');
  s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void unbind() {
  Binding& b = state().binding;
  b.functionList = nullptr;
  b.moduleBound = false;
  b.loginAttemptsSupported = false;
  b.loginAttemptEntry = nullptr;
  b.fetchLastLogsEntry = nullptr;
}

}  // namespace

void findReinitSlot() {
  if (!fl()) return;
  CK_ULONG count = 0;
  if (fl()->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return;
  for (CK_ULONG pos = 0; pos < count; ++pos) {
    CK_SLOT_ID id = 0;
    if (getSlotIdAt(pos, id) != 0) continue;
    CK_SLOT_INFO info{};
    if (fl()->C_GetSlotInfo(id, &info) != CKR_OK) continue;
    std::string maker = trimmedLower(info.manufacturerID, sizeof info.manufacturerID);
    std::string desc = trimmedLower(info.slotDescription, sizeof info.slotDescription);
    if (maker.find("gemalto") != std::string::npos ||
        (maker.find("unknown") != std::string::npos && desc.find("luna") == std::string::npos)) {
      state().binding.reinitSlotId = id;
      state().binding.reinitNeeded = true;
      return;
    }
  }
}

void reinitializeModule() {
  if (!fl()) return;
  CK_SLOT_ID slot = state().binding.reinitSlotId;
  if (fl()->C_Finalize(&slot) != CKR_OK) fl()->C_Finalize(nullptr);
  fl()->C_Initialize(nullptr);
}

int bindModule(const char* modulePath, const char* configText) {
  const std::string path = modulePath ? modulePath : "";
  plat::Library lib;
  errno = 0;
  // A path is checked before the loader sees it: a pipe or a device would stall the loader, and
  // every thread of the host with it, while this call holds the library's lock. A bare name is the
  // loader's to look up in the system's library folders.
  if (path.find('/') != std::string::npos) {
    PKI_RegularFile file;
    if (file.open(path.c_str()) != 0) {
      logErrorCode("PKCS #11 LoadLibrary", errno ? errno : 126);
      return kLoadFailed;
    }
  }
  if (path.empty() || !lib.open(path)) {
    logErrorCode("PKCS #11 LoadLibrary", errno ? errno : 126);
    return kLoadFailed;
  }

  const bool attemptsSupported = lib.has("C_GetLoginAttemptRemaining");
  auto attemptEntry = reinterpret_cast<LoginAttemptFn>(lib.symbol("C_GetLoginAttemptRemaining"));
  auto fetchEntry = reinterpret_cast<FetchLastLogsFn>(lib.symbol("C_FetchLastLogs"));

  if (configText && configText[0] != 0) {
    auto setConfig = reinterpret_cast<SetConfigurationFn>(lib.symbol("SetConfigurationStatic"));
    if (!setConfig) return kBadFunctionPointer;
    const int rv = setConfig(configText);
    logErrorCode("SetConfigurationStatic", rv);
    if (rv != 0) return kConfigRefused;
  }

  // From here on a failure leaves no module bound, the earlier one included.
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
  if (!getList) {
    unbind();
    return kBadFunctionPointer;
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_RV rv = getList(&list);
  if (rv != CKR_OK) {
    unbind();
    return static_cast<int>(rv);
  }
  // A module that claims success but gives no usable list would crash every later call.
  if (!list || !list->C_Initialize) {
    unbind();
    return kBadFunctionPointer;
  }
  forgetPrivateKeys();  // handles of the module bound before mean nothing to this one
  state().binding.functionList = list;
  rv = list->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    unbind();
    return static_cast<int>(rv);
  }

  findReinitSlot();
  if (state().binding.reinitNeeded && rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    reinitializeModule();
    findReinitSlot();
  }

  lib.release();  // a bound module stays loaded for the life of the process
  Binding& b = state().binding;
  b.loginAttemptsSupported = attemptsSupported;
  b.loginAttemptEntry = attemptEntry;
  b.fetchLastLogsEntry = fetchEntry;
  b.boundModulePath = path;
  b.moduleBound = true;
  return kOk;
}

}  // namespace kmtvxe
