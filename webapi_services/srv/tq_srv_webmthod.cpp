/*
 * Runs the worker that serves the watchdog's HTTP and HTTPS endpoints, and answers the requests
 * made to them. The worker takes the instance guard, makes the shared sections, opens the
 * listeners and settles the allowed origins before it polls, because the request handler checks
 * each request against those origins. A restart request goes through the service frame's kill and
 * launch routines, which share one lock with the stop. The listener pointer under gWorkerMu lets
 * another thread cut a poll short.
 */
#include "tq_srv_webmthod.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "svc_listeners.h"
#include "svc_request.h"
#include "svc_results.h"
#include "tq_httpd.h"
#include "tq_json.h"
#include "tq_srv_service.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/instance.h"
#include "webapi/origin.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"

using webapi::kRecordError;
using webapi::kRecordInformation;

namespace srv {
namespace {

constexpr const char* kRunning = "Mirabex Web API is running";
constexpr const char* kWebSource = "tq_srv_webmthod";

void record(int code, int line, const char* function) {
  svc::resultRecord(svc::Program::Service, code, line, kSource, function);
}

void reply(hs_conn* nc, const std::string& origin, int code) {
  webapi::sendReply(nc,
                    webapi::jsonReply(origin, webapi::shortReplyBody(code, svc::serviceResultMessage(code))));
}

// The worker's listeners while it polls them, for a stop to wake.
std::mutex gWorkerMu;
svc::Listeners* gWorkerListeners = nullptr;

// A length of 0xFFFFFFFF counts as no body, so the tokenizer is never given that number as a size.
size_t bodyLength(const hs_http_msg* hm) { return hm->body.len == 0xFFFFFFFFu ? 0 : hm->body.len; }

}  // namespace

void ServiceWorkerThread() {
  ServiceApp& a = app();
  // The instance is settled first: a second one made afresh would take the first's sections away.
  static webapi::InstanceGuard guard;
  if (guard.acquire(a.edition.instanceName) != 0) {
    record(webapi::kInstanceExists, __LINE__, "ServiceWorkerThread");
    webapi::sayFailure("another instance of this service runs already (it holds " + a.edition.instanceName +
                       "): stop it first");
    // A return would end this thread alone and leave the two watchdog threads running; _exit ends
    // the whole process without running static destructors under them.
    _exit(1);
  }
  openSharedSpace(48, "Global\\SC_KETRO_SHARED_SPACE");
  openSharedSpace(327684, "Global\\SC_KETRO_SHARED_LOG_SPACE");

  svc::Listeners listeners;
  std::string failure;
  int code = svc::openListeners(listeners, a.cfg, a.edition.protocolMode, a.edition.defaultHttpPort,
                                a.edition.defaultHttpsPort, a.edition.capi ? "TQ_CAPI_SRV_" : "TQ_SRV_",
                                a.folder + webapi::kConfigFileName, failure);
  if (code != 0) {
    // The service keeps watching its programs without endpoints.
    record(code, __LINE__, "ServiceWorkerThread");
    webapi::sayFailure(failure + "; the programs are still watched, without endpoints");
    // gWorkerListeners is still null on this path, so a later wakeServiceWorker does nothing.
    listeners.free();
    return;
  }
  svc::sayListening(listeners, a.cfg);
  if (a.cfg.httpOn)
    webapi::reportEvent("Mirabex Web API (HTTP-Service) is started on port " + a.cfg.httpPort,
                        kRecordInformation);
  if (a.cfg.httpsOn)
    webapi::reportEvent("Mirabex Web API (HTTPS-Service) is started on port " + a.cfg.httpsPort,
                        kRecordInformation);
  a.allowedOrigins = a.cfg.originList;
  a.originSettings = {a.cfg.httpOn, a.cfg.httpsOn, a.cfg.httpPort, a.cfg.httpsPort};
  webapi::addLocalOrigins(a.allowedOrigins, a.originSettings);

  {
    // Held for the assignment only: the poll below runs without this lock, or wakeServiceWorker
    // could not get in to end it.
    std::lock_guard<std::mutex> g(gWorkerMu);
    gWorkerListeners = &listeners;
  }
  // With no listener to poll, the loop waits on the stop condition instead of spinning.
  while (!stopRequested()) {
    if (listeners.any())
      listeners.poll(500);
    else
      waitWhileRunning(500);
  }
  {
    // Cleared before the listeners are freed, so a late wake finds null and not a dead object.
    std::lock_guard<std::mutex> g(gWorkerMu);
    gWorkerListeners = nullptr;
  }
  listeners.free();
}

void wakeServiceWorker() {
  // launch calls this while it holds the control lock, so code holding gWorkerMu must not call
  // stopRequested or waitWhileRunning: the opposite order could deadlock.
  std::lock_guard<std::mutex> g(gWorkerMu);
  if (gWorkerListeners) gWorkerListeners->wake();
}

void serviceRequestHandler(hs_conn* nc, int ev, void* evData) {
  if (ev != HS_EVT_HTTP_REQUEST) return;
  auto* hm = static_cast<hs_http_msg*>(evData);
  ServiceApp& a = app();
  svc::RequestOrigin ro;
  if (!svc::acceptRequest(nc, hm, a.cfg, a.allowedOrigins, a.originSettings, ro)) return;
  const std::string& origin = ro.origin;
  if (hs_strref_compare("/MirabexWebAPI/TQ_BrowserCompatible", &hm->uri) == 0) {
    webapi::sendReply(nc, webapi::htmlReply(origin, webapi::bridgePage(ro.allowed)));
  } else if (hs_strref_compare("/MirabexWebAPI/TQ_RefreshInstance", &hm->uri) == 0) {
    TQ_RefreshInstance(nc, hm, origin);
  } else if (svc::isLivenessPath(hm, "/MirabexWebAPI/TQ_ServiceConnection")) {
    webapi::sendReply(nc, webapi::jsonReply(origin, webapi::shortReplyBody(0, kRunning)));
  } else {
    reply(nc, origin, webapi::kBadMethod);
  }
}

void TQ_RefreshInstance(hs_conn* nc, hs_http_msg* hm, const std::string& origin) {
  ServiceApp& a = app();
  webapi::writeLog(0, kRecordInformation, "Function TQ_InstanceRefresh is started");
  // The deleter frees the tokens on every return; a body that yields no tokens ends in the same
  // bad-input reply as a missing ID.
  std::unique_ptr<json_tok, decltype(&free)> toks(json_tokenize(hm->body.p, bodyLength(hm)), &free);
  const json_tok* id = toks ? json_find(toks.get(), "tq_ipInstanceID") : nullptr;
  if (!id) {
    std::string where = webapi::locationTag(__LINE__, kWebSource, "TQ_RefreshInstance");
    webapi::writeLog(webapi::kBadInputJson, kRecordError,
                     svc::serviceResultMessage(webapi::kBadInputJson, &where));
    reply(nc, origin, webapi::kBadInputJson);
    return;
  }
  std::string text(id->ptr, id->len);
  const std::string* program = nullptr;
  if (text == "tq_app_ssl_0")
    program = &a.edition.guiProgram;
  else if (text == "tq_sw_ssl_0")
    program = &a.edition.swProgram;
  // An ID other than these two restarts nothing and is still answered with code 0.
  if (program) {
    killProcessByName(*program);
    // Starts at once, even while the program backs off. If the killed process is still found,
    // launch starts nothing and a later watchdog round does.
    excuteApp(*program);
    // A start that failed stops the service: the request gets no answer.
    if (stopRequested()) return;
  }
  reply(nc, origin, 0);
}

}  // namespace srv
