// Process-wide PIN-cache policy, read from the registry whenever the PIN information is asked for, and
// used by authentication.
#pragma once

#include <cstdint>

namespace quill {

constexpr const char* kPolicyKey = "Software\\Velmorin\\Tovelin Minidriver";
constexpr uint32_t kPolicyUnset = 0xFFFFFFFF;
constexpr uint32_t kPolicyTimed = 1;
constexpr uint32_t kDefaultCacheTime = 9;

struct PinCacheState {
  uint32_t policy = kPolicyUnset;
  uint32_t cacheTime = kPolicyUnset;
  bool firstAuthSeen = false;
  bool haveTimestamp = false;
  int64_t loginTime = 0;  // seconds
  uint32_t deauthCounter = 0;
};

// Shared by every card context of the process, unguarded as the card layer serialises per card.
PinCacheState& pinCache();

}  // namespace quill
