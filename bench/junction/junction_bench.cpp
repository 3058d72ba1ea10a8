// Per-call cost of C_GetTokenInfo, C_Digest of 32 bytes and an object search through each front end over
// the same SoftHSM2 token: SoftHSM2 itself, the junction with its log off and on, p11-kit-proxy and
// pkcs11-spy. Each front end loads a SoftHSM2 instance of its own, and the added cost of a front end is
// measured against that very instance, called directly (p11-kit-proxy's instance cannot be reached: it is
// measured against a SoftHSM2 instance loaded alone), so that the instances' own differences do not count.
// Costs are the CPU time of the calls (user and system); all take turns over several rounds, each front
// end right before its baseline, and the added cost is the median over the rounds of the difference within
// a round, so that other work on the machine neither counts nor lands on one of them alone. Prints the added
// cost of each and the ratios the junction is held to.
#include <benchmark/benchmark.h>

#include "bench_arguments.h"
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

struct FrontEnd {
  std::string name;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  // The front end whose cost this one's is compared with.
  std::string baseline;
  // Reaches an instance that another front end initialised, and leaves finalising to it.
  bool attached = false;
};

std::vector<FrontEnd> frontEnds;

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// Opens a front end and a session on its bench token; attached, the module at path is already loaded and
// initialised by another front end, and the same instance is reached directly.
FrontEnd open(const std::string& name, const std::string& path, const std::string& baseline,
              bool attached = false) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (attached ? RTLD_NOLOAD : 0));
  if (!h) throw std::runtime_error(attached ? name + ": " + path + " is not loaded" : dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  FrontEnd fe;
  fe.name = name;
  fe.baseline = baseline;
  fe.attached = attached;
  check(get(&fe.f), "C_GetFunctionList");
  if (!attached) check(fe.f->C_Initialize(nullptr), "C_Initialize");
  CK_ULONG n = 64;
  CK_SLOT_ID slots[64];
  check(fe.f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  bool found = false;
  for (CK_ULONG i = 0; i < n && !found; ++i) {
    CK_TOKEN_INFO info;
    if (fe.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, "bench ", 6) == 0) {
      fe.slot = slots[i];
      found = true;
    }
  }
  if (!found) throw std::runtime_error(name + ": no bench token");
  check(fe.f->C_OpenSession(fe.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &fe.session), "C_OpenSession");
  return fe;
}

void tokenInfo(benchmark::State& state, const FrontEnd* fe) {
  CK_TOKEN_INFO info;
  for (auto _ : state) check(fe->f->C_GetTokenInfo(fe->slot, &info), "C_GetTokenInfo");
}

void digest32(benchmark::State& state, const FrontEnd* fe) {
  CK_BYTE data[32] = {1, 2, 3};
  CK_BYTE out[32];
  CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
  for (auto _ : state) {
    check(fe->f->C_DigestInit(fe->session, &mech), "C_DigestInit");
    CK_ULONG len = sizeof out;
    check(fe->f->C_Digest(fe->session, data, sizeof data, out, &len), "C_Digest");
  }
}

void findObjects(benchmark::State& state, const FrontEnd* fe) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE found[8];
  for (auto _ : state) {
    CK_ULONG n = 0;
    check(fe->f->C_FindObjectsInit(fe->session, tmpl, 1), "C_FindObjectsInit");
    check(fe->f->C_FindObjects(fe->session, found, 8, &n), "C_FindObjects");
    check(fe->f->C_FindObjectsFinal(fe->session), "C_FindObjectsFinal");
  }
}

constexpr int kRounds = 30;

