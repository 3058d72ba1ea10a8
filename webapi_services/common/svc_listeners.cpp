/*
 * Brings up the HTTP and HTTPS managers in a fixed order: choose ports, prepare each manager that
 * is switched on, open the listeners, then set TLS. The prepared flags in Listeners steer poll(),
 * wake() and free(), so a partly failed opening can still be cleaned up. The chosen ports and
 * switches are written back into the caller's configuration, which sayListening() reads
 * afterwards.
 */
#include "svc_listeners.h"

#include <sys/socket.h>

#include <initializer_list>

#include "webapi/console.h"
#include "webapi/peercheck.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"
#include "webapi/tlscred.h"

namespace svc {
namespace {

// A listener switched on in the configuration falls back to the default for empty text or text
// such as "80a". One that only the file name asks for falls back just for empty text. With
// neither, it stays off.
void choosePort(bool& on, std::string& port, bool nameAsks, const std::string& defaultPort) {
  if (on) {
    if (port.empty() || !webapi::isAllDigits(port.c_str())) port = defaultPort;
  } else if (nameAsks) {
    on = true;
    if (port.empty()) port = defaultPort;
  }
}

std::string listenFailure(const std::string& failure, const std::string& key, const std::string& cfgPath) {
  return failure + ": set " + key + " in " + cfgPath;
}

}  // namespace

void Listeners::free() {
  if (httpPrepared) hs_manager_free(&http);
  if (httpsPrepared) hs_manager_free(&https);
  // Clearing the flags makes a second call do nothing and keeps poll() and wake() away from freed
  // managers.
  httpPrepared = httpsPrepared = false;
  httpListener = httpsListener = nullptr;
}

void Listeners::wake() const {
  // A datagram on the manager's control pair ends its wait; one left unread keeps the next from blocking.
  for (const hs_manager* m : {httpPrepared ? &http : nullptr, httpsPrepared ? &https : nullptr})
    if (m && m->ctl[0] >= 0) (void)!send(m->ctl[0], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Listeners::poll(int milli) {
  hs_manager* managers[2];
  int count = 0;
  if (httpPrepared) managers[count++] = &http;
  if (httpsPrepared) managers[count++] = &https;
  hs_manager_poll_group(managers, count, milli);
}

int openListeners(Listeners& l, webapi::WebApiConfig& cfg, const std::string& protocolMode,
                  const std::string& defaultHttpPort, const std::string& defaultHttpsPort,
                  const std::string& keyPrefix, const std::string& cfgPath, std::string& failure) {
  choosePort(cfg.httpOn, cfg.httpPort, protocolMode == "http", defaultHttpPort);
  choosePort(cfg.httpsOn, cfg.httpsPort, protocolMode == "https", defaultHttpsPort);
  // Both managers are prepared before either port is opened, so after any failure below the
  // caller's free() covers both.
  if (cfg.httpOn) {
    hs_manager_init(&l.http);
    webapi::answerOwnUserOnly(&l.http);
    l.httpPrepared = true;
  }
  if (cfg.httpsOn) {
    hs_manager_init(&l.https);
    webapi::answerOwnUserOnly(&l.https);
    l.httpsPrepared = true;
  }
  std::string why;
  if (cfg.httpOn && !(l.httpListener = webapi::openLoopbackListener(&l.http, cfg.httpPort, why))) {
    failure = listenFailure(why, keyPrefix + "HTTP_PORT", cfgPath);
    return webapi::kServerFailed;
  }
  if (cfg.httpsOn) {
    if (!(l.httpsListener = webapi::openLoopbackListener(&l.https, cfg.httpsPort, why))) {
      failure = listenFailure(why, keyPrefix + "HTTPS_PORT", cfgPath);
      return webapi::kServerFailed;
    }
    // The TLS pair is fetched only after the port is open, so a port that cannot be opened is
    // reported first, as 2026.
    std::string cert, key, error;
    if (!webapi::takeConfiguredTlsPair(cfg, cert, key, error)) {
      failure = "no HTTPS listener: " + error + " (the pair is " + cfg.tlsCertFile + " and " +
                cfg.tlsKeyFile + ", or TQ_HTTPS_CERT_FILE and TQ_HTTPS_KEY_FILE in " + cfgPath + ")";
      return webapi::kSslCertFailed;
    }
    // A null result means the pair was accepted; anything else is the refusal.
    if (webapi::useTlsOnListeners(&l.https, cert, key) != nullptr) {
      failure = "the HTTPS certificate or key is refused (" + cfg.tlsCertFile + ", " + cfg.tlsKeyFile +
                "): remove both and a new pair is made at the next start";
      return webapi::kSslCertFailed;
    }
  }
  return 0;
}

// Call after openListeners(), which replaces a port text of 0 by the real port.
void sayListening(const Listeners& l, const webapi::WebApiConfig& cfg) {
  if (l.httpListener) webapi::sayListening(false, cfg.httpPort);
  if (l.httpsListener) webapi::sayListening(true, cfg.httpsPort);
}

}  // namespace svc
