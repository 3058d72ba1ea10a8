// mirabexwebapi_sw, the slot watcher: edition and configuration, single instance, listeners on
// 127.0.0.1 whose connections each get a thread, the core library, and the poll loop.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "plat/dynload.h"
#include "svc_edition.h"
#include "svc_listeners.h"
#include "svc_results.h"
#include "tq_sw_app.h"
#include "tq_sw_conn.h"
#include "tq_sw_webmethod.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/instance.h"
#include "webapi/resultcodes.h"
#include "webapi/signalstop.h"

using webapi::kRecordError;
using webapi::kRecordInformation;

// Forwards its arguments unchanged to the handler in namespace sw, so a caller of this global name
// reaches the same code as the pointer that takeConnections stores.
void hs_request_handler(hs_conn* nc, int ev, void* evData) { sw::slotWatcherRequestHandler(nc, ev, evData); }

namespace sw {

// One instance serves the whole process. It is built on the first call, and the language makes
// that safe even when two threads call at once. main fills in the settings before its poll loop
// starts, and the request handlers read them from here afterwards.
SlotWatcherApp& app() {
  static SlotWatcherApp a;
  return a;
}

}  // namespace sw

namespace {

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// or empty read gives an empty path, and main derives both the folder and the edition from this
// value.
std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The line is a parameter so that __LINE__ is taken at the call and the record points at the step
// that failed, not at this helper.
void record(int code, int line) {
  svc::resultRecord(svc::Program::SlotWatcher, code, line, sw::kMainSource, "main");
}

// main passes both listeners without checking them, so a null one is skipped here. The accept hook
// takes the handler's place on the listener, and the real request handler travels beside it in
// priv_1. This has to happen before the first poll: a request handled off a connection thread has
// connection ID 0, and TQ_SWGetSlotEvent refuses it.
void takeConnections(hs_conn* listener) {
  if (!listener) return;
  listener->priv_1 = reinterpret_cast<void*>(&sw::slotWatcherRequestHandler);
  listener->handler = sw::multithreadAcceptHook;
}

// The text shows the name the program was started under, because the file name selects the edition
// and differs between them.
void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: %s [--help]\n"
      "The slot watcher of the web API: on 127.0.0.1 it answers \"/MirabexWebAPI/TQ_SWGetSlotEvent\" when\n"
      "the token a page names is taken away, with the core library (kmtvxe.so, kmtvxe_capi.so in the CAPI\n"
      "edition) beside it. Settings in mirabexwebapi.cfg beside it: TQ_SW_HTTP, TQ_SW_HTTPS,\n"
      "TQ_SW_HTTP_PORT, TQ_SW_HTTPS_PORT (TQ_CAPI_SW_ in the CAPI editions; default ports 48184 and 48084,\n"
      "35153 and 35053 in the CAPI edition), TQ_LOG, TQ_ORIGIN, TQ_ORIGIN_ADDR, TQ_CRYPTOKI_ALLOW. It runs\n"
      "until it is ended; the watchdog service starts it for the active user.\n",
      program_invocation_short_name);
}

}  // namespace

