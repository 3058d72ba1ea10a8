// mirabexwebapi_sw, the slot watcher: edition and configuration, single instance, listeners on
// 127.0.0.1 whose connections each get a thread, the core library, and the poll loop.
#include <limits.h>
#include <unistd.h>

#include "plat/dynload.h"
#include "svc_edition.h"
#include "svc_listeners.h"
#include "svc_results.h"
#include "tq_sw_app.h"
#include "tq_sw_conn.h"
#include "tq_sw_webmethod.h"
#include "webapi/eventlog.h"
#include "webapi/instance.h"
#include "webapi/resultcodes.h"

using webapi::kRecordError;
using webapi::kRecordInformation;

void hs_request_handler(hs_conn* nc, int ev, void* evData) { sw::slotWatcherRequestHandler(nc, ev, evData); }

namespace sw {

SlotWatcherApp& app() {
  static SlotWatcherApp a;
  return a;
}

}  // namespace sw

namespace {

std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void record(int code, int line) {
  svc::resultRecord(svc::Program::SlotWatcher, code, line, sw::kMainSource, "main");
}

void takeConnections(hs_conn* listener) {
  if (!listener) return;
  listener->priv_1 = reinterpret_cast<void*>(&sw::slotWatcherRequestHandler);
  listener->handler = sw::multithreadAcceptHook;
}

}  // namespace

int main() {
  sw::SlotWatcherApp& a = sw::app();
  a.programPath = ownPath();
  a.folder = plat::folderOf(a.programPath);
  webapi::setEventSource("Mirabex Slot Watcher Web API");
  webapi::getCfgParam(a.programPath, svc::slotWatcherProgramNames(), a.edition, a.cfg, a.file);
  a.edition = svc::slotWatcherEditionFromStem(webapi::programStem(a.programPath));
  webapi::setEventSource(a.edition.eventSource);
  svc::setSlotWatcherCapi(a.edition.capi);

  static webapi::InstanceGuard guard;
  if (guard.acquire(a.edition.instanceName) != 0) {
    record(webapi::kInstanceExists, __LINE__);
    return 1;
  }
  webapi::setLogEnabled(a.cfg.log);

  static svc::Listeners listeners;
  int code = svc::openListeners(listeners, a.cfg, a.edition.protocolMode, a.edition.defaultHttpPort,
                                a.edition.defaultHttpsPort);
  if (code != 0) {
    record(code, __LINE__);
    listeners.free();
    return 1;
  }
  takeConnections(listeners.httpListener);
  takeConnections(listeners.httpsListener);
  if (a.cfg.httpOn)
    webapi::reportEvent("Mirabex Web API (HTTP-SW) is started on port " + a.cfg.httpPort, kRecordInformation);
  if (a.cfg.httpsOn)
    webapi::reportEvent("Mirabex Web API (HTTPS-SW) is started on port " + a.cfg.httpsPort,
                        kRecordInformation);
  a.allowedOrigins = a.cfg.originList;
  a.originSettings = {a.cfg.httpOn, a.cfg.httpsOn, a.cfg.httpPort, a.cfg.httpsPort};
  webapi::addLocalOrigins(a.allowedOrigins, a.originSettings);

  a.core.configure(a.folder, a.edition.capi);
  webapi::setResultSources(&a.core, a.edition.capi);
  std::string loaderText;
  int status = 0;
  a.core.load(loaderText, &status);
  if (status != 0) {
    webapi::reportEvent(loaderText, kRecordError);
    listeners.free();
    return 1;
  }

  for (;;) {
    if (listeners.any())
      listeners.poll(500);
    else
      pause();  // no endpoint: nothing to do until the process is ended
  }
}
