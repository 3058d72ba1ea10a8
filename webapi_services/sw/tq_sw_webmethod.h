// The slot watcher's request handler and web methods.
#pragma once
#include <string>
#include <vector>

#include "tq_httpd.h"

namespace sw {

void slotWatcherRequestHandler(hs_conn* nc, int ev, void* evData);
void TQ_SWSetCryptoki(hs_conn* nc, hs_http_msg* hm, const std::string& origin);
void TQ_SWGetSlotEvent(hs_conn* nc, hs_http_msg* hm, const std::string& origin);

// Fills the token table with the slots of present tokens whose serial passes the filter; 0 when one did.
// Under slotEventLock.
int getTokensInfo(const std::string& serialFilter);
const std::vector<int>& tokenTable();

// The core library's slot-event callback; context is a connection registry ID. 0 sent, 1 dropped, 2 failed.
int onSlotEvent(void* context, const char* authIdList);

}  // namespace sw