// Collects the time of every round of every call and front end ("<call>/<front end>/<round>").
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int, double>> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      const size_t slash = name.rfind('/');
      ns[name.substr(0, slash)][std::stoi(name.substr(slash + 1))] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over the rounds of a's time less b's time in the same round.
  double medianDifference(const std::string& a, const std::string& b) {
    std::vector<double> d;
    for (const auto& [round, t] : ns[a])
      if (ns[b].count(round)) d.push_back(t - ns[b][round]);
    if (d.empty()) return 0;
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    return d[d.size() / 2];
  }
};

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: bench_junction [--benchmark_... options of Google Benchmark]\n"
      "Measures what the junction (call log off and on), p11-kit-proxy and pkcs11-spy add to\n"
      "C_GetTokenInfo, C_DigestInit+C_Digest of 32 bytes and C_FindObjectsInit/C_FindObjects/\n"
      "C_FindObjectsFinal over one SoftHSM2 token (CPU time, median of %d interleaved rounds), and\n"
      "prints the ratios\n"
      "log off/p11-kit-proxy and log on/pkcs11-spy. Its token and log folders are temporary and removed\n"
      "on every exit, Ctrl-C included.\n"
      "  --help   print this text and exit\n",
      kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = bench::readArguments(argc, argv, usage); status >= 0) return status;
  testsupport::removeTempDirsOnExit();
  testsupport::SoftHsm hsm;
  const unsigned long slot = hsm.initToken("bench", "bench-so", "1234");
  hsm.generateRsaKey(slot, "1234", "k1", "01");
  hsm.generateRsaKey(slot, "1234", "k2", "02");

  // One SoftHSM2 instance per front end: each loads its own copy of the file.
  const std::string softhsm = testsupport::readFile(testsupport::SoftHsm::kModulePath);
  auto copy = [&](const std::string& name) {
    const std::string p = hsm.dir().file(name);
    testsupport::writeFile(p, softhsm);
    return p;
  };
  const std::string direct = copy("softhsm-direct.so");
  // The junction in a folder of its own, with its configuration file; returns its path and its SoftHSM2's.
  auto junction = [&](const std::string& folder, bool log) {
    const std::string dir = hsm.dir().makeDir(folder);
    const std::string module = copy(folder + "-softhsm.so");
    testsupport::writeFile(dir + "/Pkcs11-Junction.so",
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/Pkcs11-Junction.so"));
    testsupport::writeFile(dir + "/Pkcs11-Junction.cfg",
                           std::string("[LOG]\nACTIVE=") + (log ? "true" : "false") + "\nPATH=" + dir +
                               "/p11.log\n[Cryptoki]\nLIBRARY_0=" + module + "\n");
    return std::make_pair(dir + "/Pkcs11-Junction.so", module);
  };
  const std::string spyModule = copy("softhsm-spy.so");
  setenv("PKCS11SPY", spyModule.c_str(), 1);
  setenv("PKCS11SPY_OUTPUT", hsm.dir().file("spy.log").c_str(), 1);

  const auto off = junction("off", false), on = junction("on", true);
  frontEnds.push_back(open("softhsm", direct, ""));
  frontEnds.push_back(open("junction-log-off", off.first, "junction-log-off.softhsm"));
  frontEnds.push_back(open("junction-log-off.softhsm", off.second, "", true));
  frontEnds.push_back(open("junction-log-on", on.first, "junction-log-on.softhsm"));
  frontEnds.push_back(open("junction-log-on.softhsm", on.second, "", true));
  frontEnds.push_back(open("p11-kit-proxy", "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", "softhsm"));
  frontEnds.push_back(
      open("pkcs11-spy", "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so", "pkcs11-spy.softhsm"));
  frontEnds.push_back(open("pkcs11-spy.softhsm", spyModule, "", true));

  const std::vector<std::pair<std::string, void (*)(benchmark::State&, const FrontEnd*)>> calls = {
      {"C_GetTokenInfo", tokenInfo}, {"C_Digest32", digest32}, {"C_FindObjects", findObjects}};
  for (int round = 0; round < kRounds; ++round)
    for (const auto& c : calls)
      for (const FrontEnd& fe : frontEnds)
        benchmark::RegisterBenchmark((c.first + "/" + fe.name + "/" + std::to_string(round)).c_str(),
                                     c.second, &fe)
            ->MinTime(0.02);

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf(
      "\nAdded CPU time per call over the SoftHSM2 instance behind each (ns, median of %d rounds) and the "
      "ratios:\n",
      kRounds);
  std::printf("%-16s %10s %10s %10s %10s %12s %12s\n", "call", "log off", "proxy", "log on", "spy",
              "off/proxy", "on/spy");
  for (const auto& c : calls) {
    auto added = [&](const std::string& name) {
      for (const FrontEnd& fe : frontEnds)
        if (fe.name == name)
          return collector.medianDifference(c.first + "/" + name, c.first + "/" + fe.baseline);
      return 0.0;
    };
    const double off = added("junction-log-off"), proxy = added("p11-kit-proxy"),
                 on = added("junction-log-on"), spy = added("pkcs11-spy");
    std::printf("%-16s %10.0f %10.0f %10.0f %10.0f %12.2f %12.2f\n", c.first.c_str(), off, proxy, on, spy,
                proxy > 0 ? off / proxy : 0.0, spy > 0 ? on / spy : 0.0);
  }
  for (const FrontEnd& fe : frontEnds)
    if (!fe.attached) fe.f->C_Finalize(nullptr);
  return 0;
}
