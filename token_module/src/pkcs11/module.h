// Module-wide state of the PKCS#11 layer and the small helpers its exported functions share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "p11.h"

namespace tovelin11 {

extern std::atomic<bool> isInitialized;
extern std::atomic<bool> cachingReadAllObjects;

// moduleLock: orders the exported functions' work on the sessions and the token;
// recursive because some of them call others while holding it. Taken before the session table's
// lock and the token layer's locks.
std::recursive_mutex& moduleLock();

// A slot id of the module's four slots.
bool isSlotId(CK_SLOT_ID slot);
// The slot holds a token (a slot id of the module).
bool tokenPresent(CK_SLOT_ID slot);

bool isMozillaProcess(int processId);

// A number the token gives in 4 bytes, at the host's width: the token's all-ones is "unavailable",
// which a host reads as its own CK_UNAVAILABLE_INFORMATION.
inline CK_ULONG hostUlong(uint32_t tokenValue) {
  return tokenValue == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : tokenValue;
}

// Blank-padded, unterminated text field.
void padText(CK_UTF8CHAR* field, size_t width, const char* text);

}  // namespace tovelin11
