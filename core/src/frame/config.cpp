/*
 * Parses a line-based file of quoted values into a process-wide list and answers lookups from it.
 * A read must come before any lookup, and each new read empties the list first. Comment and
 * section lines stay in the list as flagged entries, which lookups pass over. Nothing here takes a
 * lock.
 */
#include "frame/config.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "plat/dynload.h"
#include "pki/regularfile.h"
#include "frame/result_codes.h"

namespace kmtvxe {
namespace {

constexpr size_t kMaxLine = 9999;

struct ConfigState {
  std::string path;
  std::vector<ConfigEntry> entries;
};

// Built at first use, so it is ready even when log.cpp reads the file from its load-time
// constructor.
ConfigState& config() {
  static ConfigState s;
  return s;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int readConfigFile(const std::string& path) {
  ConfigState& st = config();
  st.entries.clear();
  // The path is remembered before the file is opened, so a later call with an empty path tries the
  // same file again.
  if (!path.empty()) st.path = path;
  if (st.path.empty()) return kConfigAccess;
  std::ifstream in(st.path, std::ios::binary);
  if (!in) return kConfigAccess;
  struct stat sb {};
  // On Linux a folder can be opened for reading and fails only at the first read; without this
  // test it would pass for an empty file.
  if (stat(st.path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return kConfigAccess;

  bool continuing = false;
  ConfigEntry pending;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // files written on Windows
    if (line.size() > kMaxLine) break;
    // Tested before the blank and '#' checks, so inside an open value such lines are value text.
    // The lines K="a, then b, then c" give a, b and c joined by CR LF.
    if (continuing) {
      auto q = line.find('"');
      if (q != std::string::npos) {
        line.erase(q, 1);
        pending.value += "\r\n" + line;
        st.entries.push_back(pending);
        continuing = false;
      } else {
        pending.value += pending.value.empty() ? line : "\r\n" + line;
      }
      continue;
    }
    if (line.empty()) continue;
    // Only the first column counts: an indented '#' is parsed as a key.
    if (line[0] == '#' || line[0] == '[') {
      ConfigEntry e;
      e.value = line;
      (line[0] == '#' ? e.comment : e.section) = true;
      st.entries.push_back(e);
      continue;
    }
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t keyStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
    std::string key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
    // A key with nothing after it is skipped without an error and adds no entry.
    if (i == line.size()) continue;
    if (line[i] != '"') return kNoOpeningQuote;
    std::string rest = line.substr(i + 1);
    pending = ConfigEntry();
    pending.key = key;
    auto q = rest.find('"');
    if (q != std::string::npos) {
      rest.erase(q, 1);
      pending.value = rest;
      st.entries.push_back(pending);
    } else {
      pending.value = rest;
      continuing = true;
    }
  }
  // A value still open when reading stops is kept with the text gathered so far.
  if (continuing) st.entries.push_back(pending);
  return kOk;
}

// With TQ_LOG="true" and TQ_LOG_PATH="a.log", the key LOG gives "true;a.log" and kNoSuchKey. An
// exact match found later replaces such a joined text.
int getConfigValue(const std::string& key, std::string& out) {
  out.clear();
  if (key.empty()) return kNoSuchKey;
  for (const auto& e : config().entries) {
    if (e.comment || e.section) continue;
    if (e.key == key) {
      out = e.value;
      return kOk;
    }
    if (e.key.find(key) != std::string::npos) {
      if (!out.empty()) out += ";";
      out += e.value;
    }
  }
  return kNoSuchKey;
}

// The reference is to the live list, which the next readConfigFile() clears and refills.
const std::vector<ConfigEntry>& configEntries() { return config().entries; }

std::string libraryPath() {
  static const std::string p = plat::modulePathOf(reinterpret_cast<const void*>(&libraryPath));
  return p;
}

std::string libraryDir() { return plat::folderOf(libraryPath()); }

std::string configPathFor(const std::string& modulePath) {
  std::string dir = plat::folderOf(modulePath);
  std::string file = modulePath.substr(dir.size());
  // Cuts at the first dot of the file name, so /opt/libx.so.1 gives /opt/libx.cfg; a name without
  // a dot is kept whole.
  return dir + file.substr(0, file.find('.')) + ".cfg";
}

bool isFileReadable(const std::string& path) {
  PKI_RegularFile f;
  return f.open(path.c_str()) == 0;
}

}  // namespace kmtvxe
