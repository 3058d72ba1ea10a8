// Loading of the PKCS#11 engine through OpenSSL's dynamic engine.
#define OPENSSL_API_COMPAT 0x10100000L
#include "apiwrapper_engine.h"

#include <limits.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <vector>

#include "configlog.h"
#include "plat/dynload.h"
#include "plat/settings.h"
#include "resultcodes.h"
#include "state.h"

namespace kmtvxe {

const char kEngineFileName[] = "kmtvxe_p11engine.so";

namespace {

std::string realFolder(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return {};
  std::string s = buf;
  if (s.back() != '/') s += '/';
  return s;
}

// The engine folder comes from callers such as web pages, so only folders this installation names
// may supply the code OpenSSL will run: the library's own, the system engine folder, and those the
// library's configuration lists under TQ_ENGINE_DIR (";"-separated).
bool folderAllowed(const std::string& folder) {
  std::string f = realFolder(folder);
  if (f.empty()) return false;
  std::vector<std::string> allowed = {libraryDir(), plat::systemDir()};
  std::string configured;
  getConfigValue("TQ_ENGINE_DIR", configured);
  size_t start = 0;
  while (start <= configured.size() && !configured.empty()) {
    size_t semi = configured.find(';', start);
    allowed.push_back(configured.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  for (const auto& a : allowed)
    if (!a.empty() && realFolder(a) == f) return true;
  return false;
}

// The code of OpenSSL's first queued failure, and the text of the next one for the log.
int engineFailure(std::string& detail) {
  unsigned long first = ERR_get_error();
  int code = dsoReasonToCode(first & 0xFFF);
  unsigned long next = ERR_get_error();
  if (next != 0) {
    char text[256];
    ERR_error_string_n(next, text, sizeof text);
    detail = text;
  }
  ERR_clear_error();
  return code;
}

}  // namespace

int loadEngine(const char* engineDir, std::string& detail) {
  EngineState& eng = state().engine;
  ENGINE_load_builtin_engines();
  ERR_clear_error();

  std::string dir = engineDir ? engineDir : "";
  std::string enginePath;
  std::string directory;
  bool inSystemDir = false;
  if (!dir.empty()) {
    // The caller's text is glued to the file name as it is: it must end with the separator.
    enginePath = dir + kEngineFileName;
    directory = dir;
  } else {
    directory = plat::systemDir();
    inSystemDir = true;
    enginePath = directory + "/" + kEngineFileName;
  }
  if (!folderAllowed(plat::folderOf(enginePath))) return kEngineAccess;
  if (!isFileReadable(enginePath)) return kEngineAccess;
  ENGINE* e = ENGINE_by_id("dynamic");
  if (!e) return engineFailure(detail);
  auto failWith = [&](int code) {
    ENGINE_free(e);
    eng.engine = nullptr;
    return code;
  };
  if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", enginePath.c_str(), 0)) return failWith(engineFailure(detail));
  if (!ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) return failWith(engineFailure(detail));

  const std::string& bound = state().binding.boundModulePath;
  // An absolute module path names its file already; only a bare name is looked for beside the engine.
  std::string modulePath;
  if (!bound.empty() && bound[0] == '/')
    modulePath = bound;
  else
    modulePath = directory + (inSystemDir ? "/" : "") + bound;
  if (!isFileReadable(modulePath)) return failWith(kEngineModuleAccess);
  if (!ENGINE_ctrl_cmd_string(e, "MODULE_PATH", modulePath.c_str(), 0))
    return failWith(engineFailure(detail));
  if (!ENGINE_init(e)) return failWith(engineFailure(detail));

  eng.engine = e;
  eng.loaded = true;
  eng.directory = directory;
  eng.inSystemDir = inSystemDir;
  return 0;
}

}  // namespace kmtvxe
