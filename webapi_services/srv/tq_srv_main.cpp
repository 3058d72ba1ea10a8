// mirabexwebapi_srv: the watchdog service. Run by the service host ("--foreground", as its systemd unit
// does); without it the dispatcher refuses, as it does for a program not started as a service.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "plat/service.h"
#include "tq_httpd.h"
#include "tq_srv_service.h"
#include "tq_srv_webmthod.h"
#include "webapi/eventlog.h"

void hs_request_handler(hs_conn* nc, int ev, void* evData) { srv::serviceRequestHandler(nc, ev, evData); }

namespace {

std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  srv::getCfgParam(ownPath());
  webapi::setLogEnabled(srv::app().cfg.log);
  bool foreground = false;
  for (int i = 1; i < argc; ++i) foreground = foreground || std::strcmp(argv[i], "--foreground") == 0;
  int rc =
      plat::startServiceCtrlDispatcher(srv::app().edition.serviceName, srv::WatchdogServiceMain, foreground);
  if (rc != 0) {
    std::fprintf(stderr, "Failed to start ServiceCtrlDispatcher\n");
    webapi::writeLog(1, webapi::kRecordError, "Failed to start ServiceCtrlDispatcher");
    return rc;
  }
  return 0;
}
