// The core library against its peers on one SoftHSM2 installation, both sides in one run:
//   sign (PKCS#1 v1.5, SHA-256, RSA-2048) through kmtvxe.so, logging off and on, against bare
//   C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS) with the same key;
//   getCerts and getPubKeys against a direct listing with PKCS#11 and OpenSSL, at 1, 10 and 100
//   certificates.
// Repetitions run interleaved in random order; each pair's medians and fastest runs, with their ratios,
// end the output. On a busy machine the fastest runs show the cost of the code itself best.
//   bench_core [Google Benchmark options]
#include <benchmark/benchmark.h>

#include "bench_arguments.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

using namespace bench_core;

namespace {

const std::string kMessage(1024, 'm');

// ---- sign ----

void signThrough(benchmark::State& state, Library& lib, int slot) {
  auto sign = lib.fn<sign_fn>("sign");
  std::vector<char> check(256), signature(8192);
  for (auto _ : state) {
    int st = -1;
    sign(0, slot, kPin, kSignKeyId, 0, 0, reinterpret_cast<const unsigned char*>(kMessage.data()),
         static_cast<int>(kMessage.size()), check.data(), signature.data(), &st);
    if (st != 0) {
      state.SkipWithError(("sign: status " + std::to_string(st)).c_str());
      break;
    }
  }
}

void BM_SignKmtvxeLogOff(benchmark::State& state) {
  World& w = World::get();
  signThrough(state, *w.quiet, w.quietSignSlot);
}

void BM_SignKmtvxeLogOn(benchmark::State& state) {
  World& w = World::get();
  signThrough(state, *w.logging, w.loggingSignSlot);
}

void BM_SignBare(benchmark::State& state) {
  World& w = World::get();
  Module& m = *w.module;
  CK_SESSION_HANDLE s = 0;
  if (m->C_OpenSession(w.signSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
    state.SkipWithError("C_OpenSession");
    return;
  }
  // The token is logged in already (by the library, in this process).
  CK_OBJECT_HANDLE key = m.find(s, CKO_PRIVATE_KEY, kSignKeyId);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char sig[512];
  for (auto _ : state) {
    CK_ULONG n = sizeof sig;
    if (m->C_SignInit(s, &mech, key) != CKR_OK ||
        m->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kMessage.data())), kMessage.size(), sig,
                  &n) != CKR_OK) {
      state.SkipWithError("C_SignInit/C_Sign");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  m->C_CloseSession(s);
}

// ---- listings ----

constexpr size_t kListRoom = 1000000;

void BM_GetCertsKmtvxe(benchmark::State& state) {
  World& w = World::get();
  const int slot = w.listingSlot[static_cast<int>(state.range(0))];
  auto getCerts = w.quiet->fn<getCerts_fn>("getCerts");
  std::vector<char> certs(kListRoom), ids(kListRoom), keys(kListRoom), subjects(kListRoom);
  for (auto _ : state) {
    // The callers hand over zero-filled rooms.
    state.PauseTiming();
    for (auto* v : {&certs, &ids, &keys, &subjects}) std::fill(v->begin(), v->end(), 0);
    state.ResumeTiming();
    int st = -1;
    getCerts(slot, certs.data(), ids.data(), keys.data(), subjects.data(), &st);
    if (st != 0) {
      state.SkipWithError(("getCerts: status " + std::to_string(st)).c_str());
      break;
    }
  }
}

void BM_GetPubKeysKmtvxe(benchmark::State& state) {
  World& w = World::get();
  const int slot = w.listingSlot[static_cast<int>(state.range(0))];
  auto getPubKeys = w.quiet->fn<getPubKeys_fn>("getPubKeys");
  std::vector<char> subjects(kListRoom), keys(kListRoom);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto* v : {&subjects, &keys}) std::fill(v->begin(), v->end(), 0);
    state.ResumeTiming();
    int st = -1;
    getPubKeys(slot, subjects.data(), keys.data(), &st);
    if (st != 0) {
      state.SkipWithError(("getPubKeys: status " + std::to_string(st)).c_str());
      break;
    }
  }
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// What a host would write itself with PKCS#11 and OpenSSL: the same four lists, one session per call.
void directListing(benchmark::State& state, bool withCertsAndIds) {
  World& w = World::get();
  Module& m = *w.module;
  const CK_SLOT_ID slot = w.listingSlotId[static_cast<int>(state.range(0))];
  for (auto _ : state) {
    std::string certs, ids, keys, subjects;
    CK_SESSION_HANDLE s = 0;
    m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    m->C_FindObjectsInit(s, tmpl, 1);
    std::vector<CK_OBJECT_HANDLE> handles;
    for (;;) {
      CK_OBJECT_HANDLE batch[64];
      CK_ULONG got = 0;
      if (m->C_FindObjects(s, batch, 64, &got) != CKR_OK || got == 0) break;
      handles.insert(handles.end(), batch, batch + got);
    }
    m->C_FindObjectsFinal(s);
    std::vector<unsigned char> value(8192), id(256);
    for (CK_OBJECT_HANDLE h : handles) {
      CK_ATTRIBUTE a[] = {{CKA_VALUE, value.data(), value.size()}, {CKA_ID, id.data(), id.size()}};
      m->C_GetAttributeValue(s, h, a, 2);
      const unsigned char* p = value.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(a[0].ulValueLen));
      if (!x) {
        state.SkipWithError("d2i_X509");
        break;
      }
      // The key's SubjectPublicKeyInfo as the certificate holds it, without re-encoding the key.
      unsigned char* spki = nullptr;
      int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
      keys += base64(spki, static_cast<size_t>(spkiLen)) + ";";
      OPENSSL_free(spki);
      char subject[1024];
      X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
      subjects += std::string(subject) + ";";
      if (withCertsAndIds) {
        certs += base64(value.data(), a[0].ulValueLen) + ";";
        ids += hexOf(id.data(), a[1].ulValueLen) + ";";
      }
      X509_free(x);
    }
    m->C_CloseSession(s);
    benchmark::DoNotOptimize(keys);
  }
}

