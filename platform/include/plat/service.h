// Service host: the service control dispatcher, its status and its control handler, run in the
// foreground of one process (a systemd unit of type simple runs it the same way). A stop request is
// SIGTERM, SIGINT or SIGHUP; the control handler receives it on the dispatcher's thread.
#pragma once
#include <string>

namespace plat {

enum ServiceState : unsigned {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};
inline constexpr unsigned kServiceAcceptStop = 0x1;
inline constexpr unsigned kServiceControlStop = 0x1;
// The dispatcher's answer when the process was not started as a service.
inline constexpr int kErrorNotStartedAsService = 1063;

struct ServiceStatus {
  unsigned state = kServiceStopped;
  unsigned controlsAccepted = 0;
  unsigned exitCode = 0;
  unsigned checkpoint = 0;
  unsigned waitHint = 0;
};

using ServiceMainFn = void (*)(int argc, char** argv);
using ServiceControlFn = void (*)(unsigned control);
using ServiceStatusHandle = struct ServiceRecord*;

// Blocks the stop signals (SIGTERM, SIGINT, SIGHUP) in the calling thread. Called first in main, before
// any thread starts, a stop that comes while the program still reads its settings waits for the
// dispatcher instead of ending the program on the spot.
void holdStopSignals();

// Runs serviceMain on a thread of its own and delivers stop requests to the registered control handler
// until serviceMain returns; then returns 0. A stop is kept until the service has reported a status past
// its start (running, or stopped), so that its handler always meets a service it can stop. When runAsService
// is false (the program was not asked to run as a service) it says on standard error how to run it and
// returns kErrorNotStartedAsService at once. One service per process.
int startServiceCtrlDispatcher(const std::string& serviceName, ServiceMainFn serviceMain, bool runAsService,
                               int argc = 0, char** argv = nullptr);
// The handle of the running service, or null when the name is not the dispatched service's.
ServiceStatusHandle registerServiceCtrlHandler(const std::string& serviceName, ServiceControlFn handler);
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);
ServiceStatus queryServiceStatus(ServiceStatusHandle handle);

// Makes the host the parent of every process the service starts, detached ones included (its child
// subreaper): the host reaps each one that ends, so none stays behind, and keeps its exit status for
// serviceChildExitStatus. Call from the service's main, before it starts programs.
void adoptServiceDescendants();
// The wait status (as waitpid gives it) of a process the service started that has ended, once; false
// while it runs, or when nothing is known of it.
bool serviceChildExitStatus(int pid, int& status);

}  // namespace plat
