// mirabexwebapi_gui: edition and configuration, single instance, listeners on 127.0.0.1, the core
// library, and the poll loop.
#include <unistd.h>

#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "plat/dynload.h"
#ifdef WEBAPI_HAVE_QT
#include "plat/dialog_qt.h"
#endif
#include "tq_webmthod.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/instance.h"
#include "webapi/peercheck.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/signalstop.h"
#include "webapi/textutil.h"
#include "webapi/tlscred.h"

using namespace webapi;

void hs_request_handler(hs_conn* nc, int ev, void* evData) { webRequestHandler(nc, ev, evData); }

namespace {

// Asks the system for the running program's path, so neither the working directory nor argv[0]
// matters. readlink adds no terminating zero, hence the byte held back for it. A failure gives an
// empty string.
std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// The line is the caller's __LINE__, so the record points at the step that failed rather than at
// this helper.
void startRecord(int code, int line) {
  std::string where = locationTag(line, "tq_main", "main");
  reportEvent(resultMessage(code, &where), code == 0 ? kRecordInformation : kRecordError);
}

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: %s [--help]\n"
      "The web API on 127.0.0.1 for the pages of this user: it serves \"/MirabexWebAPI/TQ_<Method>\" over\n"
      "HTTP and HTTPS with the core library (kmtvxe.so, kmtvxe_capi.so in the CAPI edition) beside it.\n"
      "The edition and protocol come from the program's file name (words capi, ketro, ketro_capi, http,\n"
      "https); the settings from mirabexwebapi.cfg beside it: TQ_HTTP, TQ_HTTPS, TQ_HTTP_PORT,\n"
      "TQ_HTTPS_PORT (TQ_CAPI_ in the CAPI editions; default ports 58185 and 58085, 55155 and 55055 in\n"
      "the CAPI edition), TQ_LOG, TQ_KEEP_SESSION, TQ_ORIGIN, TQ_ORIGIN_ADDR, TQ_CRYPTOKI_ALLOW,\n"
      "TQ_HTTPS_CERT_FILE, TQ_HTTPS_KEY_FILE. Dialogs need a display, or VELMORIN_DIALOG_SCRIPT naming\n"
      "a file of answers. It runs until it is ended; the watchdog service starts it for the active user.\n",
      program_invocation_short_name);
}

// "TQ_HTTP_PORT" and the like, as this edition names them.
std::string key(const Edition& e, const char* name) {
  // Also builds the names of the on/off settings: "HTTP" becomes TQ_CAPI_HTTP in a CAPI edition
  // and TQ_HTTP otherwise.
  return std::string(e.capi ? "TQ_CAPI_" : "TQ_") + name;
}

// A listener on the loopback address; null (2026 logged and said) when it cannot be opened.
hs_conn* openListener(hs_manager* mgr, std::string& port, const std::string& portKey,
                      const std::string& cfgPath) {
  std::string failure;
  hs_conn* nc = openLoopbackListener(mgr, port, failure);
  if (!nc) {
    startRecord(kServerFailed, __LINE__);
    reportEvent(failure, kRecordError);
    sayFailure(failure + ": set " + portKey + " in " + cfgPath);
  }
  return nc;
}

}  // namespace

