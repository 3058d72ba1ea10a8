// The profile list of a Mozilla browser (profiles.ini), as the certificate installer reads it.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace seedwarden {

// Profiles taken from one browser's list.
constexpr size_t kMaxProfiles = 10;

// Reads a profile list: each line holding "Path=" names a profile folder, the text after its first
// "=" taken below base (base ends with "/"); at most kMaxProfiles. Paths that are absolute or climb
// out with ".." are skipped and reported through debugOut. False when no line holds "Path=".
bool readProfileList(std::istream& ini, const std::string& base, std::vector<std::string>& profiles);

}  // namespace seedwarden
