// Profile lists (profiles.ini) as the certificate installer reads them from a user's folder.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream ini(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> profiles;
  const std::string base = "/home/u/.mozilla/firefox/";
  bool any = seedwarden::readProfileList(ini, base, profiles);
  if (profiles.size() > seedwarden::kMaxProfiles || (!any && !profiles.empty())) __builtin_trap();
  // Every profile stays below the browser's folder.
  for (const auto& p : profiles)
    if (p.compare(0, base.size(), base) != 0 || p.size() == base.size() ||
        p.find("/../") != std::string::npos)
      __builtin_trap();
  return 0;
}
