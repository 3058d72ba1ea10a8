// Handlers of the web methods, by Part of the program they belong to.
#pragma once
#include <string>

#include "tq_webmthod.h"

namespace webapi {

// Set-up.
void initVXEMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void initENGMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void setCryptokiMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
// Loads the core library again and runs initVXE: the code and the message to report.
std::string reloadCoreLibrary(int& code);

// Signing.
void setSignMechMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void selectCertificateMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);
void signMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m);

}  // namespace webapi
