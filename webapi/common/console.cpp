#include "webapi/console.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdio>
#include <cstring>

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

namespace {

hs_conn* openOne(hs_manager* mgr, const std::string& address, int& error) {
  errno = 0;
  hs_conn* nc = hs_open_listener(address.c_str(), mgr);
  error = nc ? 0 : (errno ? errno : EINVAL);
  if (nc) nc->proto_handler = hs_http_protocol_handler;
  return nc;
}

}  // namespace

hs_conn* openLoopbackListener(hs_manager* mgr, std::string& portText, std::string& failure) {
  int error = 0;
  hs_conn* nc = openOne(mgr, "127.0.0.1:" + portText, error);
  if (!nc) {
    failure = "cannot listen on 127.0.0.1:" + portText + " (" +
              (error == EINVAL ? std::string("no port") : std::strerror(error)) + ")";
    return nullptr;
  }
  if (!portText.empty() && isAllDigits(portText.c_str()) &&
      portText.find_first_not_of('0') == std::string::npos)
    portText = std::to_string(ntohs(nc->peer.sin_port));
  // The other loopback address at the same port is this program's too: left free, another user could
  // listen there and take what a page sends to localhost.
  if (openOne(mgr, "[::1]:" + portText, error)) return nc;
  if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) {
    say("no IPv6 loopback on this machine (" + std::string(std::strerror(error)) + "): port " + portText +
        " is served on 127.0.0.1 alone");
    return nc;
  }
  failure = "cannot listen on [::1]:" + portText + " (" + std::strerror(error) + ")";
  return nullptr;
}

const char* useTlsOnListeners(hs_manager* mgr, const std::string& cert, const std::string& key) {
  for (hs_conn* c = mgr->conns; c; c = c->next)
    if (c->flags & HS_F_LISTENER)
      if (const char* error = hs_use_tls(c, cert.data(), cert.size(), key.data(), key.size())) return error;
  return nullptr;
}

void sayListening(bool tls, const std::string& portText) {
  say(std::string("listening on ") + (tls ? "https" : "http") + "://127.0.0.1:" + portText);
}

}  // namespace webapi
