// mirabexwebapi_srv endpoints: the worker thread with its listeners, the request handler and the
// restart method.
#pragma once
#include <string>

struct hs_conn;
struct hs_http_msg;

namespace srv {

void ServiceWorkerThread();
// Ends the worker's wait at once, so that a stop does not wait out its poll.
void wakeServiceWorker();
void serviceRequestHandler(hs_conn* nc, int ev, void* evData);
// Answers under the reply header of the origin that was accepted ("*" without the origin check).
void TQ_RefreshInstance(hs_conn* nc, hs_http_msg* hm, const std::string& origin);

}  // namespace srv
