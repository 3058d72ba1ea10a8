// Process-wide state of the web API program: edition, configuration, core library, request origin.
#pragma once
#include <string>

#include "tq_httpd.h"
#include "webapi/config.h"
#include "webapi/corelib.h"
#include "webapi/origin.h"

namespace webapi {

struct App {
  std::string programPath, programFolder;
  Edition edition;
  WebApiConfig config;
  ConfigFile configFile;
  CoreLibrary core;
  std::string allowedOrigins;  // configured origins plus the program's own
  OriginSettings originSettings;
  std::string dialogLanguage = "fa";
  // Of the request being answered.
  std::string replyOrigin = "*";
  std::string bridge;
};

App& app();

// Text of a JSON token (a string's characters between its quotes, escapes as written).
}  // namespace webapi

// The request handler of both listeners.
void webRequestHandler(hs_conn* nc, int ev, void* evData);
