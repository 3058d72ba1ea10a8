// "TQ_InitENG" and "TQ_SetCryptoki": the core library's engine and its PKCS#11 module.
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/modules.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Sets up the core library on request: one handler passes it an engine folder, the other a PKCS#11
// module. Both check what the request names against the program's folder or the configuration
// before the export is called. The module handler reloads the library first, so the module is set
// on the fresh copy.
constexpr size_t kPathLimit = 1023;

// Only the program's own folder may supply the engine, besides the system's (the empty prefix).
bool engineFolderAllowed(const std::string& prefix) {
  if (prefix.empty()) return true;
  // Adds the slash before comparing, so "/opt/app" matches a program folder of "/opt/app/". The
  // comparison is exact text: another spelling of the same folder is refused.
  std::string folder = prefix.back() == '/' ? prefix : prefix + "/";
  return folder == app().programFolder;
}

}  // namespace

// Carries one code through parsing, folder check and export, so a single reply at the end serves
// success and failure.
void initENGMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int code = 0;
  std::string prefix;
  if (!call.tokenize())
    code = kBadInputJson;
  else
    code = call.copyText(call.find("tq_ipEngPath"), prefix, kPathLimit, true);
  if (code == 0 && !engineFolderAllowed(prefix)) code = kFileAccess;
  if (code == 0) {
    auto initENG = app().core.fn<initENG_fn>("initENG");
    // The export gets the prefix with a closing slash; an empty one stays empty and does not turn
    // into "/".
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    if (!initENG || initENG(prefix.c_str(), &code) != 0) code = kNoCoreFunction;
  }
  call.logResult(code, __LINE__);
  call.replyShort(code);
}

void setCryptokiMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int code = 0;
  std::string message = reloadCoreLibrary(code);
  // A failed reload ends the request with the message the reload produced, before the parameters
  // are read.
  if (code != 0) {
    call.logResult(code, __LINE__, message);
    return call.reply(shortReplyBody(code, message));
  }
  std::string text;
  int type = 0;
  if (!call.tokenize()) {
    code = kBadInputJson;
  } else {
    const json_tok* typeTok = call.find("tq_ipCryptokiType");
    const json_tok* textTok = call.find("tq_ipCryptoki");
    if (!typeTok || !textTok)
      code = kBadInputJson;
    else if ((code = call.number(typeTok, type, 0, 1, kBadCryptokiType)) == 0)
      code = call.copyText(textTok, text, kPathLimit, true);
  }
  std::string modulePath, configText, refused;
  if (code == 0) {
    // Type 1 text is unescaped before the check, so the check sees the same text that is used
    // afterwards.
    if (type == 1) unescapeText(text);
    code = checkModuleBinding(type, text, app().config.moduleAllowList, app().programFolder, modulePath,
                              configText, &refused);
  }
  // The detailed message goes to the log, while the page receives the fixed kModuleRefusalReply.
  if (!refused.empty()) {
    const std::string message = tellModuleRefusal(refused, app().programFolder + kConfigFileName);
    call.logResult(code, __LINE__, message);
    return call.reply(shortReplyBody(code, kModuleRefusalReply));
  }
  if (code == 0) {
    // Receives the path and text produced by checkModuleBinding, not the request's own string.
    auto setCryptoki = app().core.fn<setCryptoki_fn>("setCryptoki");
    if (!setCryptoki || setCryptoki(modulePath.c_str(), configText.c_str(), &code) != 0)
      code = kNoCoreFunction;
  }
  call.logResult(code, __LINE__);
  call.replyShort(code);
}

}  // namespace webapi
