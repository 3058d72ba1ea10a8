#include "plat/service.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace plat {

struct ServiceRecord {
  std::string name;
  std::mutex mu;
  ServiceControlFn handler = nullptr;
  ServiceStatus status;
  // It reported a status past its start: a stop that comes sooner waits, as the service would find
  // nothing to stop yet.
  bool started = false;
};

namespace {

ServiceRecord gService;
std::atomic<bool> gDispatching{false};

// Exit statuses of adopted processes, reaped by the dispatcher's thread, until asked for.
struct Reaped {
  std::mutex mu;
  std::map<int, int> statuses;
  std::atomic<bool> adopting{false};
};
Reaped gReaped;
// A service that never asks keeps only the latest ones.
constexpr size_t kStatusesKept = 256;

void reapAdopted() {
  if (!gReaped.adopting) return;
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    std::lock_guard<std::mutex> g(gReaped.mu);
    if (gReaped.statuses.size() >= kStatusesKept) gReaped.statuses.erase(gReaped.statuses.begin());
    gReaped.statuses[pid] = status;
  }
}

sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);  // its terminal closed: a stop too, not an end that leaves its children
  return stops;
}

}  // namespace

void holdStopSignals() {
  sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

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
    gService.started = false;
  }
  // Stop signals are taken here only: every thread the service starts inherits the blocked mask.
  sigset_t stops = stopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  std::atomic<bool> done{false};
  std::thread mainThread([&] {
    serviceMain(argc, argv);
    done = true;
  });
  const timespec tick{0, 50 * 1000 * 1000};
  // A stop that comes before the service registered its handler, or while it still starts, waits until
  // it runs: taken and dropped, it left a service started a moment before its stop running for good.
  bool stopAsked = false;
  while (!done) {
    int sig = sigtimedwait(&stops, nullptr, &tick);
    reapAdopted();
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) stopAsked = true;
    if (!stopAsked) continue;
    ServiceControlFn handler;
    {
      std::lock_guard<std::mutex> g(gService.mu);
      handler = gService.started ? gService.handler : nullptr;
    }
    if (!handler) continue;
    stopAsked = false;
    handler(kServiceControlStop);
  }
  mainThread.join();
  reapAdopted();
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
  if (status.state != kServiceStartPending) handle->started = true;
  return true;
}

ServiceStatus queryServiceStatus(ServiceStatusHandle handle) {
  if (!handle) return {};
  std::lock_guard<std::mutex> g(handle->mu);
  return handle->status;
}

void adoptServiceDescendants() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  gReaped.adopting = true;
}

namespace {
bool takeReaped(int pid, int& status) {
  std::lock_guard<std::mutex> g(gReaped.mu);
  auto it = gReaped.statuses.find(pid);
  if (it == gReaped.statuses.end()) return false;
  status = it->second;
  gReaped.statuses.erase(it);
  return true;
}
}  // namespace

bool serviceChildExitStatus(int pid, int& status) {
  if (pid <= 0) return false;
  if (takeReaped(pid, status)) return true;
  // Not reaped yet (ended and waiting, or running), or reaped by the dispatcher meanwhile.
  int r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  return r < 0 && takeReaped(pid, status);
}

}  // namespace plat
