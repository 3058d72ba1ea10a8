// The web methods and the table the request handler dispatches by.
#pragma once
#include <vector>

#include "tq_httpd.h"

namespace webapi {

struct WebMethod;
using WebMethodHandler = void (*)(hs_conn* nc, hs_http_msg* hm, const WebMethod& method);

struct WebMethod {
  const char* path;
  const char* name;  // "TQ_<Method>"
  WebMethodHandler handler;
  // Whether it may use the token's login (kept per page, tq_logins.h); false for methods that work
  // without the token or only read what every page may read.
  bool usesLogin = true;
};

// The 46 methods in the order their paths are compared.
const std::vector<WebMethod>& methodTable();

}  // namespace webapi
