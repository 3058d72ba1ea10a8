// The module's options file (ModuleOptions): read at every C_Initialize.
//
// The file lies beside the module and bears its name with the extension ".cfg". Options (all
// optional): caching.enable, caching.readallobjectsfromcache, logging.enable, logging.path,
// logging.level, Notification.enable, maintenance.unlockvalue, maintenance.sopin. Without a file, or with one
// the parser rejects, the module runs with notifications on, without log file and without cache.
#pragma once

#include <cstdint>
#include <string>

namespace tovelin11 {

// The options file of a module at that path: the path cut at its file name's last "." plus ".cfg".
std::string configurationPath(const std::string& modulePath);
// Reads the options file and applies it: the cache, the log file and level, the notifications.
void readConfiguration();
// The SO-PIN unlock's settings (options maintenance.unlockvalue, a number, and maintenance.sopin): the
// value that leaves a recovered token as it is, and the SO PIN a token is re-initialised with
// otherwise. Never logged.
struct MaintenanceSettings {
  uint32_t unlockValue = 0x5A5AA5A5;
  std::string reinitSoPin = "lodverm";
};
MaintenanceSettings maintenanceSettings();

// The file this code was loaded from.
std::string modulePath();

}  // namespace tovelin11
