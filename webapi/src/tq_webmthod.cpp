// Dispatch table and the page-service methods: bridge, version, configuration and module logs.
#include "tq_webmthod.h"

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/eventlog.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Maps request paths to their handlers and itself answers the requests about the service: the
// bridge page, the version, the dialog language and the module's logs. Apart from the bridge page,
// a handler here wraps the connection in a MethodCall, logs the outcome and then replies through
// that same call, so an error path has to do both before it returns. The state is shared through
// app(): setConfig changes the dialog language there, and reloadCoreLibrary loads the core from
// which fetchLastLogs then looks up its function.
void browserCompatible(hs_conn* nc, hs_http_msg*, const WebMethod&) {
  sendReply(nc, htmlReply(app().replyOrigin, app().bridge));
}

void getMirabexVersion(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  const int major = WEBAPI_VERSION_MAJOR, minor = WEBAPI_VERSION_MINOR, build = WEBAPI_VERSION_PATCH,
            revision = WEBAPI_VERSION_TWEAK;
  std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) +
                        "." + std::to_string(revision);
  call.logResult(0, __LINE__);
  call.reply(
      jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\",  \"tq_opVersion\": \"%s\",  "
                 "\"tq_opMajor\": %d,  \"tq_opMinor\": %d,  \"tq_opBuild\": %d,  \"tq_opRevision\": %d  }",
                 {0, resultMessage(0), version, major, minor, build, revision}));
}

void setConfig(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  if (!call.tokenize()) {
    call.logResult(kBadInputJson, __LINE__);
    return call.replyShort(kBadInputJson);
  }
  std::string items[10];
  int count = 0;
  // The list is optional: without it, or with an empty first item, the call succeeds and the
  // language stays as it was. Up to ten items are read, though only the first has an effect.
  if (call.find("tq_ipConfig")) {
    int rc = call.textArray("tq_ipConfig", 10, 4095, items, count);
    if (rc != 0) {
      call.logResult(rc, __LINE__);
      return call.replyShort(rc);
    }
  }
  if (count > 0 && !items[0].empty()) app().dialogLanguage = toLower(items[0]);
  call.logResult(0, __LINE__);
  call.replyShort(0);
}

