// Module-wide state of the PKCS#11 layer and the helpers every entry point uses.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "p11.h"
#include "service_log.h"

namespace tovelin11 {

inline constexpr CK_ULONG kSlots = 4;

extern std::atomic<bool> isInitialized;
extern std::atomic<bool> notificationsEnabled;
extern std::atomic<bool> cachingReadAllObjects;

// Guards the session table and the work on the token; recursive because some entry points call
// others while holding it.
std::recursive_mutex& moduleLock();

// The options file beside the module: its path with the extension replaced by ".cfg".
std::string configurationPath(const std::string& modulePath);
void readConfiguration();

bool isMozillaProcess(int processId);

// The slot holds a token (slot below kSlots).
bool tokenPresent(CK_SLOT_ID slot);

// Blank-padded, unterminated text field.
void padText(CK_UTF8CHAR* field, size_t width, const char* text);

// Entry line: the function's name alone at INFO.
inline void logEntry(const char* function) { TLOG_INFO("%s", function); }
// Exit line "%s: ID: %d" (INFO on success, WARN otherwise); returns rv.
inline CK_RV leave(const char* function, int exitId, CK_RV rv) {
  if (tovelin::loggingOn) {
    if (rv == CKR_OK)
      TLOG_INFO("%s: ID: %d", function, exitId);
    else
      TLOG_WARN("%s: ID: %d", function, exitId);
  }
  return rv;
}

// Results of the token layer travel as int; vendor codes (0x82xxxxxx) keep their 32-bit value.
inline CK_RV fromToken(int rc) { return static_cast<CK_RV>(static_cast<uint32_t>(rc)); }

}  // namespace tovelin11
