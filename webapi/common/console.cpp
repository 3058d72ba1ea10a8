#include "webapi/console.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdio>

#include "plat/arguments.h"
#include "plat/eventlog.h"
#include "tq_httpd.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// The text as one line a terminal shows as it is: control bytes, C1 controls and bytes of no UTF-8
// character are written as escapes, so that nothing a page sent (a module path, an origin) can end the
// line, forge another or drive the terminal.
std::string oneLine(const std::string& text) { return plat::escapeEventText(text, false); }

}  // namespace

void say(const std::string& text) {
  std::printf("%s: %s\n", program_invocation_short_name, oneLine(text).c_str());
  std::fflush(stdout);
}

void sayFailure(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, oneLine(text).c_str());
}

int readArguments(int argc, char** argv, UsageFn usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags) {
  return plat::readArguments(argc, argv, usage, flags);
}

hs_conn* openLoopbackListener(hs_manager* mgr, std::string& portText) {
  const std::string address = "127.0.0.1:" + portText;
  hs_conn* nc = hs_open_listener(address.c_str(), mgr);
  if (!nc) return nullptr;
  nc->proto_handler = hs_http_protocol_handler;
  if (!portText.empty() && isAllDigits(portText.c_str()) &&
      portText.find_first_not_of('0') == std::string::npos)
    portText = std::to_string(ntohs(nc->peer.sin_port));
  return nc;
}

void sayListening(bool tls, const std::string& portText) {
  say(std::string("listening on ") + (tls ? "https" : "http") + "://127.0.0.1:" + portText);
}

}  // namespace webapi