// The module's logs: read twice, for the length and then for the text.
void fetchLastLogs(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string logs;
  int length = 0;
  // Every way out below passes here. A nonzero code clears both the text and its length, so a
  // failed reply never carries half-read logs. The KMT members stay in the reply with fixed empty
  // values.
  auto finish = [&](int code, int line) {
    if (code != 0) logs.clear(), length = 0;
    call.logResult(code, line);
    call.replyMembers(
        code,
        " \"tq_opCryptoModuleLogs\": \"%s\",  \"tq_opCryptoModuleLogsLen\": %d,  \"tq_opKMTLogs\": "
        "\"%s\",  \"tq_opKMTLogsLen\": %d  }",
        {logs, length, "", 0});
  };
  // What a module logs is for pages the configuration names, never for any page.
  if (!app().config.originCheck) return finish(kOriginRefused, __LINE__);
  if (!call.tokenize() || !call.find("tq_ipLogConfig")) return finish(kBadInputJson, __LINE__);
  // The loop stops at the first missing index and the rest stay zero: [2, 5] hands the core 2, 5,
  // 0. Ten numbers are checked, but only the first three are passed on.
  int config[10] = {0};
  for (int i = 0; i < 10; ++i) {
    const json_tok* t = call.find("tq_ipLogConfig[" + std::to_string(i) + "]");
    if (!t) break;
    if (int rc = call.number(t, config[i], kIntMin, kIntMax, kBadLogConfig)) return finish(rc, __LINE__);
  }
  auto fn = app().core.fn<fetchLastLogs_fn>("fetchLastLogs");
  int rc = 0;
  // Two results must be told apart: a nonzero return value becomes kNoCoreFunction, while rc holds
  // a code that is passed to the page as it is. The null buffer makes this call ask for the length
  // only.
  if (!fn || fn(config[0], config[1], config[2], nullptr, &length, 0, 0, &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  if (rc != 0) return finish(rc, __LINE__);
  constexpr int kMaxLogs = 64 << 20;
  OutputBuffer text;
  // The sign and the cap of 67,108,864 are tested before the cast, because a negative length would
  // turn into a huge size_t. A length of 100 allocates 201 bytes.
  if (length < 0 || length > kMaxLogs || !allocate(text, 2 * static_cast<size_t>(length) + 1))
    return finish(kNoMemory, __LINE__);
  int written = length;
  if (fn(config[0], config[1], config[2], text.data(), &written, 0, 0, &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  logs = bufferText(text);
  // The reported length is kept only if it fits the buffer without its last byte. With 201 bytes,
  // 150 is kept, while -1 or 250 is replaced by the size of the text found.
  length =
      written < 0 || static_cast<size_t>(written) > text.size() - 1 ? static_cast<int>(logs.size()) : written;
  finish(rc, __LINE__);
}

// Gives the first two initialisers of a row, path and name: M(TQ_Login) becomes
// "/MirabexWebAPI/TQ_Login", "TQ_Login".
#define M(name) "/MirabexWebAPI/" #name, #name

}  // namespace

void initVXEMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int code = 0;
  std::string message = reloadCoreLibrary(code);
  writeLog(code, code == 0 ? kRecordInformation : kRecordError, message);
  call.reply(shortReplyBody(code, message));
}

// Sets code on every path. A load result of 1 keeps the loader's own text; any other nonzero
// result becomes kNoCoreFunction with its standard message. On 0 the library's status is the code,
// so a load that worked can still return an error.
std::string reloadCoreLibrary(int& code) {
  std::string text;
  int status = 0;
  int rc = app().core.load(text, &status);
  if (rc == 1) {
    code = kCoreLoadFailed;
    return text;
  }
  if (rc == kNoCoreFunction) {
    code = kNoCoreFunction;
    return resultMessage(kNoCoreFunction);
  }
  code = rc != 0 ? kNoCoreFunction : status;
  return rc != 0 ? resultMessage(kNoCoreFunction) : text;
}

const std::vector<WebMethod>& methodTable() {
  // Built once, at the first call, and handed out by reference. A row without a fourth value keeps
  // usesLogin at true, so a method that needs no login has to say false.
  static const std::vector<WebMethod> table = {
      {M(TQ_InitVXE), initVXEMethod, false},
      {M(TQ_InitENG), initENGMethod, false},
      {M(TQ_SetCryptoki), setCryptokiMethod, false},
      {M(TQ_InitializeToken), initializeTokenMethod},
      {M(TQ_InitializeUserPIN), initializeUserPINMethod},
      {M(TQ_Login), loginMethod},
      {M(TQ_Logout), logoutMethod},
      {M(TQ_CheckToken), checkTokenMethod, false},
      {M(TQ_GetSlotCount), getSlotCountMethod, false},
      {M(TQ_GetSlotInfo), getSlotInfoMethod, false},
      {M(TQ_GetTokenCertsInfo), getTokenCertsInfoMethod},
      {M(TQ_GetPubKeys), getPubKeysMethod},
      {M(TQ_GetCertById), getCertByIdMethod},
      {M(TQ_GetPublicObject), getPublicObjectMethod},
      {M(TQ_CheckCertUsage), checkCertUsageMethod, false},
      {M(TQ_GenRandom), genRandomMethod},
      {M(TQ_GetRandom), getRandomMethod, false},
      {M(TQ_GenHash), genHashMethod, false},
      {M(TQ_GenHashByToken), genHashByTokenMethod},
      {M(TQ_GetCertInfo), getCertInfoMethod, false},
      {M(TQ_GetCN), getCNMethod, false},
      {M(TQ_InjectCert), injectCertMethod},
      {M(TQ_GetKeyPairs), getKeyPairsMethod},
      {M(TQ_GetKeysID), getKeysIDMethod},
      {M(TQ_GenCSR), genCSRMethod},
      {M(TQ_GenCertIssueReq), genCertIssueReqMethod},
      {M(TQ_GenCertReReq), genCertReReqMethod},
      {M(TQ_GetTokenPubkeys), getTokenPubkeysMethod},
      {M(TQ_ChangePIN), changePINMethod},
      {M(TQ_GetInfoCertificate), getInfoCertificateMethod, false},
      {M(TQ_Import), importMethod},
      {M(TQ_DeleteObject), deleteObjectMethod},
      {M(TQ_GenSymmetricKey), genSymmetricKeyMethod},
      {M(TQ_GetSecKeyHandle), getSecKeyHandleMethod},
      {M(TQ_GenKeyPair), genKeyPairMethod},
      {M(TQ_SetCryptMech), setCryptMechMethod, false},
      {M(TQ_DoCrypt), doCryptMethod},
      {M(TQ_SelectCertificate), selectCertificateMethod},
      {M(TQ_SetSignMech), setSignMechMethod, false},
      {M(TQ_Sign), signMethod},
      {M(TQ_BrowserCompatible), browserCompatible, false},
      {M(TQ_GetMirabexVersion), getMirabexVersion, false},
      {M(TQ_GetTokenSessionInfo), getTokenSessionInfoMethod},
      {M(TQ_GetCerts), getCertsMethod},
      {M(TQ_SetConfig), setConfig, false},
      {M(TQ_FetchLastLogs), fetchLastLogs, false},
  };
  return table;
}

}  // namespace webapi