void BM_GetCertsDirect(benchmark::State& state) { directListing(state, true); }
void BM_GetPubKeysDirect(benchmark::State& state) { directListing(state, false); }

void listingCounts(benchmark::internal::Benchmark* b) {
  for (int n : kListingCounts) b->Arg(n);
}

BENCHMARK(BM_SignKmtvxeLogOff)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignKmtvxeLogOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignBare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetCertsKmtvxe)->Apply(listingCounts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetCertsDirect)->Apply(listingCounts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetPubKeysKmtvxe)->Apply(listingCounts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetPubKeysDirect)->Apply(listingCounts)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps every single run besides printing it, for the ratios at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        std::string name = r.run_name.str();
        name = name.substr(0, name.find("/real_time"));
        times_[name].push_back(r.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median and fastest of a benchmark's repetitions; 0 when it has none.
  double median(const std::string& name) const {
    std::vector<double> v = sorted(name);
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double fastest(const std::string& name) const {
    std::vector<double> v = sorted(name);
    return v.empty() ? 0 : v.front();
  }

 private:
  std::vector<double> sorted(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return {};
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v;
  }
  std::map<std::string, std::vector<double>> times_;
};

void printPair(const Collector& c, const std::string& ours, const std::string& peer, const char* what) {
  double a = c.median(ours), b = c.median(peer), fa = c.fastest(ours), fb = c.fastest(peer);
  if (a <= 0 || b <= 0) return;
  std::printf("%-34s %10.1f us vs %10.1f us  ratio %.3f  | fastest %10.1f vs %10.1f  ratio %.3f\n", what, a,
              b, a / b, fa, fb, fa / fb);
}

}  // namespace

int main(int argc, char** argv) {
  // After its own usage, --help goes on to Google Benchmark's list of options.
  const int status = bench::readArguments(argc, argv, [](std::FILE* to) {
    std::fprintf(
        to,
        "usage: bench_core [Google Benchmark options]\n"
        "The core library against its peers on SoftHSM2: sign through kmtvxe.so (logging off and on)\n"
        "against bare C_SignInit + C_Sign, and getCerts and getPubKeys against a direct listing, at 1,\n"
        "10 and 100 certificates; 20 interleaved repetitions unless --benchmark_repetitions is given.\n"
        "Its temporary folders go when it ends, Ctrl-C included. Google Benchmark's options:\n");
  });
  if (status > 0) return status;
  if (status == 0) std::fflush(stdout);
  // The tokens live in temporary folders: gone however the run ends.
  testsupport::removeTempDirsOnExit();
  // Interleaved repetitions unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=20", inter = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=0.1";
  bool chosen = false;
  for (int i = 1; i < argc; ++i)
    chosen = chosen || std::strstr(argv[i], "--benchmark_repetitions") != nullptr;
  if (!chosen) {
    args.push_back(&reps[0]);
    args.push_back(&inter[0]);
    args.push_back(&minTime[0]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  World::get();  // the tokens are made before any timing starts
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\nours vs peer: medians and fastest repetitions, ratio = ours / peer\n");
  printPair(collector, "BM_SignKmtvxeLogOff", "BM_SignBare", "sign, logging off / bare C_Sign");
  printPair(collector, "BM_SignKmtvxeLogOn", "BM_SignBare", "sign, logging on / bare C_Sign");
  for (int k : kListingCounts) {
    const std::string arg = "/" + std::to_string(k);
    printPair(collector, "BM_GetCertsKmtvxe" + arg, "BM_GetCertsDirect" + arg,
              ("getCerts, " + std::to_string(k) + " / direct").c_str());
    printPair(collector, "BM_GetPubKeysKmtvxe" + arg, "BM_GetPubKeysDirect" + arg,
              ("getPubKeys, " + std::to_string(k) + " / direct").c_str());
  }
  benchmark::Shutdown();
  return 0;
}
