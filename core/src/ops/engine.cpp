// Loading of the PKCS#11 engine through OpenSSL's dynamic engine, and the keys it gives.
#define OPENSSL_API_COMPAT 0x10100000L
#include "ops/engine.h"

#include <limits.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <vector>

#include "frame/call.h"
#include "frame/config.h"
#include "frame/result_codes.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "plat/dynload.h"
#include "plat/settings.h"

namespace kmtvxe {

const char kEngineFileName[] = "kmtvxe_p11engine.so";

namespace {

// The module path is built in a field of 260 bytes.
constexpr size_t kMaxModulePath = 259;

std::string realFolder(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return {};
  std::string s = buf;
  if (s.back() != '/') s += '/';
  return s;
}

// The engine folder comes from callers such as web pages, so only folders this installation names
// may supply the code OpenSSL will run: the library's own, the system folder, OpenSSL's engines folder,
// and those the library's configuration lists under TQ_ENGINE_DIR (";"-separated).
bool folderAllowed(const std::string& folder) {
  std::string f = realFolder(folder);
  if (f.empty()) return false;
  std::vector<std::string> allowed = {libraryDir(), plat::systemDir(), plat::opensslEnginesDir()};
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

// The code of OpenSSL's first queued failure (960-977); detail gets the text of that failure, or of
// the one after it when ofNext is set.
int engineFailure(std::string& detail, bool ofNext) {
  unsigned long first = ERR_get_error();
  int code = dsoReasonToCode(first & 0xFFF);
  unsigned long described = ofNext ? ERR_get_error() : first;
  if (described != 0) {
    char text[256];
    ERR_error_string_n(described, text, sizeof text);
    detail = text;
  }
  ERR_clear_error();
  return code;
}

// The module path the engine is given: an absolute one as it is, a bare name in the engine folder.
std::string engineModulePath(const std::string& directory, bool inSystemDir) {
  const std::string& bound = state().binding.boundModulePath;
  if (!bound.empty() && bound[0] == '/') return bound;
  return directory + (inSystemDir ? "/" : "") + bound;
}

// Drops the engine and its ready flag together: left set, initENG would do nothing and every later
// PKCS#7 call would fail until the process restarts.
void releaseEngine() {
  EngineState& eng = state().engine;
  if (eng.engine) {
    ENGINE_finish(static_cast<ENGINE*>(eng.engine));
    ENGINE_free(static_cast<ENGINE*>(eng.engine));
    eng.engine = nullptr;
  }
  eng.loaded = false;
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
    // The system folder first, then OpenSSL's own engines folder, where a packaged engine lands.
    directory = plat::systemDir();
    const std::string openssl = plat::opensslEnginesDir();
    if (!isFileReadable(directory + "/" + kEngineFileName) && !openssl.empty() &&
        isFileReadable(openssl + "/" + kEngineFileName))
      directory = openssl;
    inSystemDir = true;
    enginePath = directory + "/" + kEngineFileName;
  }
  if (!folderAllowed(plat::folderOf(enginePath))) return kEngineAccess;
  if (!isFileReadable(enginePath)) return kEngineAccess;
  ENGINE* e = ENGINE_by_id("dynamic");
  if (!e) return engineFailure(detail, true);
  auto failWith = [&](int code) {
    ENGINE_free(e);
    eng.engine = nullptr;
    return code;
  };
  if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", enginePath.c_str(), 0))
    return failWith(engineFailure(detail, true));
  if (!ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) return failWith(engineFailure(detail, true));
  const std::string modulePath = engineModulePath(directory, inSystemDir);
  if (!isFileReadable(modulePath)) return failWith(kEngineModuleAccess);
  if (!ENGINE_ctrl_cmd_string(e, "MODULE_PATH", modulePath.c_str(), 0))
    return failWith(engineFailure(detail, true));
  if (!ENGINE_init(e)) return failWith(engineFailure(detail, true));

  eng.engine = e;
  eng.loaded = true;
  eng.directory = directory;
  eng.inSystemDir = inSystemDir;
  return kOk;
}

int getEVPPKey(int slot, const char* pin, const char* keyId, PKI_EvpKeyPtr& key) {
  OpCall call("getEVPPKey", __LINE__);
  // Every failure releases the engine.
  auto fail = [&](int code, int line, const std::string& detail = std::string()) {
    releaseEngine();
    return call.fail(code, line, detail);
  };
  EngineState& eng = state().engine;
  if (!eng.loaded || !eng.engine) return fail(kEngineNotLoaded, __LINE__);
  const std::string modulePath = engineModulePath(eng.directory, eng.inSystemDir);
  if (modulePath.size() > kMaxModulePath) return fail(kEngineAccess, __LINE__);
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slot, slotId);
  if (rc != kOk) return fail(rc, __LINE__);
  if (!isFileReadable(modulePath)) return fail(kEngineAccess, __LINE__);
  ENGINE* e = static_cast<ENGINE*>(eng.engine);
  ERR_clear_error();
  if (!ENGINE_ctrl_cmd_string(e, "MODULE_PATH", modulePath.c_str(), 0) ||
      !ENGINE_ctrl_cmd(e, "SLOT_ID", static_cast<long>(slotId), nullptr, nullptr, 0) ||
      !ENGINE_ctrl_cmd_string(e, "PIN", pin ? pin : "", 0) || !ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
    std::string detail;
    int code = engineFailure(detail, false);
    return fail(code, __LINE__, detail);
  }
  PKI_EvpKeyPtr loaded(ENGINE_load_private_key(e, keyId ? keyId : "", nullptr, nullptr));
  if (!loaded) {
    ERR_clear_error();
    return fail(kEngineKeyFailed, __LINE__);
  }
  key = std::move(loaded);
  return call.succeed("getEVPPKey has been run successfully.", __LINE__);
}

}  // namespace kmtvxe
