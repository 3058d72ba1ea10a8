#include "svc_listeners.h"

#include "webapi/resultcodes.h"
#include "webapi/textutil.h"
#include "webapi/tlscred.h"

namespace svc {
namespace {

void choosePort(bool& on, std::string& port, bool nameAsks, const std::string& defaultPort) {
  if (on) {
    if (port.empty() || !webapi::isAllDigits(port.c_str())) port = defaultPort;
  } else if (nameAsks) {
    on = true;
    if (port.empty()) port = defaultPort;
  }
}

hs_conn* open(hs_manager* mgr, const std::string& port) {
  std::string address = "127.0.0.1:" + port;
  hs_conn* nc = hs_open_listener(address.c_str(), mgr);
  if (nc) nc->proto_handler = hs_http_protocol_handler;
  return nc;
}

}  // namespace

void Listeners::free() {
  if (httpPrepared) hs_manager_free(&http);
  if (httpsPrepared) hs_manager_free(&https);
  httpPrepared = httpsPrepared = false;
  httpListener = httpsListener = nullptr;
}

void Listeners::poll(int milli) {
  if (httpPrepared) hs_manager_poll(&http, milli);
  if (httpsPrepared) hs_manager_poll(&https, milli);
}

int openListeners(Listeners& l, webapi::WebApiConfig& cfg, const std::string& protocolMode,
                  const std::string& defaultHttpPort, const std::string& defaultHttpsPort) {
  choosePort(cfg.httpOn, cfg.httpPort, protocolMode == "http", defaultHttpPort);
  choosePort(cfg.httpsOn, cfg.httpsPort, protocolMode == "https", defaultHttpsPort);
  if (cfg.httpOn) {
    hs_manager_init(&l.http);
    l.httpPrepared = true;
  }
  if (cfg.httpsOn) {
    hs_manager_init(&l.https);
    l.httpsPrepared = true;
  }
  if (cfg.httpOn && !(l.httpListener = open(&l.http, cfg.httpPort))) return webapi::kServerFailed;
  if (cfg.httpsOn) {
    if (!(l.httpsListener = open(&l.https, cfg.httpsPort))) return webapi::kServerFailed;
    std::string cert, key, error;
    if (!webapi::ensureTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, error) ||
        !webapi::readTlsPair(cfg.tlsCertFile, cfg.tlsKeyFile, cert, key, error) ||
        hs_use_tls(l.httpsListener, cert.data(), cert.size(), key.data(), key.size()) != nullptr)
      return webapi::kSslCertFailed;
  }
  return 0;
}

}  // namespace svc
