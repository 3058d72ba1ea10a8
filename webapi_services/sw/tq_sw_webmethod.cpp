/*
 * Answers the slot watcher's HTTP requests: it binds the token module a page names and holds a
 * long poll until the token's slot changes. A request passes the origin check, is dispatched by
 * its path, and has its JSON body read. A watch request does the one-time set-up and the token
 * lookup under slotEventLock, then arms its connection in the registry and registers with the core
 * library, leaving the reply open. The library's callback later gets only a connection ID and
 * posts the answer through the registry to the thread that owns the connection.
 */
#include "tq_sw_webmethod.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kmtvxe/kmtvxe.h"
#include "svc_request.h"
#include "svc_results.h"
#include "tq_json.h"
#include "tq_sw_app.h"
#include "tq_sw_conn.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/modules.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

using webapi::kRecordError;
using webapi::kRecordInformation;

namespace sw {
namespace {

// The limit is inclusive: copyText accepts a member of 1023 bytes and refuses one of 1024.
constexpr size_t kTextLimit = 1023;
constexpr size_t kTableLimit = 1024;
// The core library's "Failed to load the library.": a page asked for a module it may not bind.
constexpr int kModuleRefused = 509;
constexpr const char* kRunning = "Mirabex Slot Watch Web API is running";

// Slot numbers found by the latest getTokensInfo call, in ascending order. Shared by all requests,
// so it is read and rebuilt only under slotEventLock.
std::vector<int> gTokenTable;
// Set once the library is loaded and the module, if the page named one, is bound. A failed set-up
// leaves it false, so the next watch request tries again. Once it is true, TQ_SWGetSlotEvent
// ignores the module members of later requests. Guarded by slotEventLock.
bool gSetupDone = false;

using Tokens = std::unique_ptr<json_tok, decltype(&free)>;

// A body length of 0xFFFFFFFF is treated as no body, not as a size to read. The result can be
// null, so callers test it before json_find, and the tokens are released with free.
Tokens tokenize(const hs_http_msg* hm) {
  size_t len = hm->body.len == 0xFFFFFFFFu ? 0 : hm->body.len;
  return Tokens(json_tokenize(hm->body.p, len), &free);
}

// A member copied into a fixed text: refused (false) when it does not fit.
bool copyText(const json_tok* t, std::string& out) {
  // A null token stands for a missing member, so callers need no separate test. On refusal the
  // output keeps its old value.
  if (!t || t->len > kTextLimit) return false;
  out.assign(t->ptr, t->len);
  return true;
}

// The result record of a method: its code's text, or the message given, behind the location.
void methodRecord(int code, int line, const char* function, const std::string& message = "") {
  // The location goes in front of the text either way, whether it comes from the result table or
  // from the caller. Only code 0 is recorded as information.
  std::string where = webapi::locationTag(line, kWebSource, function);
  webapi::writeLog(code, code == 0 ? kRecordInformation : kRecordError,
                   message.empty() ? svc::slotWatcherResultMessage(code, &where)
                                   : webapi::prefixWithLocation(message, &where));
}

void sendPlain(hs_conn* nc, const std::string& origin, int code, const std::string& message) {
  webapi::sendReply(nc, webapi::jsonReply(origin, webapi::shortReplyBody(code, message)));
}

// Has the same four members as the body built in onSlotEvent, but here the ID is the single quoted
// string the page sent and the event is empty. There the ID is a list.
void sendSlotEventReply(hs_conn* nc, const std::string& origin, int code, const std::string& message,
                        const std::string& authId) {
  std::string body = webapi::jsonFormat(
      "{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\",  \"tq_opTokenAuthID\": \"%s\",  "
      "\"tq_opSlotEvent\": \"%s\" }",
      {code, message, authId, ""});
  webapi::sendReply(nc, webapi::jsonReply(origin, body));
}

// Checks and binds a page's module: 0, 2009 (bad type), 509 (not allowed: message tells why), 2000 (no
// setCryptoki) or the core's status.
int bindModule(const json_tok* typeTok, const json_tok* textTok, std::string& message) {
  SlotWatcherApp& a = app();
  int type = 0;
  std::string text;
  // Only types 0 and 1 pass; a type of "2" ends here before the module text is looked at.
  if (webapi::str2int(std::string(typeTok->ptr, typeTok->len), type, 0, 1) != 0)
    return webapi::kBadCryptokiType;
  if (!copyText(textTok, text)) return webapi::kBadInputJson;
  // Only type 1 text is unescaped, and only after copyText, so the 1023-byte limit applies to the
  // text as it was sent.
  if (type == 1) webapi::unescapeText(text);
  std::string modulePath, configText, refused;
  if (webapi::checkModuleBinding(type, text, a.cfg.moduleAllowList, a.folder, modulePath, configText,
                                 &refused) != 0) {
    // The reason for the refusal goes to the program's own reporting, while the page gets a fixed
    // text that does not include it.
    webapi::tellModuleRefusal(refused, a.folder + webapi::kConfigFileName);
    message = webapi::kModuleRefusalReply;
    return kModuleRefused;
  }
  auto setCryptoki = a.core.fn<setCryptoki_fn>("setCryptoki");
  int status = 0;
  // Two results are kept apart: a nonzero return means the call itself did not work, while status
  // carries the outcome of the binding and is passed on to the page.
  if (!setCryptoki || setCryptoki(modulePath.c_str(), configText.c_str(), &status) != 0)
    return webapi::kNoCoreFunction;
  return status;
}

}  // namespace

void slotWatcherRequestHandler(hs_conn* nc, int ev, void* evData) {
  if (ev != HS_EVT_HTTP_REQUEST) return;
  auto* hm = static_cast<hs_http_msg*>(evData);
  SlotWatcherApp& a = app();
  // Each request builds its own reply header: requests on other threads never share it.
  svc::RequestOrigin ro;
  // On false the request is finished here, before its path is looked at.
  if (!svc::acceptRequest(nc, hm, a.cfg, a.allowedOrigins, a.originSettings, ro)) return;
  const std::string& origin = ro.origin;
  if (hs_strref_compare("/MirabexWebAPI/TQ_SWSetCryptoki", &hm->uri) == 0) {
    TQ_SWSetCryptoki(nc, hm, origin);
  } else if (hs_strref_compare("/MirabexWebAPI/TQ_SWGetSlotEvent", &hm->uri) == 0) {
    TQ_SWGetSlotEvent(nc, hm, origin);
  } else if (hs_strref_compare("/MirabexWebAPI/TQ_SWBrowserCompatible", &hm->uri) == 0) {
    webapi::sendReply(nc, webapi::htmlReply(origin, webapi::bridgePage(ro.allowed)));
  } else if (svc::isLivenessPath(hm, "/MirabexWebAPI/TQ_SWServiceConnection")) {
    sendPlain(nc, origin, 0, kRunning);
  } else {
    // An unknown path still gets a JSON reply in the usual form, with the error in its code.
    sendPlain(nc, origin, webapi::kBadMethod, svc::slotWatcherResultMessage(webapi::kBadMethod));
  }
}

void TQ_SWSetCryptoki(hs_conn* nc, hs_http_msg* hm, const std::string& origin) {
  SlotWatcherApp& a = app();
  webapi::writeLog(0, kRecordInformation, "TQ_SWSetCryptoki is started");
  std::string loaderText;
  int status = 0;
  // Runs before the body is parsed, so a library that cannot be loaded is reported even when the
  // JSON is bad too.
  a.core.load(loaderText, &status);
  if (status != 0) {
    webapi::writeLog(status, kRecordError, loaderText);
    return sendPlain(nc, origin, status, loaderText);
  }
  int code;
  Tokens toks = tokenize(hm);
  const json_tok* typeTok = toks ? json_find(toks.get(), "tq_ipCryptokiType") : nullptr;
  const json_tok* textTok = toks ? json_find(toks.get(), "tq_ipCryptoki") : nullptr;
  std::string message;
  if (!typeTok || !textTok)
    code = webapi::kBadInputJson;
  else
    code = bindModule(typeTok, textTok, message);
  methodRecord(code, __LINE__, "TQ_SWSetCryptoki", message);
  sendPlain(nc, origin, code, message.empty() ? svc::slotWatcherResultMessage(code) : message);
}

// Replies at once only on failure. On success it returns with nothing sent, and the page waits
// until onSlotEvent posts the answer.
void TQ_SWGetSlotEvent(hs_conn* nc, hs_http_msg* hm, const std::string& origin) {
  SlotWatcherApp& a = app();
  webapi::writeLog(0, kRecordInformation, "TQ_SWGetSlotEvent is started");
  std::string serial, authId;
  // authId is captured by reference, so a failure after it was copied echoes the page's ID and an
  // earlier one sends it empty. The optional message changes the reply only; the record keeps the
  // code's own text.
  auto fail = [&](int code, int line, const std::string* message = nullptr) {
    methodRecord(code, line, "TQ_SWGetSlotEvent");
    sendSlotEventReply(nc, origin, code, message ? *message : svc::slotWatcherResultMessage(code), authId);
  };
  Tokens toks = tokenize(hm);
  if (!toks) return fail(webapi::kBadInputJson, __LINE__);
  const json_tok* typeTok = json_find(toks.get(), "tq_ipCryptokiType");
  const json_tok* textTok = json_find(toks.get(), "tq_ipCryptoki");
  const json_tok* serialTok = json_find(toks.get(), "tq_ipTokenSerial");
  const json_tok* authTok = json_find(toks.get(), "tq_ipTokenAuthID");
  if (!serialTok || !authTok) return fail(webapi::kBadInputJson, __LINE__);
  // Copied before the serial so that a refused serial is already answered with the page's ID.
  if (!copyText(authTok, authId)) return fail(webapi::kBadInputJson, __LINE__);
  if (!copyText(serialTok, serial)) return fail(webapi::kBadInputJson, __LINE__);

  // Covers the set-up flag and the token table. It is released before any reply is sent and before
  // the watch is registered, so a slow client does not hold up other requests.
  std::unique_lock<std::mutex> lock(a.slotEventLock);
  if (!gSetupDone) {
    std::string loaderText;
    int status = 0;
    a.core.load(loaderText, &status);
    std::string where = webapi::locationTag(__LINE__, kWebSource, "initVXE");
    webapi::writeLog(status, kRecordInformation, svc::slotWatcherResultMessage(status, &where));
    if (status != 0) {
      webapi::writeLog(status, kRecordError, loaderText);
      lock.unlock();
      return fail(status, __LINE__, &loaderText);
    }
    // Both members are needed to bind. With either missing the step is skipped and set-up still
    // counts as done.
    if (typeTok && textTok) {
      std::string message;
      int code = bindModule(typeTok, textTok, message);
      if (code != 0) {
        lock.unlock();
        if (message.empty()) return fail(code, __LINE__);
        methodRecord(code, __LINE__, "TQ_SWGetSlotEvent", message);
        return sendSlotEventReply(nc, origin, code, message, authId);
      }
    }
    gSetupDone = true;
  }
  int code = getTokensInfo(serial);
  // Code 5 alone is retried, at most three times, so the lookup runs four times at the most. Each
  // run rebuilds the table.
  for (int tries = 0; code == 5 && tries < 3; ++tries) code = getTokensInfo(serial);
  if (code != 0) {
    lock.unlock();
    return fail(webapi::kTokenNotConnected, __LINE__);
  }
  // A result of 0 guarantees at least one entry, so front is valid. The slot is copied before the
  // unlock because another request may clear the table right after it; of several matches the
  // lowest slot number is watched.
  int slot = gTokenTable.front();
  lock.unlock();

  auto waitForSlotEvent = a.core.fn<waitForSlotEvent_fn>("waitForSlotEvent");
  uint64_t id = currentConnectionId();
  if (!waitForSlotEvent || id == 0) return fail(webapi::kTokenNotConnected, __LINE__);
  // Armed before the call: the core library may answer as soon as it has the registration.
  registry().expect(id, origin);
  // The ID itself travels as the pointer value, so nothing has to be kept alive or freed for the
  // callback, and a connection that has ended is merely an ID the registry no longer knows.
  if (waitForSlotEvent(slot, serial.c_str(), authId.c_str(), onSlotEvent,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(id))) != 0) {
    // Without this the registry would still count a waiting request that is answered right here.
    registry().cancel(id);
    return fail(webapi::kTokenNotConnected, __LINE__);
  }
}