int main(int argc, char** argv) {
  // A status of 0 or more is the exit code of a run that ends here; a negative one means that the
  // start goes on.
  if (int status = readArguments(argc, argv, usage); status >= 0) return status;
  App& a = app();
  // The order matters: the folder comes from the path, the edition from the program name, and the
  // event source from the edition. The source is set before the first start record is written.
  a.programPath = ownPath();
  a.programFolder = plat::folderOf(a.programPath);
  getCfgParam(a.programPath, guiProgramNames(), a.edition, a.config, a.configFile);
  setEventSource(a.edition.eventSource);
  WebApiConfig& cfg = a.config;
  const std::string cfgPath = a.programFolder + kConfigFileName;

  // From here on a stop asked for by signal ends the loop, and the named objects taken go with it.
  stopOnSignals();
  // Static, so the instance name stays held until the process exits, after stop() has closed the
  // listeners. The name comes from the edition, so different instance names do not exclude each
  // other.
  static InstanceGuard guard;
  if (guard.acquire(a.edition.instanceName) != 0) {
    startRecord(kInstanceExists, __LINE__);
    sayFailure("another instance of this edition runs already (it holds " + a.edition.instanceName +
               "): end it first, or start this one under another edition's name");
    return 1;
  }

  // A file that exists but cannot be used must not open the service to every page.
  if (cfg.loadFailed) {
    cfg.originCheck = true;
    cfg.originList.clear();
    reportEvent("The configuration file cannot be read: only the local origins are accepted", kRecordError);
  }
  sayConfigProblems(a.configFile, cfgPath,
                    "no setting of the file is used until it is mended, and only the program's own localhost "
                    "pages are accepted");
  if (cfg.keepSession && !cfg.originCheck)
    reportEvent("TQ_KEEP_SESSION is on while TQ_ORIGIN is off: any page may use a kept token session",
                kRecordWarning);
  setLogEnabled(cfg.log);

  // A listener that is switched on falls back to the edition's port when its setting is empty or
  // not all digits, such as "58x". One that is switched off still comes on when the program's name
  // asks for this protocol.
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

  // The flags tell which managers have been initialised, so stop() frees those and no others.
  // Every exit after this point has to go through stop().
  static hs_manager httpMgr, httpsMgr;
  bool httpOpen = false, httpsOpen = false;
  auto stop = [&](int exitCode) {
    if (httpOpen) hs_manager_free(&httpMgr);
    if (httpsOpen) hs_manager_free(&httpsMgr);
    return exitCode;
  };
  if (cfg.httpOn) {
    hs_manager_init(&httpMgr);
    // Installed before the listener opens, so the restriction is in place before a connection can
    // arrive. httpOpen is also set first, because a manager whose listener fails to open must
    // still be freed.
    answerOwnUserOnly(&httpMgr);
    httpOpen = true;
    if (!openListener(&httpMgr, cfg.httpPort, key(a.edition, "HTTP_PORT"), cfgPath)) return stop(1);
  }
  if (cfg.httpsOn) {
    std::string cert, pem, error;
    if (!takeConfiguredTlsPair(cfg, cert, pem, error)) {
      // No pair, no HTTPS: the HTTP listener still serves.
      reportEvent("HTTPS listener not opened: " + error, kRecordError);
      sayFailure("no HTTPS listener: " + error + " (the pair is " + cfg.tlsCertFile + " and " +
                 cfg.tlsKeyFile + ", or TQ_HTTPS_CERT_FILE and TQ_HTTPS_KEY_FILE in " + cfgPath + ")");
      // Switching the setting off keeps the started record and the origin settings below from
      // naming a listener that does not exist. If HTTP is off as well, the check for no listener
      // ends the start.
      cfg.httpsOn = false;
    } else {
      hs_manager_init(&httpsMgr);
      answerOwnUserOnly(&httpsMgr);
      httpsOpen = true;
      if (!openListener(&httpsMgr, cfg.httpsPort, key(a.edition, "HTTPS_PORT"), cfgPath)) return stop(1);
      // The pair is applied to listeners that are already open. That is early enough, since
      // nothing is polled before the loop at the end. A result other than null means that the pair
      // was refused.
      if (useTlsOnListeners(&httpsMgr, cert, pem) != nullptr) {
        startRecord(kSslCertFailed, __LINE__);
        sayFailure("the HTTPS certificate or key is refused (" + cfg.tlsCertFile + ", " + cfg.tlsKeyFile +
                   "): remove both and a new pair is made at the next start");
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
    sayFailure(std::string("no listener is configured: set ") + key(a.edition, "HTTP") + "=\"true\" or " +
               key(a.edition, "HTTPS") + "=\"true\" in " + cfgPath +
               (cfg.fileFound ? "" : " (the file is missing)") + ", or name the program with http or https");
    return stop(1);
  }
  // Copied only now, when the ports have their defaults, a missing TLS pair has switched HTTPS off
  // and an unreadable configuration file has emptied the origin list. Later changes to cfg would
  // not reach these copies.
  a.allowedOrigins = cfg.originList;
  a.originSettings = {cfg.httpOn, cfg.httpsOn, cfg.httpPort, cfg.httpsPort};

#ifdef WEBAPI_HAVE_QT
  plat::setDialogBackend(&plat::qtDialogBackend());
#endif
  // The library's folder and edition have to be set before load(). The result texts are given
  // their source before it too, so they are ready when the first request is answered.
  a.core.configure(a.programFolder, a.edition.capi);
  setResultSources(&a.core, a.edition.capi);
  std::string errorText;
  int status = 0;
  // Failure is read from status, which starts at 0, and errorText supplies the reason for the
  // record and the console.
  a.core.load(errorText, &status);
  if (status != 0) {
    reportEvent(errorText, kRecordError);
    sayFailure("cannot load the core library " + a.core.path() + ": " + errorText +
               " (it belongs beside the program)");
    // A failed start is no success: a watchdog or unit must see it, as the other start-up failures.
    return stop(1);
  }

  // Announced only after the core library has loaded, although the ports have been open since
  // earlier: a failed load ends the program without claiming to serve.
  if (httpOpen) sayListening(false, cfg.httpPort);
  if (httpsOpen) sayListening(true, cfg.httpsPort);
  say("serving with the core library " + a.core.path());
  // Both listeners are polled as one, so that a request on one never waits out the other's time-out.
  hs_manager* managers[2];
  // The array is filled from the front, so with HTTPS alone managers[0] is the HTTPS manager and
  // count is 1. At least one is present, as the check above has ended the program otherwise.
  int count = 0;
  if (httpOpen) managers[count++] = &httpMgr;
  if (httpsOpen) managers[count++] = &httpsMgr;
  // Has to come before the loop, which looks at the stop request only between two polls.
  for (int i = 0; i < count; ++i) wakeOnStop(managers[i]);
  while (!stopAsked()) hs_manager_poll_group(managers, count, 500);
  say("stopped");
  // A requested stop is a normal end: the listeners are freed and the exit code is 0, while the
  // start-up failures give 1.
  return stop(0);
}
