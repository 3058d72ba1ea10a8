// Editions of the watchdog service and the slot watcher, read from the program's file name.
#pragma once
#include <string>

#include "webapi/config.h"

namespace svc {

struct ServiceEdition {
  std::string protocolMode = "both";
  bool capi = false;  // the configuration keys carry "CAPI_"
  std::string eventSource = "Mirabex Watch Dog Web API Service ";
  std::string defaultHttpPort = "38183", defaultHttpsPort = "38083";
  std::string guiProgram = "mirabexwebapi_gui", swProgram = "mirabexwebapi_sw";
  std::string serviceName = "Mirabex Web API";
  std::string instanceName = "Global\\mirabexwebapi_srv_id";
};

// The watchdog's edition for a file-name stem.
ServiceEdition serviceEditionFromStem(const std::string& stem);

const webapi::ProgramNames& slotWatcherProgramNames();
// The slot watcher's edition for a file-name stem.
webapi::Edition slotWatcherEditionFromStem(const std::string& stem);

}  // namespace svc
