#include "container_name.h"

#include <cstdio>

#include "trace_log.h"

namespace rdrsvc {
namespace {
constexpr size_t kMaxIdDigits = 100;
}

std::string keyContainerName(const std::string& label, const std::string& id) {
  const auto* idBytes = reinterpret_cast<const unsigned char*>(id.data());
  char h[16] = "";
  if (id.size() >= 4)
    snprintf(h, sizeof h, "%x%x%x%x", idBytes[0], idBytes[1], idBytes[2], idBytes[3]);
  else if (!id.empty())
    snprintf(h, sizeof h, "%x", idBytes[0]);

  if (label.size() <= 5) {
    std::string n;
    for (size_t i = 0; i < id.size() && i < kMaxIdDigits; ++i) n += "0123456789ABCDEF"[idBytes[i] & 0x0F];
    return n;
  }

  std::string name = label.substr(0, label.find('\0'));
  size_t ms = name.find(kMsContainerSuffix);
  if (ms != std::string::npos) {
    traceLog("KeyContainerName", "The container is created by MS");
    return name.substr(0, ms);
  }
  // A text shorter than 5 characters (an early zero byte) has no room for the ID digits: kept as it is.
  size_t l = name.size() < label.size() ? name.size() : label.size();
  if (l < 5) return name;
  for (size_t k = 0; k < 3; ++k) {
    // A shorter H ends the name where its terminator lands.
    if (h[k] == '\0') return name.substr(0, l - 5 + k);
    name[l - 5 + k] = h[k];
  }
  return name;
}

}  // namespace rdrsvc