int getTokensInfo(const std::string& serialFilter) {
  SlotWatcherApp& a = app();
  webapi::writeLog(0, kRecordInformation, "getTokensInfo is started");
  auto result = [](int code, int line) {
    methodRecord(code, line, "getTokensInfo");
    return code;
  };
  // Only the part before the first ";" is used: "A1;B2" looks for "A1". An empty result gives an
  // empty filter.
  std::vector<std::string> parts = webapi::splitString(serialFilter, ";");
  const std::string filter = parts.empty() ? std::string() : parts.front();
  // Cleared before the first library call, so slots of an earlier lookup do not survive a failed
  // one.
  gTokenTable.clear();
  auto getSlotCount = a.core.fn<getSlotCount_fn>("getSlotCount");
  int count = 0, status = 0;
  if (!getSlotCount || getSlotCount(&count, &status) != 0) return result(webapi::kNoCoreFunction, __LINE__);
  if (status != 0) return result(status, __LINE__);
  if (count == 0) return result(2041, __LINE__);
  // With three slots, where 0 is empty, 1 holds a matching token and 2 another one, the table ends
  // as {1} and the result is 0.
  for (int slot = 0; slot < count; ++slot) {
    auto checkToken = a.core.fn<checkToken_fn>("checkToken");
    int present = -1;
    status = 0;
    if (!checkToken || checkToken(slot, &present, &status) != 0)
      return result(webapi::kNoCoreFunction, __LINE__);
    // A slot that reports an error is passed over like an empty one, so one bad reader does not
    // hide a token in another. Only a failed call ends the lookup.
    if (status != 0 || present == 0) continue;
    auto getSlotInfo = a.core.fn<getSlotInfo_fn>("getSlotInfo");
    std::vector<char> label(512), maker(512), model(512), number(512);
    if (!getSlotInfo ||
        getSlotInfo(slot, label.data(), maker.data(), model.data(), number.data(), &status) != 0)
      return result(webapi::kNoCoreFunction, __LINE__);
    if (status != 0) continue;
    // The buffer is read as a C string next, so its end is forced even if the library filled all
    // 512 bytes.
    number.back() = 0;
    if (webapi::objIsValid(0, filter, 1, number.data()) && gTokenTable.size() < kTableLimit)
      gTokenTable.push_back(slot);
  }
  if (gTokenTable.empty()) return result(webapi::kTokenNotConnected, __LINE__);
  return result(0, __LINE__);
}

// Refers to the live table, which the next getTokensInfo call clears. Read it under slotEventLock
// and copy what has to last.
const std::vector<int>& tokenTable() { return gTokenTable; }

// Called from the core library, so no exception may pass out of it: a failed allocation, for
// instance, becomes 2. It touches no connection and leaves the sending to the connection's thread.
int onSlotEvent(void* context, const char* authIdList) {
  try {
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
    if (id == 0) return 1;
    // The list is inserted without quotes because it is already JSON: ["page-1"] arrives at the
    // page as an array with one entry. A null list becomes an empty array.
    std::string body =
        std::string("{ \"tq_opErrorCode\": 0,  \"tq_opErrorMessage\": \"Token status has been changed\",  ") +
        "\"tq_opTokenAuthID\": " + (authIdList ? authIdList : "[]") +
        ",  \"tq_opSlotEvent\": \"EVENT_CHANGED\" }";
    return registry().post(id, body);
  } catch (...) {
    return 2;
  }
}

}  // namespace sw
