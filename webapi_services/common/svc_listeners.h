// The HTTP and HTTPS listeners of the watchdog service and the slot watcher, on 127.0.0.1 only.
#pragma once
#include <string>

#include "tq_httpd.h"
#include "webapi/config.h"

namespace svc {

struct Listeners {
  hs_manager http{}, https{};
  bool httpPrepared = false, httpsPrepared = false;
  hs_conn* httpListener = nullptr;
  hs_conn* httpsListener = nullptr;

  // Frees the prepared managers.
  void free();
  // One round of the prepared managers, polled as one: at most milli.
  void poll(int milli);
  bool any() const { return httpPrepared || httpsPrepared; }
  // Ends the current wait of the prepared managers at once; any thread, while they are prepared.
  void wake() const;
};

// Switches the listeners on and picks their ports as the programs do (a configured port of digits only,
// else the default; a file name that names a protocol turns that listener on with its port text as
// read), prepares their managers and opens them, HTTPS with the installation's TLS pair. A port text of
// 0 becomes the port the system chose. Returns 0, 2026 (a listener cannot be opened) or 2027 (the TLS
// pair cannot be had or set), with a line for a person in failure that names the cause and the
// configuration key that mends it (keyPrefix: "TQ_SRV_", "TQ_CAPI_SW_", ...); on failure the managers
// are still prepared for the caller to free.
int openListeners(Listeners& l, webapi::WebApiConfig& cfg, const std::string& protocolMode,
                  const std::string& defaultHttpPort, const std::string& defaultHttpsPort,
                  const std::string& keyPrefix, const std::string& cfgPath, std::string& failure);
// "listening on ..." for each open listener.
void sayListening(const Listeners& l, const webapi::WebApiConfig& cfg);

}  // namespace svc
