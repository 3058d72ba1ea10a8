// mirabexwebapi_srv: configuration, the service frame, the two watchdog threads with their launch and
// kill routines, and the shared sections.
#pragma once
#include <string>

#include "svc_edition.h"
#include "webapi/config.h"
#include "webapi/origin.h"

namespace srv {

inline constexpr const char* kSource = "tq_srv_main";

struct ServiceApp {
  std::string programPath, folder;
  svc::ServiceEdition edition;
  webapi::WebApiConfig cfg;
  webapi::ConfigFile file;
  // Configured origins plus the service's own; settled by the worker before it polls.
  std::string allowedOrigins;
  webapi::OriginSettings originSettings;
};
ServiceApp& app();

void getCfgParam(const std::string& programPath);

// The service frame.
void WatchdogServiceMain(int argc, char** argv);
void WatchdogCtrlHandler(unsigned control);
void runWatchdogService();

// True once a stop was asked for (stop request or failed start): loops end, nothing more is started.
bool stopRequested();
// Waits up to milli for a stop; true when the service goes on.
bool waitWhileRunning(int milli);

// The exit status of a service that stopped because a watched program could not be started.
inline constexpr int kExitProgramNotStarted = 3;
// 0, or kExitProgramNotStarted once that happened.
int serviceExitCode();

// Launch and kill by file name: the watched programs live in the service's folder, and only processes of
// that executable count.
void excuteApp(const std::string& name);
bool isExeRunning(const std::string& name);
void killProcessByName(const std::string& name);

// 0 done, 1 the section was not made, 2 not mapped. Sections stay open for the life of the process.
int openSharedSpace(size_t size, const std::string& name);

}  // namespace srv
