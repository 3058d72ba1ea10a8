#include "profiles.h"

#include "setup/tooling.h"

namespace seedwarden {
namespace {

// Lines are read in pieces of this many characters, as a 250-byte line buffer gives them.
constexpr size_t kLinePiece = 249;

// A profile path must stay inside the browser's folder: relative, without ".." components.
bool isRelativeInside(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool readProfileList(std::istream& ini, const std::string& base, std::vector<std::string>& profiles) {
  bool anyPathLine = false;
  std::string line;
  while (profiles.size() < kMaxProfiles && std::getline(ini, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (size_t at = 0; (at == 0 || at < line.size()) && profiles.size() < kMaxProfiles; at += kLinePiece) {
      std::string piece = line.substr(at, kLinePiece);
      if (piece.find("Path=") == std::string::npos) continue;
      anyPathLine = true;
      std::string rel = piece.substr(piece.find('=') + 1);
      if (!isRelativeInside(rel)) {
        setup::debugOut("Profile path outside the profile folder: %s", rel.c_str());
        continue;
      }
      profiles.push_back(base + rel);
    }
  }
  return anyPathLine;
}

}  // namespace seedwarden
