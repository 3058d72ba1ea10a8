// Per-call cost of C_Sign (RSA-2048, CKM_RSA_PKCS over a SHA-256 DigestInfo), C_GetAttributeValue (the
// key's modulus and label, when the module has it) and C_GetTokenInfo through
// tovelin11.so over the in-process token simulator, against SoftHSM2, in one run. The simulator records
// how long each command's own work took; that is subtracted, so what remains for tovelin11 is the
// host side: the module, the exchange with its locks and link cipher, and the transport.
#include <benchmark/benchmark.h>

#include "bench_arguments.h"
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "tovsim/simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One loaded module and what its calls are timed on. Filled in stages: load sets name and f, then
// come slot, session and key, because finding a private key needs an open, logged-in session.
struct Module {
  std::string name;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
};

// Registered benchmarks keep pointers to these elements, so nothing may be added once registration
// has begun.
std::vector<Module> modules;
// Points at the Simulator local to main, which sets it before putRsaKey or a benchmark uses it.
tovsim::Simulator* simulator = nullptr;
// Simulator work per benchmark, in nanoseconds, and the calls that incurred it.
std::map<std::string, std::pair<double, double>> simulatorWork;

// The return value appears in decimal in the message, so CKR_PIN_INCORRECT (0xA0) reads as 160.
void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// The library handle is not kept, because the function list points into the module, which has to
// stay loaded until the process ends. RTLD_LOCAL keeps the C_ symbols of the two modules apart.
Module load(const std::string& name, const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  Module m{name};
  check(get(&m.f), "C_GetFunctionList");
  check(m.f->C_Initialize(nullptr), "C_Initialize");
  return m;
}

// Needs m.slot set. The login comes before any key search because private objects are hidden from
// a session that is not logged in.
void openAndLogin(Module& m, const std::string& pin) {
  check(m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m.session),
        "C_OpenSession");
  check(m.f->C_Login(m.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                     pin.size()),
        "C_Login");
}

// Returns the number as big-endian bytes without leading zeros, so a 2048-bit modulus gives 256
// bytes. With b null on entry OpenSSL allocates the number, which makes it this function's to
// free; it is wiped as well because private parts pass through here.
Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_clear_free(b);
  return out;
}

