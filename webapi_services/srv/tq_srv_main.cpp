// mirabexwebapi_srv: the watchdog service. Run by the service host ("--foreground", as its systemd unit
// does); without it the dispatcher refuses, as it does for a program not started as a service.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "plat/service.h"
#include "tq_httpd.h"
#include "tq_srv_service.h"
#include "tq_srv_webmthod.h"
#include "webapi/config.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"

// Sits at global scope and passes every event on unchanged; serviceRequestHandler itself drops all
// but HTTP requests.
void hs_request_handler(hs_conn* nc, int ev, void* evData) { srv::serviceRequestHandler(nc, ev, evData); }

namespace {

// readlink adds no terminating zero and returns the count, so the string is built from that
// length; a failed read gives an empty path.
std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void usage(FILE* to) {
  std::fprintf(
      to,
      "usage: %s --foreground | --help\n"
      "The watchdog service of the web API: keeps mirabexwebapi_gui and mirabexwebapi_sw (under this\n"
      "edition's names, from its own folder) running for the user logged on, restarts them on request at\n"
      "\"/MirabexWebAPI/TQ_RefreshInstance\", and answers liveness requests. --foreground runs it in this\n"
      "process, as its systemd unit does; SIGTERM stops it. Settings in mirabexwebapi.cfg beside it:\n"
      "TQ_SRV_HTTP, TQ_SRV_HTTPS, TQ_SRV_HTTP_PORT, TQ_SRV_HTTPS_PORT (TQ_CAPI_SRV_ in the CAPI editions;\n"
      "default ports 38183 and 38083, 45154 and 45054 in the CAPI edition), TQ_LOG, TQ_ORIGIN,\n"
      "TQ_ORIGIN_ADDR.\n",
      program_invocation_short_name);
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  // A status of 0 or more ends the process here with that exit status, before any setting is read;
  // a negative one lets the start go on.
  if (int status = webapi::readArguments(argc, argv, usage, {{"--foreground", &foreground}}); status >= 0)
    return status;
  if (foreground) plat::holdStopSignals();  // a stop while the settings are read is the dispatcher's
  // Comes before the lines below because it fills what they use: the loaded file, the folder, the
  // log switch and the edition's service name.
  srv::getCfgParam(ownPath());
  webapi::sayConfigProblems(srv::app().file, srv::app().folder + webapi::kConfigFileName,
                            "no setting of the file is used until it is mended");
  webapi::setLogEnabled(srv::app().cfg.log);
  int rc =
      plat::startServiceCtrlDispatcher(srv::app().edition.serviceName, srv::WatchdogServiceMain, foreground);
  if (rc != 0) {
    std::fprintf(stderr, "Failed to start ServiceCtrlDispatcher\n");
    webapi::writeLog(1, webapi::kRecordError, "Failed to start ServiceCtrlDispatcher");
    return rc;
  }
  // rc tells only of the dispatcher; a service that stopped because launch could not start a
  // program ends with 3, an ordinary stop with 0.
  return srv::serviceExitCode();
}
