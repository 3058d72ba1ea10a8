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

  // The core library, loaded again by requests on any connection thread.
  webapi::CoreLibrary core;

  // Held around the slot-event method's one-time set-up and its token look-up.
  std::mutex slotEventLock;
};
SlotWatcherApp& app();

}  // namespace sw
