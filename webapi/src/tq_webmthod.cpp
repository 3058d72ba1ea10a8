// Dispatch table, the set-up and page-service methods, and the answer of methods not built yet.
#include "tq_webmthod.h"

#include "app.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/eventlog.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Not built yet: the method's failure reply, as when its core export is missing.
void notBuilt(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  call.logResult(kNoCoreFunction, __LINE__);
  std::string body = jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\"",
                                {int(kNoCoreFunction), resultMessage(kNoCoreFunction)});
  body += m.defaultMembers[0] ? std::string(", ") + m.defaultMembers + " }" : std::string(" }");
  call.reply(body);
}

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

#define M(name) "/MirabexWebAPI/" #name, #name

}  // namespace

void initVXEMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int code = 0;
  std::string message = reloadCoreLibrary(code);
  writeLog(code, code == 0 ? kRecordInformation : kRecordError, message);
  call.reply(shortReplyBody(code, message));
}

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
  static const std::vector<WebMethod> table = {
      {M(TQ_InitVXE), initVXEMethod, ""},
      {M(TQ_InitENG), initENGMethod, ""},
      {M(TQ_SetCryptoki), setCryptokiMethod, ""},
      {M(TQ_InitializeToken), notBuilt, ""},
      {M(TQ_InitializeUserPIN), notBuilt, ""},
      {M(TQ_Login), notBuilt, "\"tq_opTokenInfo\": { \"tq_opSlotId\": 0 , \"tq_opTokenInfo\": \"\"}"},
      {M(TQ_Logout), notBuilt, ""},
      {M(TQ_CheckToken), notBuilt, "\"tq_opPresent\": 0"},
      {M(TQ_GetSlotCount), notBuilt, "\"tq_opSlotCount\": 0"},
      {M(TQ_GetSlotInfo), notBuilt,
       "\"tq_opLabel\": \"\",  \"tq_opManufacturerID\": \"\",  \"tq_opModel\": \"\",  \"tq_opSerialNumber\": "
       "\"\""},
      {M(TQ_GetTokenCertsInfo), notBuilt,
       "\"tq_opKeyIDs\": \"\",  \"tq_opSubjects\": \"\",  \"tq_opPublicKeys\": \"\""},
      {M(TQ_GetPubKeys), notBuilt, "\"tq_opSubjects\": \"\",  \"tq_opPublicKeys\": \"\""},
      {M(TQ_GetCertById), notBuilt, "\"tq_opCertificate\": \"\""},
      {M(TQ_GetPublicObject), notBuilt, "\"tq_opCert\": \"\",  \"tq_opPubkey\": \"\""},
      {M(TQ_CheckCertUsage), notBuilt, ""},
      {M(TQ_GenRandom), notBuilt, "\"tq_opHexRnadomString\": \"\""},
      {M(TQ_GetRandom), notBuilt, "\"tq_opHexRnadomString\": \"\""},
      {M(TQ_GenHash), notBuilt, "\"tq_opHexDigest\": \"\""},
      {M(TQ_GenHashByToken), notBuilt, "\"tq_opHexDigest\": \"\""},
      {M(TQ_GetCertInfo), notBuilt, "\"tq_opSubject\": \"\",  \"tq_opPubKey\": \"\",  \"tq_opKeyId\": \"\""},
      {M(TQ_GetCN), notBuilt, "\"tq_opCN\": \"\""},
      {M(TQ_InjectCert), notBuilt, "\"tq_opInformation\": \"\""},
      {M(TQ_GetKeyPairs), notBuilt, "\"tq_opKeyPairs\": \"\""},
      {M(TQ_GetKeysID), notBuilt, "\"tq_opKeysID\": \"\""},
      {M(TQ_GenCSR), notBuilt, "\"tq_opCSR\": \"\",  \"tq_opX509CSR\": \"\""},
      {M(TQ_GenCertIssueReq), notBuilt, "\"tq_opRACertificate\": \"\",  \"tq_opCertIssueReq\": \"\""},
      {M(TQ_GenCertReReq), notBuilt, "\"tq_opRACertificate\": \"\",  \"tq_opCertReReq\": \"\""},
      {M(TQ_GetTokenPubkeys), notBuilt, "\"tq_opPublicKeys\": \"\""},
      {M(TQ_ChangePIN), notBuilt, ""},
      {M(TQ_GetInfoCertificate), notBuilt, "\"tq_opInfo\": \"\""},
      {M(TQ_Import), notBuilt, "\"tq_opKeyID\": \"\",  \"tq_opKeyIDLen\": 0"},
      {M(TQ_DeleteObject), notBuilt, ""},
      {M(TQ_GenSymmetricKey), notBuilt, "\"tq_opKeyHandle\": 0"},
      {M(TQ_GetSecKeyHandle), notBuilt,
       "\"tq_opKeyLabel\": \"\",  \"tq_opKeyHandle\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0]"},
      {M(TQ_GenKeyPair), notBuilt,
       "\"tq_opSlotId\": 0,  \"tq_opPrvKeyHandle\": 0,  \"tq_opPubKeyHandle\": 0,  \"tq_opKeyId\": \"\""},
      {M(TQ_SetCryptMech), notBuilt, ""},
      {M(TQ_DoCrypt), notBuilt,
       "\"tq_opOutputData\": \"\",  \"tq_opOutputDataLen\": 0,  \"tq_opOutputDataBase64\": \"\",  "
       "\"tq_opOutputDataBase64Len\": 0"},
      {M(TQ_SelectCertificate), selectCertificateMethod, ""},
      {M(TQ_SetSignMech), setSignMechMethod, ""},
      {M(TQ_Sign), signMethod, ""},
      {M(TQ_BrowserCompatible), browserCompatible, ""},
      {M(TQ_GetMirabexVersion), getMirabexVersion, ""},
      {M(TQ_GetTokenSessionInfo), notBuilt,
       "\"tq_opSlotID\": 0,  \"tq_opFlags\": 0,  \"tq_opState\": 0,  \"tq_opDeviceError\": 0"},
      {M(TQ_GetCerts), notBuilt,
       "\"tq_opCerts\": \"\",  \"tq_opKeyIDs\": \"\",  \"tq_opSubjects\": \"\",  \"tq_opPublicKeys\": \"\""},
      {M(TQ_SetConfig), setConfig, ""},
      {M(TQ_FetchLastLogs), notBuilt,
       "\"tq_opCryptoModuleLogs\": \"\",  \"tq_opCryptoModuleLogsLen\": 0,  \"tq_opKMTLogs\": \"\",  "
       "\"tq_opKMTLogsLen\": 0"},
  };
  return table;
}

}  // namespace webapi
