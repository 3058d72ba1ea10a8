#include "plat/service.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace plat {

struct ServiceRecord {
  std::string name;
  std::mutex mu;
  ServiceControlFn handler = nullptr;
  ServiceStatus status;
};

namespace {

ServiceRecord gService;
std::atomic<bool> gDispatching{false};

}  // namespace

int startServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFn serviceMain, bool runAsService,
                               int argc, char** argv) {
  if (!runAsService) {
    // The service manager's own refusal has no console to go to; a person at a terminal needs the fix.
    std::fprintf(stderr, "%s: not started as a service; run it with --foreground (SIGTERM stops it)\n",
                 serviceName.c_str());
    return kErrorNotStartedAsService;
  }
  if (!serviceMain) return kErrorNotStartedAsService;
  if (gDispatching.exchange(true)) return kErrorNotStartedAsService;
  {
    std::lock_guard<std::mutex> g(gService.mu);
    gService.name = serviceName;
    gService.handler = nullptr;
    gService.status = ServiceStatus{};
  }
  // Stop signals are taken here only: every thread the service starts inherits the blocked mask.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  std::atomic<bool> done{false};
  std::thread mainThread([&] {
    serviceMain(argc, argv);
    done = true;
  });
  const timespec tick{0, 50 * 1000 * 1000};
  while (!done) {
    int sig = sigtimedwait(&stops, nullptr, &tick);
    if (sig != SIGTERM && sig != SIGINT) continue;
    ServiceControlFn handler;
    {
      std::lock_guard<std::mutex> g(gService.mu);
      handler = gService.handler;
    }
    if (handler) handler(kServiceControlStop);
  }
  mainThread.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  gDispatching = false;
  return 0;
}

ServiceStatusHandle registerServiceCtrlHandler(const std::string& serviceName, ServiceControlFn handler) {
  if (!gDispatching || !handler) return nullptr;
  std::lock_guard<std::mutex> g(gService.mu);
  if (serviceName != gService.name) return nullptr;
  gService.handler = handler;
  return &gService;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (!handle) return false;
  std::lock_guard<std::mutex> g(handle->mu);
  handle->status = status;
  return true;
}

ServiceStatus queryServiceStatus(ServiceStatusHandle handle) {
  if (!handle) return {};
  std::lock_guard<std::mutex> g(handle->mu);
  return handle->status;
}

}  // namespace plat
