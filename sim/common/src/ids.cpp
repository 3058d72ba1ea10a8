/*
 * Checks device ids and hashes them into repeatable instance parts.
 */
#include "simdev/ids.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace simdev {

bool validDeviceId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // The cast matters: isalnum is undefined for negative char values.
  for (char ch : id)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-')) return false;
  return true;
}

std::string instanceFor(const std::string& id, int level) {
  uint32_t h = 2166136261u;  // FNV-1a
  // Unsigned arithmetic wraps at 32 bits, so %08x always gives eight digits.
  for (unsigned char ch : id) h = (h ^ ch) * 16777619u;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%d&%08x&0&0000", level, h);
  return buf;
}

}  // namespace simdev
