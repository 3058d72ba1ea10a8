#include "plat/hidsettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "plat/filetext.h"
#include "plat/paths.h"

namespace plat {
namespace {

// A few short entries: anything near this is not a settings file.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks one entry and keeps its value; the problem, without the value, otherwise.
std::string takeEntry(HidTokenSettings& out, const std::string& section, const std::string& n,
                      const std::string& v) {
  if (section.empty()) return n + " comes before the [hid_token] section";
  if (section != "hid_token") return "unknown section [" + section + "]";
  if (n == "initial_user_pin") {
    if (v.size() < 4 || v.size() > 16) return "initial_user_pin must have 4 to 16 characters";
    out.initialUserPin = v;
  } else if (n == "device_auth_key") {
    std::array<uint8_t, 16> key{};
    bool ok = v.size() == 32;
    for (size_t i = 0; ok && i < 16; ++i) {
      int hi = hexDigit(v[2 * i]), lo = hexDigit(v[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      if (ok) key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) return "device_auth_key must be 32 hex digits";
    out.devAuthKey = key;
  } else if (n == "device_filter") {
    // The module's smart-key mutex is named "Global\\" + the filter in 256 bytes.
    if (v.empty() || v.size() > 248) return "device_filter must have 1 to 248 characters";
    out.deviceFilter = v;
  } else {
    return "unknown key " + n;
  }
  return {};
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(blanks);
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Reads the INI text: "[section]", "name = value" (or "name: value"), comments from ";" or "#" at a
// line's start or from " ;" within it, blank lines. Every problem is reported at its own line, all of
// them in one line of text: "line 1: syntax error; line 4: ...".
std::string parseSettings(const std::string& fileText, HidTokenSettings& out) {
  std::string problems, section, line;
  auto report = [&](int number, const std::string& what) {
    problems += (problems.empty() ? "" : "; ") + std::string("line ") + std::to_string(number) + ": " + what;
  };
  std::istringstream lines(fileText);
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    std::string text = trimmed(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    for (size_t i = 1; i < text.size(); ++i)
      if (text[i] == ';' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
        text = trimmed(text.substr(0, i));
        break;
      }
    if (text[0] == '[') {
      const size_t close = text.find(']');
      if (close == std::string::npos)
        report(number, "syntax error: a section needs its ]");
      else
        section = trimmed(text.substr(1, close - 1));
      continue;
    }
    const size_t equals = text.find_first_of("=:");
    const std::string name = equals == std::string::npos ? std::string() : trimmed(text.substr(0, equals));
    if (name.empty()) {
      report(number, "syntax error: not a [section], a name = value or a comment");
      continue;
    }
    const std::string problem = takeEntry(out, section, name, trimmed(text.substr(equals + 1)));
    if (!problem.empty()) report(number, problem);
  }
  return problems;
}

}  // namespace

std::string hidTokenSettingsFile() {
  std::string v = env("VELMORIN_HID_SETTINGS");
  if (!v.empty()) return v;
  if (geteuid() == 0) return "/etc/velmorin/hid_token.conf";
  std::string base = userConfigDir();
  if (base.empty()) base = "/.config";
  return base + "/velmorin/hid_token.conf";
}

bool loadHidTokenSettings(HidTokenSettings& out, std::string& error) {
  HidTokenSettings result;
  const std::string path = hidTokenSettingsFile();
  // The file holds a key: one that others could read or change is not used. Judged on the open file, so
  // that what is judged is what is read; a link in its place is refused rather than followed.
  const FileText file = readFileText(
      path, kMaxSettingsBytes,
      [&path](const struct stat& st) -> std::string {
        if (st.st_uid != ::geteuid())
          return "owned by another user, so it is not used; give it to this user (chown) and chmod 600 it";
        if ((st.st_mode & 077) != 0)
          return "group or others may read or change it, so it is not used; chmod 600 " + path;
        return {};
      },
      O_NOFOLLOW);
  switch (file.fault) {
    case FileText::Fault::None:
      break;
    case FileText::Fault::CannotOpen:
      if (file.error == ENOENT) {
        if (!env("VELMORIN_HID_SETTINGS").empty())
          result.note =
              path + ": no such file (VELMORIN_HID_SETTINGS names it), so the built-in values are used";
        out = result;
        return true;
      }
      error = path + ": " + std::strerror(file.error);
      return false;
    case FileText::Fault::CannotRead:
      error = path + ": " + std::strerror(file.error);
      return false;
    case FileText::Fault::NotRegular:
      error = path + ": not a regular file but " + fileKind(file.status.st_mode);
      return false;
    case FileText::Fault::Refused:
      error = path + ": " + file.refusal;
      return false;
    case FileText::Fault::TooLarge:
      error = path + ": larger than " + std::to_string(kMaxSettingsBytes / 1024) +
              " KiB, which no settings file is";
      return false;
  }
  const std::string problems = parseSettings(file.text, result);
  if (!problems.empty()) {
    error = path + ": " + problems;
    return false;
  }
  result.file = path;
  out = result;
  return true;
}

}  // namespace plat
