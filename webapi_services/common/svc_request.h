// What the request handlers of the watchdog service and the slot watcher share: the origin check that
// fixes a request's reply header, and the liveness paths.
#pragma once
#include <string>

#include "tq_httpd.h"
#include "webapi/config.h"
#include "webapi/origin.h"

namespace svc {

// The reply header of one request: the origin its replies allow ("*" without the origin check) and the
// origins its bridge page accepts.
struct RequestOrigin {
  std::string origin = "*";
  std::string allowed;
};

// False when the origin check is on and refuses the request; the refusal has then been sent.
bool acceptRequest(hs_conn* nc, hs_http_msg* hm, const webapi::WebApiConfig& cfg,
                   const std::string& allowedOrigins, const webapi::OriginSettings& settings,
                   RequestOrigin& out);

// "/", "/MirabexWebAPI", "/MirabexWebAPI/" or the program's own connection path.
bool isLivenessPath(const hs_http_msg* hm, const char* connectionPath);

}  // namespace svc
