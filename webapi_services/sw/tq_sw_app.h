// Process-wide state of the slot watcher.
#pragma once
#include <mutex>
#include <string>

#include "webapi/config.h"
#include "webapi/corelib.h"
#include "webapi/origin.h"

namespace sw {

inline constexpr const char* kMainSource = "tq_sw_main";
inline constexpr const char* kWebSource = "tq_sw_webmethod";

struct SlotWatcherApp {
  std::string programPath, folder;
  webapi::Edition edition;
  webapi::WebApiConfig cfg;
  webapi::ConfigFile file;
  // Configured origins plus the program's own, settled before the listeners accept.
  std::string allowedOrigins;
  webapi::OriginSettings originSettings;

  // The core library: loaded again by requests on any connection thread, so every use takes coreMu.
  // Libraries are never unloaded, so an export taken under the lock stays callable after it.
  std::mutex coreMu;
  webapi::CoreLibrary core;
  template <class Fn>
  Fn coreFn(const char* name) {
    std::lock_guard<std::mutex> g(coreMu);
    return core.fn<Fn>(name);
  }
  int loadCore(std::string& errorText, int* status) {
    std::lock_guard<std::mutex> g(coreMu);
    return core.load(errorText, status);
  }

  // Held around the slot-event method's one-time set-up and its token look-up.
  std::mutex slotEventLock;
};
SlotWatcherApp& app();

}  // namespace sw
