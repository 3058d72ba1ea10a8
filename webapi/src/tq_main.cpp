// mirabexwebapi_gui: edition and configuration, single instance, listeners on 127.0.0.1, the core
// library, and the poll loop.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app.h"
#include "plat/dynload.h"
#ifdef WEBAPI_HAVE_QT
#include "plat/dialog_qt.h"
#endif
#include "tq_webmthod.h"
#include "webapi/eventlog.h"
#include "webapi/instance.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"
#include "webapi/tlscred.h"

using namespace webapi;

void hs_request_handler(hs_conn* nc, int ev, void* evData) { webRequestHandler(nc, ev, evData); }

namespace {

std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

void startRecord(int code, int line) {
  std::string where = locationTag(line, "tq_main", "main");
  reportEvent(resultMessage(code, &where), code == 0 ? kRecordInformation : kRecordError);
}

// A listener on the loopback address; null (2026 logged) when it cannot be opened.
hs_conn* openListener(hs_manager* mgr, const std::string& port) {
  std::string address = "127.0.0.1:" + port;
  hs_conn* nc = hs_open_listener(address.c_str(), mgr);
  if (!nc) {
    startRecord(kServerFailed, __LINE__);
    return nullptr;
  }
  nc->proto_handler = hs_http_protocol_handler;
  return nc;
}

}  // namespace

int main() {
  App& a = app();
  a.programPath = ownPath();
  a.programFolder = plat::folderOf(a.programPath);
  getCfgParam(a.programPath, guiProgramNames(), a.edition, a.config, a.configFile);
  setEventSource(a.edition.eventSource);
  WebApiConfig& cfg = a.config;

  static InstanceGuard guard;
  if (guard.acquire(a.edition.instanceName) != 0) {
    startRecord(kInstanceExists, __LINE__);
    return 1;
  }

  // A file that exists but cannot be read must not open the service to every page.
  if (cfg.loadFailed) {
    cfg.originCheck = true;
    cfg.originList.clear();
    reportEvent("The configuration file cannot be read: only the local origins are accepted", kRecordError);
  }
  if (cfg.keepSession && !cfg.originCheck)
    reportEvent("TQ_KEEP_SESSION is on while TQ_ORIGIN is off: any page may use a kept token session",
                kRecordWarning);
  setLogEnabled(cfg.log);

  if (cfg.httpOn) {
    if (cfg.httpPort.empty() || !isAllDigits(cfg.httpPort.c_str())) cfg.httpPort = a.edition.defaultHttpPort;
  } else if (a.edition.protocolMode == "http") {
    cfg.httpOn = true;
    if (cfg.httpPort.empty()) cfg.httpPort = a.edition.defaultHttpPort;
  }
  if (cfg.httpsOn) {
    if (cfg.httpsPort.empty() || !isAllDigits(cfg.httpsPort.c_str()))
      cfg.httpsPort = a.edition.defaultHttpsPort;
  } else if (a.edition.protocolMode == "https") {
    cfg.httpsOn = true;
    if (cfg.httpsPort.empty()) cfg.httpsPort = a.edition.defaultHttpsPort;
  }

  static hs_manager httpMgr, httpsMgr;
  bool httpOpen = false, httpsOpen = false;
  auto stop = [&](int exitCode) {
    if (httpOpen) hs_manager_free(&httpMgr);
    if (httpsOpen) hs_manager_free(&httpsMgr);
    return exitCode;
  };
  if (cfg.httpOn) {
    hs_manager_init(&httpMgr);
    httpOpen = true;
    if (!openListener(&httpMgr, cfg.httpPort)) return stop(1);
  }
  if (cfg.httpsOn) {
    std::string cert, key, error;
    if (!ensureTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, error) ||
        !readTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, cert, key, error)) {
      // No pair, no HTTPS: the HTTP listener still serves.
      reportEvent("HTTPS listener not opened: " + error, kRecordError);
      cfg.httpsOn = false;
    } else {
      hs_manager_init(&httpsMgr);
      httpsOpen = true;
      hs_conn* nc = openListener(&httpsMgr, cfg.httpsPort);
      if (!nc) return stop(1);
      if (hs_use_tls(nc, cert.data(), cert.size(), key.data(), key.size()) != nullptr) {
        startRecord(kSslCertFailed, __LINE__);
        return stop(1);
      }
    }
  }
  if (cfg.httpOn)
    reportEvent("Mirabex Web API (HTTP-GUI) is started on port " + cfg.httpPort, kRecordInformation);
  if (cfg.httpsOn)
    reportEvent("Mirabex Web API (HTTPS-GUI) is started on port " + cfg.httpsPort, kRecordInformation);
  if (!httpOpen && !httpsOpen) {
    reportEvent("No listener is configured", kRecordError);
    return stop(1);
  }
  a.allowedOrigins = cfg.originList;
  a.originSettings = {cfg.httpOn, cfg.httpsOn, cfg.httpPort, cfg.httpsPort};

#ifdef WEBAPI_HAVE_QT
  plat::setDialogBackend(&plat::qtDialogBackend());
#endif
  a.core.configure(a.programFolder, a.edition.capi);
  setResultSources(&a.core, a.edition.capi);
  std::string errorText;
  int status = 0;
  a.core.load(errorText, &status);
  if (status != 0) {
    reportEvent(errorText, kRecordError);
    return stop(0);
  }

  for (;;) {
    if (httpOpen) hs_manager_poll(&httpMgr, 500);
    if (httpsOpen) hs_manager_poll(&httpsMgr, 500);
  }
}
