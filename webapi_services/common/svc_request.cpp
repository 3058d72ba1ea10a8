/*
 * Applies the configured origin check to a request and matches its URI against the liveness paths.
 * After a refusal the reply is already sent, so the caller must not send another.
 */
#include "svc_request.h"

namespace svc {

bool acceptRequest(hs_conn* nc, hs_http_msg* hm, const webapi::WebApiConfig& cfg,
                   const std::string& allowedOrigins, const webapi::OriginSettings& settings,
                   RequestOrigin& out) {
  // With the check off these defaults stand: "*" and no allowed origins.
  out = RequestOrigin{};
  if (!cfg.originCheck) return true;
  out.allowed = allowedOrigins;
  if (webapi::checkOrigin(nc, hm, out.allowed, settings, out.origin) == webapi::kOriginAccepted) return true;
  webapi::sendOriginRefusal(nc, hm);
  return false;
}

bool isLivenessPath(const hs_http_msg* hm, const char* connectionPath) {
  for (const char* path : {connectionPath, "/MirabexWebAPI", "/MirabexWebAPI/", "/"})
    if (hs_strref_compare(path, &hm->uri) == 0) return true;
  return false;
}

}  // namespace svc