int main(int argc, char** argv) {
  // A status of 0 or more is the exit status of a run that ends here. A negative one means the
  // start goes on.
  if (int status = webapi::readArguments(argc, argv, usage); status >= 0) return status;
  sw::SlotWatcherApp& a = sw::app();
  a.programPath = ownPath();
  a.folder = plat::folderOf(a.programPath);
  // A provisional source, so that what is reported while the configuration is read has a name. The
  // edition's own source replaces it a few lines down.
  webapi::setEventSource("Mirabex Slot Watcher Web API");
  webapi::getCfgParam(a.programPath, svc::slotWatcherProgramNames(), a.edition, a.cfg, a.file);
  // Comes after getCfgParam, which is handed the same a.edition, so the edition that stands is the
  // one from the file name. For example, the stem capi_mirabexwebapi_sw_http selects the CAPI
  // edition with default ports 35153 and 35053.
  a.edition = svc::slotWatcherEditionFromStem(webapi::programStem(a.programPath));
  webapi::setEventSource(a.edition.eventSource);
  svc::setSlotWatcherCapi(a.edition.capi);
  webapi::sayConfigProblems(a.file, a.folder + webapi::kConfigFileName,
                            "no setting of the file is used until it is mended");

  // From here on a stop asked for by signal ends the loop, and the named objects taken go with it.
  webapi::stopOnSignals();
  // Static, so the instance name stays held until the process exits. It is acquired before a port
  // is opened or the core library is loaded, so a second start ends without touching either.
  static webapi::InstanceGuard guard;
  if (guard.acquire(a.edition.instanceName) != 0) {
    record(webapi::kInstanceExists, __LINE__);
    webapi::sayFailure("another instance of this edition runs already (it holds " + a.edition.instanceName +
                       "): end it first");
    return 1;
  }
  webapi::setLogEnabled(a.cfg.log);

  static svc::Listeners listeners;
  const std::string cfgPath = a.folder + webapi::kConfigFileName;
  std::string failure;
  int code = svc::openListeners(listeners, a.cfg, a.edition.protocolMode, a.edition.defaultHttpPort,
                                a.edition.defaultHttpsPort, a.edition.capi ? "TQ_CAPI_SW_" : "TQ_SW_",
                                cfgPath, failure);
  // One listener may be open already when the other fails, so both are released before leaving.
  if (code != 0) {
    record(code, __LINE__);
    webapi::sayFailure(failure);
    listeners.free();
    return 1;
  }
  // Having no listener is not a failure: the program says so, still loads the core library, and
  // then idles in waitForStop until it is told to end.
  if (!listeners.any())
    webapi::sayFailure(std::string("no listener is configured: set ") +
                       (a.edition.capi ? "TQ_CAPI_SW_HTTP" : "TQ_SW_HTTP") + "=\"true\" or " +
                       (a.edition.capi ? "TQ_CAPI_SW_HTTPS" : "TQ_SW_HTTPS") + "=\"true\" in " + cfgPath +
                       (a.cfg.fileFound ? "" : " (the file is missing)") +
                       ", or name the program with http or https; it waits without endpoints");
  takeConnections(listeners.httpListener);
  takeConnections(listeners.httpsListener);
  if (a.cfg.httpOn)
    webapi::reportEvent("Mirabex Web API (HTTP-SW) is started on port " + a.cfg.httpPort, kRecordInformation);
  if (a.cfg.httpsOn)
    webapi::reportEvent("Mirabex Web API (HTTPS-SW) is started on port " + a.cfg.httpsPort,
                        kRecordInformation);
  // The configured origins come first and the program's own local ones are added to them. The same
  // settings are kept in the app because acceptRequest needs them for each request.
  a.allowedOrigins = a.cfg.originList;
  a.originSettings = {a.cfg.httpOn, a.cfg.httpsOn, a.cfg.httpPort, a.cfg.httpsPort};
  webapi::addLocalOrigins(a.allowedOrigins, a.originSettings);

  // The folder and edition must be set before load. Loading here rather than at the first request
  // makes a missing library end the start with status 1.
  a.core.configure(a.folder, a.edition.capi);
  webapi::setResultSources(&a.core, a.edition.capi);
  std::string loaderText;
  int status = 0;
  a.core.load(loaderText, &status);
  if (status != 0) {
    webapi::reportEvent(loaderText, kRecordError);
    webapi::sayFailure("cannot load the core library " + a.core.path() + ": " + loaderText +
                       " (it belongs beside the program)");
    listeners.free();
    return 1;
  }
  svc::sayListening(listeners, a.cfg);
  // Serving is said only by a program that has a listener to serve on.
  if (listeners.any())
    webapi::say("serving with the core library " + a.core.path());
  else
    webapi::say("not serving (no listener) with the core library " + a.core.path() +
                "; waiting for the stop");

  // Registers each prepared manager to be woken by a stop, so the loop need not sit out the rest
  // of a 500 ms poll before it sees stopAsked.
  if (listeners.httpPrepared) webapi::wakeOnStop(&listeners.http);
  if (listeners.httpsPrepared) webapi::wakeOnStop(&listeners.https);
  while (!webapi::stopAsked()) {
    if (listeners.any())
      listeners.poll(500);
    else
      webapi::waitForStop();  // no endpoint: nothing to do until the stop
  }
  // Closing the clients ends their connection threads; the process leaves once they are gone (or after
  // a bound, should one be held up in the core library).
  listeners.free();
  sw::awaitConnectionThreads(std::chrono::seconds(5));
  webapi::say("stopped");
  return 0;
}
