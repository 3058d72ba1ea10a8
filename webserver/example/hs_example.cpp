// Example server: HTTP and HTTPS echo on 127.0.0.1, one manager per protocol, each on its own thread.
//   hs_example [--http PORT] [--https PORT --cert FILE --key FILE]
// Port 0 picks a free port; the ports in use are printed as "http PORT" and "https PORT" lines.
#include "hs_echo.h"
#include "tq_httpd.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" void hs_request_handler(hs_conn* nc, int ev, void* ev_data) { hsecho::handler(nc, ev, ev_data); }

namespace {

// Set in the signal handler and read by both server threads, hence atomic.
std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// Help that was asked for goes to standard output with exit code 0; a wrong call gets the same
// text on standard error and code 2.
int usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: hs_example [--http PORT] [--https PORT --cert FILE --key FILE]\n"
          "Serves the embedded server's example on 127.0.0.1 until SIGTERM or Ctrl-C: every request is\n"
          "answered with what it asked for. The HTTPS listener takes a PEM certificate and RSA key.\n");
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string httpPort, httpsPort, certFile, keyFile;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return usage(true);
    // Each option from here on takes a value, so a last argument such as a lone "--http" is an
    // error.
    if (i + 1 >= argc) return usage();
    if (a == "--http")
      httpPort = argv[++i];
    else if (a == "--https")
      httpsPort = argv[++i];
    else if (a == "--cert")
      certFile = argv[++i];
    else if (a == "--key")
      keyFile = argv[++i];
    else
      return usage();
  }
  if (httpPort.empty() && httpsPort.empty()) return usage();
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  // The flag on marks a manager that has been initialised; only those get a thread below.
  struct Server {
    hs_manager mgr;
    bool on = false;
  } http, https;

  // Opens one protocol's manager and listener; the HTTPS one gets the certificate and key.
  auto open = [](Server& s, const char* name, const std::string& port, const std::string* cert,
                 const std::string* key) -> bool {
    hs_manager_init(&s.mgr);
    s.on = true;
    hs_conn* ls = hs_open_listener(("127.0.0.1:" + port).c_str(), &s.mgr);
    if (!ls) {
      fprintf(stderr, "cannot listen on %s port %s\n", name, port.c_str());
      return false;
    }
    // The protocol handler and TLS are set before any polling starts, so no connection is handled
    // without them.
    ls->proto_handler = hs_http_protocol_handler;
    if (cert) {
      if (const char* err = hs_use_tls(ls, cert->data(), cert->size(), key->data(), key->size())) {
        fprintf(stderr, "%s\n", err);
        return false;
      }
    }
    // The port comes from the listener, not from the argument, because port 0 is replaced by the
    // one actually bound.
    printf("%s %u\n", name, ntohs(ls->peer.sin_port));
    return true;
  };
  if (!httpPort.empty() && !open(http, "http", httpPort, nullptr, nullptr)) return 1;
  if (!httpsPort.empty()) {
    std::string cert, key;
    if (!readFile(certFile, &cert) || !readFile(keyFile, &key)) {
      fprintf(stderr, "cannot read the certificate or the key\n");
      return 1;
    }
    if (!open(https, "https", httpsPort, &cert, &key)) return 1;
  }
  // Output to a pipe is held back in a buffer, so without this a program waiting to read the ports
  // would not see them while the server runs.
  fflush(stdout);

  std::vector<std::thread> threads;
  for (Server* s : {&http, &https}) {
    if (!s->on) continue;
    // Each thread polls and frees its own manager, so the two share only the stop flag, which is
    // looked at between polls.
    threads.emplace_back([s] {
      while (!stopping) hs_manager_poll(&s->mgr, 200);
      hs_manager_free(&s->mgr);
    });
  }
  // The threads use the Server objects of this function, so they must end before it returns.
  for (std::thread& t : threads) t.join();
  return 0;
}
