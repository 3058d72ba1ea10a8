/*
 * Decides whether a PKCS#11 module may be bound by comparing resolved paths with a
 * semicolon-separated allow list. checkModuleBinding takes one module name or a whole junction
 * configuration, puts the libraries it names through moduleAllowed, and sets the output path and
 * configuration only on success. A refused name goes back through a pointer, in the form
 * tellModuleRefusal reports.
 */
#include "webapi/modules.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>

#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Resolves links and ".." so that two spellings of one file compare equal. An empty result means
// the path names nothing that exists, and moduleAllowed never counts it as a match.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), buf)) return {};
  return buf;
}

// The value of an INI line as the junction reads it: after the first "=" (or ":"), cut at a ";" that
// follows white space, trimmed.
bool iniPair(const std::string& line, std::string& key, std::string& value) {
  size_t sep = line.find('=');
  if (sep == std::string::npos) sep = line.find(':');
  if (sep == std::string::npos) return false;
  key = trimWhite(line.substr(0, sep));
  value = line.substr(sep + 1);
  // Starts at 1 because the test looks one byte back: "a ;b" is cut to "a", while "a;b" stays
  // whole.
  for (size_t i = 1; i < value.size(); ++i)
    if (value[i] == ';' && std::isspace(static_cast<unsigned char>(value[i - 1]))) {
      value.resize(i);
      break;
    }
  value = trimWhite(value);
  return true;
}

}  // namespace

bool moduleAllowed(const std::string& path, const std::string& allowList) {
  std::string real = realPath(path);
  if (real.empty()) return false;
  for (const std::string& entry : splitString(allowList, ";")) {
    std::string allowed = realPath(trimWhite(entry));
    if (!allowed.empty() && allowed == real) return true;
  }
  return false;
}

std::string tellModuleRefusal(const std::string& refused, const std::string& configPath) {
  const std::string message =
      "The PKCS#11 module " + refused + " may not be bound: it is not in TQ_CRYPTOKI_ALLOW of " + configPath;
  reportEvent(message, kRecordError);
  sayFailure(message + " (add it there to let pages bind it)");
  return message;
}

int checkModuleBinding(int type, const std::string& text, const std::string& allowList,
                       const std::string& programFolder, std::string& modulePath, std::string& configText,
                       std::string* refused) {
  auto refuse = [&](const std::string& module) {
    if (refused) *refused = module;
    return static_cast<int>(kBadCryptokiType);
  };
  if (refused) refused->clear();
  if (type == 0) {
    // The folder is joined without a separator, so programFolder has to end in "/".
    std::string path = text.find('/') == std::string::npos ? programFolder + text : text;
    if (!moduleAllowed(path, allowList)) return refuse(path);
    modulePath = realPath(path);
    configText.clear();
    return 0;
  }
  if (type != 1) return kBadCryptokiType;
  // Every module the junction would load must be one a page may bind; an indented line continues the
  // previous value, so it is refused after a module line.
  bool afterLibrary = false;
  for (std::string line : splitString(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = trimWhite(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    // Indentation is tested on the raw line, since trimming has removed it from the other copy.
    if (std::isspace(static_cast<unsigned char>(line[0]))) {
      if (afterLibrary) return refuse(trimmed);
      continue;
    }
    // Reached only by an unindented line with content. Blank and comment lines skip this reset, so
    // an indented line after them still counts as continuing the module line.
    afterLibrary = false;
    std::string key, value;
    if (trimmed[0] == '[' || !iniPair(trimmed, key, value)) continue;
    // The key's case is ignored and only its start is compared, so "Library_0" is checked too.
    if (toLower(key).rfind("library_", 0) != 0) continue;
    afterLibrary = true;
    if (value == "UNKNOWN") continue;
    if (!moduleAllowed(value, allowList)) return refuse(value);
  }
  modulePath = programFolder + kJunctionModuleName;
  configText = text;
  return 0;
}

}  // namespace webapi