// Low byte first and four bytes wide whatever the size of CK_ULONG: CKO_PRIVATE_KEY, which is 3,
// becomes 03 00 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// An RSA-2048 private key as the token's own object.
uint32_t putRsaKey(const std::string& id) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  tovsim::TokenObject o;
  // OpenSSL and PKCS#11 number the parts alike: factor 1 is p, exponent 1 is d mod (p-1) and
  // coefficient 1 is the inverse of q mod p. Swapping a pair would break signing by the Chinese
  // remainder method.
  o.attributes = {{CKA_CLASS, le32(CKO_PRIVATE_KEY)},
                  {CKA_KEY_TYPE, le32(CKK_RSA)},
                  {CKA_TOKEN, {1}},
                  {CKA_PRIVATE, {1}},
                  {CKA_SIGN, {1}},
                  {CKA_LABEL, {'k', '1'}},
                  {CKA_MODULUS, bnParam(key, OSSL_PKEY_PARAM_RSA_N)},
                  {CKA_PUBLIC_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_E)},
                  {CKA_PRIVATE_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_D)},
                  {CKA_PRIME_1, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                  {CKA_PRIME_2, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
                  {CKA_EXPONENT_1, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                  {CKA_EXPONENT_2, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                  {CKA_COEFFICIENT, bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}};
  EVP_PKEY_free(key);
  uint32_t h = 0;
  // The new object's handle leaves the callback through the captured h; main later uses it as the
  // key handle without a search.
  simulator->withToken(id, [&](tovsim::TokenState& s) { h = s.insertObject(o); });
  return h;
}

// Asks for one handle at most, so with several private keys the first one found is taken. The
// search is closed before the count is checked, leaving the session free for another search.
CK_OBJECT_HANDLE findPrivateKey(const Module& m) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  check(m.f->C_FindObjectsInit(m.session, t, 1), "C_FindObjectsInit");
  check(m.f->C_FindObjects(m.session, &h, 1, &n), "C_FindObjects");
  check(m.f->C_FindObjectsFinal(m.session), "C_FindObjectsFinal");
  if (n != 1) throw std::runtime_error(m.name + ": no private key");
  return h;
}

// CKM_RSA_PKCS pads its input but does not hash or wrap it, so the caller supplies the whole
// structure: 19 prefix bytes and 32 digest bytes, 51 in all. The digest is just the bytes 0 to 31,
// and building it once keeps that work out of the loop.
const Bytes& digestInfo() {
  static const Bytes info = [] {
    Bytes b{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  return info;
}

// Sums the simulator's own work over the requests of one benchmark run.
void recordWork(const std::string& name, benchmark::State& state) {
  if (!simulator) return;
  double ns = 0;
  // Google Benchmark may call a function several times with growing iteration counts. Work and
  // iterations both add up over those runs, so their quotient stays a per-call mean: 20,000 ns
  // over 10 iterations gives 2,000 ns.
  for (const auto& r : simulator->requests("bench")) ns += static_cast<double>(r.workNanos);
  auto& w = simulatorWork[name];
  w.first += ns;
  w.second += static_cast<double>(state.iterations());
  simulator->clearRequests("bench");
}

void sign(benchmark::State& state, const Module* m, std::string name) {
  // Drops requests left from setup or another benchmark, so that recordWork counts this run's
  // alone.
  if (m->name == "tovelin11") simulator->clearRequests("bench");
  Bytes sig(256);
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  for (auto _ : state) {
    // C_Sign ends the operation that C_SignInit began, so each signature needs its own init and
    // the time covers both.
    check(m->f->C_SignInit(m->session, &mech, m->key), "C_SignInit");
    // C_Sign overwrites n with the signature's length, so the buffer size is set again on each
    // pass.
    CK_ULONG n = sig.size();
    check(m->f->C_Sign(m->session, const_cast<uint8_t*>(digestInfo().data()), digestInfo().size(), sig.data(),
                       &n),
          "C_Sign");
  }
  if (m->name == "tovelin11") recordWork(name, state);
}

void attributes(benchmark::State& state, const Module* m, std::string name) {
  if (m->name == "tovelin11") simulator->clearRequests("bench");
  uint8_t modulus[512], label[64];
  for (auto _ : state) {
    // The call replaces each length with the value's real size. Rebuilding the template on each
    // pass offers the full buffers again.
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, modulus, sizeof modulus}, {CKA_LABEL, label, sizeof label}};
    check(m->f->C_GetAttributeValue(m->session, m->key, t, 2), "C_GetAttributeValue");
  }
  if (m->name == "tovelin11") recordWork(name, state);
}

// A null value pointer asks for the length only. Any answer but CKR_FUNCTION_NOT_SUPPORTED counts
// as present, so another error surfaces later, when the timed call is checked.
bool hasAttributeValue(const Module& m) {
  CK_ATTRIBUTE t{CKA_MODULUS, nullptr, 0};
  return m.f->C_GetAttributeValue(m.session, m.key, &t, 1) != CKR_FUNCTION_NOT_SUPPORTED;
}

void tokenInfo(benchmark::State& state, const Module* m, std::string name) {
  if (m->name == "tovelin11") simulator->clearRequests("bench");
  CK_TOKEN_INFO info;
  for (auto _ : state) check(m->f->C_GetTokenInfo(m->slot, &info), "C_GetTokenInfo");
  if (m->name == "tovelin11") recordWork(name, state);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      // The library appends the minimum time and clock to the registered name. Cutting there
      // restores a key such as C_Sign_RSA2048/softhsm, which main looks up; a name without the
      // suffix stays whole.
      name = name.substr(0, name.find("/min_time"));
      ns[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const int status = bench::readArguments(
          argc, argv,
          [](std::FILE* to) {
            std::fprintf(
                to,
                "usage: bench_tovelin [Google Benchmark options, e.g. --benchmark_filter=<regex>]\n"
                "Times C_Sign (RSA-2048), C_GetAttributeValue and C_GetTokenInfo through tovelin11.so over "
                "the\n"
                "in-process token simulator and through SoftHSM2 in one run, and prints tovelin11's host "
                "side\n"
                "per call beside SoftHSM2's. Its temporary folder goes when it ends, Ctrl-C included.\n");
          });
      status >= 0)
    return status;
  // The SoftHSM2 tokens and the module's copy live in a temporary folder: gone on every exit.
  testsupport::removeTempDirsOnExit();
  testsupport::SoftHsm hsm;
  const unsigned long hsmSlot = hsm.initToken("bench", "bench-so", "1234");
  hsm.generateRsaKey(hsmSlot, "1234", "k1", "01");

  // tovelin11: a private copy of the module, its own device folder and IPC prefix, one simulated token.
  const std::string deviceDir = hsm.dir().makeDir("devices");
  // Set before the module is loaded and initialised, so that it is already in the environment by
  // then.
  setenv("VELMORIN_DEVICE_DIR", deviceDir.c_str(), 1);
  testsupport::uniqueIpcPrefix();
  const std::string modulePath = hsm.dir().file("tovelin11.so");
  testsupport::writeFile(modulePath, testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
  tovsim::Simulator sim(deviceDir);
  simulator = &sim;
  tovsim::TokenConfig config;
  config.id = "bench";
  sim.attach(config);
  const uint32_t tokenKey = putRsaKey("bench");

  Module softhsm = load("softhsm", testsupport::SoftHsm::kModulePath);
  softhsm.slot = hsmSlot;
  openAndLogin(softhsm, "1234");
  softhsm.key = findPrivateKey(softhsm);
  modules.push_back(softhsm);

  Module tovelin = load("tovelin11", modulePath);
  tovelin.slot = 0;
  openAndLogin(tovelin, "12345678");
  // The simulator's own handle serves as the PKCS#11 handle, which relies on the module presenting
  // token handles unchanged.
  tovelin.key = tokenKey;
  modules.push_back(tovelin);

  std::vector<std::pair<std::string, void (*)(benchmark::State&, const Module*, std::string)>> calls = {
      {"C_Sign_RSA2048", sign}};
  // The probe needs the session and key set above, so it cannot move ahead of them.
  if (hasAttributeValue(tovelin))
    calls.push_back({"C_GetAttributeValue", attributes});
  else
    std::printf("tovelin11 has no C_GetAttributeValue in this build: C_GetTokenInfo is timed in its place\n");
  calls.push_back({"C_GetTokenInfo", tokenInfo});
  for (const auto& c : calls)
    for (const Module& m : modules) {
      const std::string name = c.first + "/" + m.name;
      // Wall time decides when the half second is reached, matching the real time that Collector
      // stores.
      benchmark::RegisterBenchmark(name.c_str(), c.second, &m, name)->MinTime(0.5)->UseRealTime();
    }

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf(
      "\nPer call (microseconds): tovelin11 measured, the simulator's own work, tovelin11's host side,\n"
      "SoftHSM2, and the host side over SoftHSM2:\n");
  std::printf("%-16s %12s %12s %12s %12s %10s\n", "call", "tovelin11", "token work", "host side", "softhsm2",
              "ratio");
  for (const auto& c : calls) {
    const std::string t = c.first + "/tovelin11";
    // A benchmark left out by a filter gets a zero entry here, and the guards below then print 0
    // instead of dividing by zero.
    const auto& w = simulatorWork[t];
    const double measured = collector.ns[t] / 1000, work = w.second > 0 ? w.first / w.second / 1000 : 0;
    // With 30 us measured and 2 us of token work the host side is 28 us; against 14 us for
    // SoftHSM2 the ratio is 2.00.
    const double host = measured - work, soft = collector.ns[c.first + "/softhsm"] / 1000;
    std::printf("%-16s %12.1f %12.1f %12.1f %12.1f %10.2f\n", c.first.c_str(), measured, work, host, soft,
                soft > 0 ? host / soft : 0.0);
  }
  // Runs while sim is still alive, since main's locals are destroyed only after the return.
  for (Module& m : modules) m.f->C_Finalize(nullptr);
  return 0;
}
