// "TQ_Sign" round trips against the core library's sign alone, on one SoftHSM2 key, in one run.
// The web API signs in a kept session (the first signature's PIN was typed in the signature panel,
// answered by script); each round trip is one keep-alive request over HTTP, then over HTTPS. The three
// are timed in turn within each round, so that a busy machine weighs on all of them alike. Prints the
// median of each and the ratios. Not part of ctest.
//
// By default the benchmark and the programs it starts share one CPU: the ratio is then the work of the
// code (the request, the reply and the switches between the processes), not how soon this machine wakes
// a process on another CPU, which on a virtual machine varies from run to run by more than the work.
#include <arpa/inet.h>
#include <sched.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kmtvxe/kmtvxe.h"
#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

namespace {

constexpr const char* kPin = "12345678";
constexpr const char* kKeyId = "a1b2c3";
constexpr int kDefaultRounds = 200;
constexpr int kWarmUp = 5;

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

// Microseconds that op takes.
double timed(const std::function<void()>& op) {
  auto a = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
}

// The time below which the given share of the rounds ran.
double quantile(std::vector<double> t, double share) {
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[static_cast<size_t>(share * static_cast<double>(t.size() - 1))];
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

// A web API program of its own, serving one protocol, with a kept session on the benchmark's key.
class WebApi {
 public:
  explicit WebApi(bool tls)
      : program_(tls ? "mirabexwebapi_gui_https" : "mirabexwebapi_gui_http",
                 webapi_test::Program::Core::Real) {
    program_.config =
        std::string("TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\nTQ_KEEP_SESSION=\"true\"\nTQ_ORIGIN=\"true\"\n") +
        "TQ_CRYPTOKI_ALLOW=\"" + testsupport::SoftHsm::kModulePath + "\"\n";
    program_.dialogScript = std::string("choose 0\npin ") + kPin + "\npress sign\n";
    if (!program_.start()) throw std::runtime_error("the web API did not start");
    uint16_t port = tls ? program_.httpsPort() : program_.httpPort();
    origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    client_ = std::make_unique<Client>(port, tls);
    check(client_->post("TQ_InitVXE", "", origin_), "TQ_InitVXE");
    check(client_->post("TQ_SetCryptoki",
                        "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" +
                            std::string(testsupport::SoftHsm::kModulePath) + "\"}",
                        origin_),
          "TQ_SetCryptoki");
    check(client_->post("TQ_SetSignMech", kMech, origin_), "TQ_SetSignMech");
    check(client_->post("TQ_Sign", kSign, origin_), "first TQ_Sign");
  }
  void sign() { check(client_->post("TQ_Sign", kSign, origin_), "TQ_Sign"); }
  // The liveness path: what the transport alone costs.
  void live() { check(client_->post("", "", origin_), "liveness"); }

 private:
  webapi_test::Program program_;
  std::string origin_;
  std::unique_ptr<Client> client_;
};

// The core library in this process, logged in, with the same settings as the web API's.
class CoreAlone {
 public:
  CoreAlone() {
    lib_ = dlopen((std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) throw std::runtime_error(dlerror());
    int st = 0;
    reinterpret_cast<initVXE_fn>(dlsym(lib_, "initVXE"))(&st);
    reinterpret_cast<setCryptoki_fn>(dlsym(lib_, "setCryptoki"))(testsupport::SoftHsm::kModulePath, "", &st);
    if (st != 0) throw std::runtime_error("setCryptoki " + std::to_string(st));
    reinterpret_cast<login_fn>(dlsym(lib_, "login"))(1, 0, kPin, &st);
    if (st != 0) throw std::runtime_error("login " + std::to_string(st));
    reinterpret_cast<setSignMech_fn>(dlsym(lib_, "setSignMech"))(1, 3, 1, nullptr, &st);
    sign_ = reinterpret_cast<sign_fn>(dlsym(lib_, "sign"));
  }
  ~CoreAlone() {
    int st = 0;
    reinterpret_cast<logout_fn>(dlsym(lib_, "logout"))(0, &st);
  }
  void sign() {
    std::fill(out_.begin(), out_.end(), 0);
    int status = 0;
    sign_(0, 0, kPin, kKeyId, 0, 0, reinterpret_cast<const unsigned char*>(kText.data()),
          static_cast<int>(kText.size()), check_.data(), out_.data(), &status);
    if (status != 0) throw std::runtime_error("sign " + std::to_string(status));
  }

 private:
  void* lib_ = nullptr;
  sign_fn sign_ = nullptr;
  std::vector<char> check_ = std::vector<char>(1024), out_ = std::vector<char>(16384);
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: webapi_bench [--rounds N] [--any-cpu]\n"
               "  Times a \"TQ_Sign\" round trip of the web API program in a kept session, over HTTP and\n"
               "  HTTPS, against the core library's sign alone (RSA-2048, SoftHSM2), N rounds (default %d),\n"
               "  and prints the medians and ratios. Its temporary folders go when it ends.\n"
               "  The benchmark and its programs run on one CPU, so that the ratio is the code's work and\n"
               "  not the machine's wake-up latency between CPUs; --any-cpu lets them run anywhere.\n",
               kDefaultRounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  bool anyCpu = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--any-cpu") == 0) {
      anyCpu = true;
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
      continue;
    }
    usage(stderr);
    return 2;
  }
  testsupport::removeTempDirsOnExit();
  if (!anyCpu) {
    // Set before the programs start: they inherit it.
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0)
      std::printf("the benchmark and its programs run on CPU %d (--any-cpu: anywhere)\n", cpu < 0 ? 0 : cpu);
  }
  try {
    testsupport::uniqueIpcPrefix();
    testsupport::SoftHsm hsm;
    unsigned long slot = hsm.initToken("bench token", "87654321", kPin);
    hsm.generateRsaKey(slot, kPin, "Bench Signer", kKeyId);
    std::string certDer =
        hsm.certifyPublicKey("signer", hsm.exportPublicKey(slot, kKeyId), "/CN=Bench Signer");
    hsm.importCert(slot, kPin, certDer, "Bench Signer", kKeyId);

    CoreAlone core;
    WebApi http(false), https(true);
    for (int i = 0; i < kWarmUp; ++i) {
      core.sign();
      http.sign();
      https.sign();
    }
    std::vector<double> coreTimes, httpTimes, httpsTimes, httpLive, httpsLive;
    for (int i = 0; i < rounds; ++i) {
      coreTimes.push_back(timed([&] { core.sign(); }));
      httpTimes.push_back(timed([&] { http.sign(); }));
      httpsTimes.push_back(timed([&] { https.sign(); }));
      httpLive.push_back(timed([&] { http.live(); }));
      httpsLive.push_back(timed([&] { https.live(); }));
    }
    std::printf(
        "%d rounds, RSA-2048 PKCS#1 v1.5 SHA-256 on SoftHSM2; median, and the tenth of the rounds\n"
        "that ran fastest (on a busy machine it shows the cost of the code itself best):\n",
        rounds);
    auto line = [&](const char* what, const std::vector<double>& t) {
      double m = quantile(t, 0.5), f = quantile(t, 0.1);
      std::printf("  %-28s %9.1f us", what, m);
      if (&t != &coreTimes)
        std::printf("   ratio %.2f  | fastest tenth %9.1f us   ratio %.2f", m / quantile(coreTimes, 0.5), f,
                    f / quantile(coreTimes, 0.1));
      else
        std::printf("                | fastest tenth %9.1f us", f);
      std::printf("\n");
    };
    line("core sign alone", coreTimes);
    line("TQ_Sign round trip, HTTP", httpTimes);
    line("TQ_Sign round trip, HTTPS", httpsTimes);
    std::printf("the transport alone (a liveness request): HTTP %.1f us, HTTPS %.1f us (medians)\n",
                quantile(httpLive, 0.5), quantile(httpsLive, 0.5));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webapi_bench: %s\n", e.what());
    return 1;
  }
}
