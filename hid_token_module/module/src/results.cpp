#include "results.h"

#include <plat/eventlog.h>

#include <cstdio>

#include "skapi/results.h"

namespace hidp11 {

namespace {
constexpr char kLogSource[] = "TovelinHID_Pkcs11";
constexpr uint32_t kLogDeviceResult = 1;
}  // namespace

bool is_smart_key_result(CK_RV rv) {
  const CK_RV space = rv & ~CK_RV{0xFFFFFF};
  return space == 0x0A000000 || space == 0x0B000000 || space == 0x0C000000;
}

CK_RV standard_result(CK_RV rv, const char* function) {
  if (!is_smart_key_result(rv)) return rv;
  switch (rv) {
    case skapi::SAR_PIN_INCORRECT:
      return CKR_PIN_INCORRECT;
    case skapi::SAR_PIN_LOCKED:
      return CKR_PIN_LOCKED;
    case skapi::SAR_NO_ROOM:
    case skapi::SAR_FILE_ALREADY_EXIST:
      return CKR_DEVICE_MEMORY;
    case skapi::SAR_INDATALENERR:
      return CKR_DATA_LEN_RANGE;
    case skapi::SAR_USER_NOT_LOGGED_IN:
      return CKR_USER_NOT_LOGGED_IN;
    case skapi::SAR_LOCK_FAILED:
      module_log(std::string(function) + ": the smart-key API's mutex could not be had: the call is refused");
      return CKR_FUNCTION_FAILED;
    default:
      break;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s: the token answered 0x%08X (%s), reported as CKR_DEVICE_ERROR",
                function, static_cast<unsigned>(rv), skapi::result_name(static_cast<uint32_t>(rv)));
  module_log(line);
  return CKR_DEVICE_ERROR;
}

void module_log(const std::string& text) {
  plat::reportEvent(kLogSource, plat::kEventWarning, 0, kLogDeviceResult, text.data(), text.size());
}

}  // namespace hidp11
