// The request handler of both listeners: origin check, then the method whose path the URI equals.
#include "app.h"
#include "tq_logins.h"
#include "tq_tokens.h"
#include "tq_webmthod.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"

namespace webapi {

App& app() {
  static App a;
  // Walks reuse what the core answered only until an export is taken that may change the tokens.
  static const bool hooked = (a.core.setTakeHook(forgetTokenAnswers), true);
  (void)hooked;
  return a;
}

}  // namespace webapi

using namespace webapi;

void webRequestHandler(hs_conn* nc, int ev, void* evData) {
  if (ev != HS_EVT_HTTP_REQUEST) return;
  auto* hm = static_cast<hs_http_msg*>(evData);
  App& a = app();
  // The page a kept login belongs to; empty when the request names none.
  std::string caller;
  if (!a.config.originCheck) {
    a.replyOrigin = "*";
    caller = requestOrigin(hm);
  } else {
    if (checkOrigin(nc, hm, a.allowedOrigins, a.originSettings, caller) != kOriginAccepted) {
      sendOriginRefusal(nc, hm);
      return;
    }
    a.replyOrigin = caller;
  }
  caller = callerOrigin(hm, caller, a.originSettings);
  // The page changes only with its list of senders.
  const std::string& senders = a.config.originCheck ? a.allowedOrigins : std::string();
  if (!a.bridgeBuilt || a.bridgeSenders != senders) {
    a.bridge = bridgePage(senders);
    a.bridgeSenders = senders;
    a.bridgeBuilt = true;
  }
  for (const WebMethod& m : methodTable()) {
    if (hs_strref_compare(m.path, &hm->uri) == 0) {
      if (m.usesLogin) enterCallerLogin(caller);
      m.handler(nc, hm, m);
      if (m.usesLogin) leaveCallerLogin();
      return;
    }
  }
  for (const char* live : {"/MirabexWebAPI/TQ_ServiceConnection", "/MirabexWebAPI", "/MirabexWebAPI/", "/"}) {
    if (hs_strref_compare(live, &hm->uri) == 0) {
      sendReply(nc, jsonReply(a.replyOrigin, shortReplyBody(0, "Mirabex Web API is running")));
      return;
    }
  }
  sendReply(nc, jsonReply(a.replyOrigin, shortReplyBody(kBadMethod, resultMessage(kBadMethod))));
}

namespace webapi {

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace webapi
