// "TQ_Sign" round trips against the core library's sign alone, on one SoftHSM2 key, in one run.
// The web API signs in a kept session (the first signature's PIN was typed in the signature panel,
// answered by script); each round trip is one keep-alive request over HTTP, then over HTTPS.
// Prints the time of each and the ratios. Not part of ctest.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kmtvxe/kmtvxe.h"
#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

namespace {

constexpr const char* kPin = "12345678";
constexpr const char* kKeyId = "a1b2c3";
constexpr int kRounds = 200;

// One keep-alive connection, plain or TLS.
class Client {
 public:
  Client(uint16_t port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  std::string post(const std::string& method, const std::string& body, const std::string& origin) {
    std::string req = "POST /MirabexWebAPI/" + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    write(req);
    std::string raw;
    for (;;) {
      size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = raw.find("Content-Length: ");
        size_t len = std::stoul(raw.substr(cl + 16));
        if (raw.size() >= end + 4 + len) return raw.substr(end + 4, len);
      }
      char buf[16384];
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) throw std::runtime_error("connection closed");
      raw.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  void write(const std::string& s) {
    int n = ssl_ ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                 : static_cast<int>(send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
    if (n != static_cast<int>(s.size())) throw std::runtime_error("write");
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Median of kRounds timings of op, in microseconds.
double median(const std::function<void()>& op) {
  for (int i = 0; i < 5; ++i) op();
  std::vector<double> t;
  for (int i = 0; i < kRounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    op();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

const std::string kText = "benchmark text";
const char kMech[] =
    "{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 1, \"tq_ipSaltLen\": 0, "
    "\"tq_ipMgf\": 0}";
// Kind 3 (signature panel), kept session, settings kept between signatures.
const char kSign[] =
    "{\"tq_ipSignMethodType\": 3, \"tq_ipLogoutAfterSign\": 0, \"tq_ipResetSignMechFlag\": 0, "
    "\"tq_ipTbsType\": 0, "
    "\"tq_ipTbsHashAlg\": 0, \"tq_ipTbs\": \"YmVuY2htYXJrIHRleHQ=\", \"tq_ipUsage\": \"\", "
    "\"tq_ipSignerKeyId\": "
    "\"a1b2c3\"}";

void check(const std::string& reply, const char* what) {
  if (reply.find("\"tq_opErrorCode\": 0,") == std::string::npos)
    throw std::runtime_error(std::string(what) + ": " + reply.substr(0, 300));
}

double webApiRound(bool tls) {
  webapi_test::Program p(tls ? "mirabexwebapi_gui_https" : "mirabexwebapi_gui_http",
                         webapi_test::Program::Core::Real);
  p.config =
      std::string("TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\nTQ_KEEP_SESSION=\"true\"\nTQ_ORIGIN=\"true\"\n") +
      "TQ_CRYPTOKI_ALLOW=\"" + testsupport::SoftHsm::kModulePath + "\"\n";
  p.dialogScript = std::string("choose 0\npin ") + kPin + "\npress sign\n";
  if (!p.start()) throw std::runtime_error("the web API did not start");
  uint16_t port = tls ? p.httpsPort() : p.httpPort();
  std::string origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  Client c(port, tls);
  check(c.post("TQ_InitVXE", "", origin), "TQ_InitVXE");
  check(c.post("TQ_SetCryptoki",
               "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" +
                   std::string(testsupport::SoftHsm::kModulePath) + "\"}",
               origin),
        "TQ_SetCryptoki");
  check(c.post("TQ_SetSignMech", kMech, origin), "TQ_SetSignMech");
  check(c.post("TQ_Sign", kSign, origin), "first TQ_Sign");
  return median([&] { check(c.post("TQ_Sign", kSign, origin), "TQ_Sign"); });
}

double coreAlone() {
  void* lib = dlopen((std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(dlerror());
  int st = 0;
  reinterpret_cast<initVXE_fn>(dlsym(lib, "initVXE"))(&st);
  reinterpret_cast<setCryptoki_fn>(dlsym(lib, "setCryptoki"))(testsupport::SoftHsm::kModulePath, "", &st);
  if (st != 0) throw std::runtime_error("setCryptoki " + std::to_string(st));
  reinterpret_cast<login_fn>(dlsym(lib, "login"))(1, 0, kPin, &st);
  if (st != 0) throw std::runtime_error("login " + std::to_string(st));
  reinterpret_cast<setSignMech_fn>(dlsym(lib, "setSignMech"))(1, 3, 1, nullptr, &st);
  auto sign = reinterpret_cast<sign_fn>(dlsym(lib, "sign"));
  std::vector<char> check(1024), out(16384);
  double t = median([&] {
    std::fill(out.begin(), out.end(), 0);
    int status = 0;
    sign(0, 0, kPin, kKeyId, 0, 0, reinterpret_cast<const unsigned char*>(kText.data()),
         static_cast<int>(kText.size()), check.data(), out.data(), &status);
    if (status != 0) throw std::runtime_error("sign " + std::to_string(status));
  });
  reinterpret_cast<logout_fn>(dlsym(lib, "logout"))(0, &st);
  return t;
}

}  // namespace

int main() {
  try {
    testsupport::uniqueIpcPrefix();
    testsupport::SoftHsm hsm;
    unsigned long slot = hsm.initToken("bench token", "87654321", kPin);
    hsm.generateRsaKey(slot, kPin, "Bench Signer", kKeyId);
    std::string certDer =
        hsm.certifyPublicKey("signer", hsm.exportPublicKey(slot, kKeyId), "/CN=Bench Signer");
    hsm.importCert(slot, kPin, certDer, "Bench Signer", kKeyId);

    double core = coreAlone();
    double http = webApiRound(false);
    double https = webApiRound(true);
    std::printf("median of %d, RSA-2048 PKCS#1 v1.5 SHA-256 on SoftHSM2:\n", kRounds);
    std::printf("  core sign alone            %9.1f us\n", core);
    std::printf("  TQ_Sign round trip, HTTP   %9.1f us   ratio %.2f\n", http, http / core);
    std::printf("  TQ_Sign round trip, HTTPS  %9.1f us   ratio %.2f\n", https, https / core);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_webapi: %s\n", e.what());
    return 1;
  }
}
