// Per-call cost of tovelin11 over a simulated Tovelin token against SoftHSM2, both in one run, the two
// sides interleaved round by round. The simulator runs in a process of its own, so the host side's
// figures (system calls and thread CPU per token exchange) are the module's alone.
//
//   build/bin/bench_tovelin_exchange [hid|msd] [rounds]
#include <dlfcn.h>
#include <poll.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "syscall_counter.h"
#include "testsupport/testsupport.h"
#include "tovsim/simulator.h"

namespace {

// A failing call throws, and main turns that into exit status 1, so a quick failure is never
// averaged in as a fast call.
void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// ---- the simulator, in a child process driven over two pipes

struct SimChild {
  // Stays -1 until a child is started and returns to -1 after stop, which makes a second stop
  // harmless.
  pid_t pid = -1;
  int to = -1, from = -1;

  // Each command byte is answered by exactly one 8-byte number, and the read blocks until it
  // comes. 'q' gets no answer, so it must not be sent through here.
  uint64_t ask(char command) {
    if (::write(to, &command, 1) != 1) throw std::runtime_error("simulator gone");
    uint64_t v = 0;
    if (::read(from, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
      throw std::runtime_error("simulator gone");
    return v;
  }
  // Requests the token received since the last call.
  uint64_t takeCount() { return ask('c'); }
  void stop() {
    if (pid <= 0) return;
    // The child leaves its loop on 'q' without replying, so waiting for the process is what tells
    // that it has ended.
    char q = 'q';
    ssize_t ignored = ::write(to, &q, 1);
    (void)ignored;
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Must run before the modules are loaded, so that the child inherits none of their state. It
// returns once the child reports its token attached, so a module loaded afterwards finds the token
// there.
SimChild startSimulator(const std::string& deviceDir, bool massStorage) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // The child must leave through _exit alone: an exception or return would carry it into the
    // parent's code, and a normal exit would run the cleanup of the temporary folder that the
    // parent still uses.
    int rc = 0;
    try {
      tovsim::Simulator sim(deviceDir);
      tovsim::TokenConfig config;
      config.id = "bench";
      config.transport = massStorage ? tovsim::Transport::MassStorage : tovsim::Transport::Hid;
      const std::string id = sim.attach(config);
      uint64_t ready = 1;
      if (::write(up[1], &ready, sizeof ready) != sizeof ready) ::_exit(1);
      char c;
      // The read also returns 0 once the parent is gone, because the child closed its own copy of
      // the write end. That ends the loop without a 'q'.
      while (::read(down[0], &c, 1) == 1 && c != 'q') {
        // Reading the number and then clearing the record makes each answer cover just the time
        // since the previous one.
        uint64_t v = sim.requests(id).size();
        sim.clearRequests(id);
        if (::write(up[1], &v, sizeof v) != sizeof v) break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simulator: %s\n", e.what());
      rc = 1;
    }
    ::_exit(rc);
  }
  ::close(down[0]);
  ::close(up[1]);
  SimChild child{pid, down[1], up[0]};
  uint64_t ready = 0;
  // A child that fails before it is ready closes the pipe, which gives a short read here instead
  // of an endless wait.
  if (::read(child.from, &ready, sizeof ready) != sizeof ready)
    throw std::runtime_error("simulator did not start");
  return child;
}

// ---- measures of the calling thread

double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's order is kept. An even count yields the upper of the two
  // middle values: 1, 2, 3, 4 gives 3.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts the calling thread only; CPU time spent on other threads of the process does not show in
// it.
double threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The steady clock does not jump when the system time is set, so differences between two readings
// hold.
double nowNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The floor under any HID exchange with a token in another process: one packet out, two back (the
// acknowledgement and the reply), over a socket pair to a process that only echoes: wall and thread
// CPU, in µs.
struct Floor {
  // Negative values mean that the floor could not be measured.
  double wallUs = -1, cpuUs = -1;
};
Floor roundTripFloor() {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so the two echoes arrive as two packets and never
  // merge into one receive.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    char b[128];
    for (;;) {
      // Receives 0 bytes once the parent closes its end, and that is how the child is told to
      // exit.
      ssize_t n = ::recv(sv[1], b, sizeof b, 0);
      if (n <= 0 || ::send(sv[1], b, static_cast<size_t>(n), 0) != n ||
          ::send(sv[1], b, static_cast<size_t>(n), 0) != n)
        ::_exit(0);
    }
  }
  ::close(sv[1]);
  char b[128] = {};
  std::vector<double> rounds, cpu;
  for (int r = 0; r < 9; ++r) {
    const int n = 2000;
    const double c0 = threadCpuNs();
    const double t0 = nowNs();
    // One pass makes five system calls on this side: a send, then a poll and a receive for each of
    // the two echoes.
    for (int i = 0; i < n; ++i) {
      if (::send(sv[0], b, 66, 0) != 66) break;
      for (int k = 0; k < 2; ++k) {
        pollfd p{sv[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        if (::recv(sv[0], b, sizeof b, 0) <= 0) break;
      }
    }
    // Nanoseconds per round to microseconds per pass: 40 ms over 2,000 passes gives 20 us.
    rounds.push_back((nowNs() - t0) / n / 1e3);
    cpu.push_back((threadCpuNs() - c0) / n / 1e3);
  }
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  return {median(rounds), median(cpu)};
}

// ---- the two sides

struct Side {
  std::string name;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;  // kept open for the login pair
  std::string userPin;
};

Side load(const std::string& name, const std::string& path, const std::string& userPin) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h, "C_GetFunctionList"));
  if (!get) throw std::runtime_error(name + ": no C_GetFunctionList");
  Side s;
  s.name = name;
  s.userPin = userPin;
  check(get(&s.f), "C_GetFunctionList");
  check(s.f->C_Initialize(nullptr), "C_Initialize");
  CK_ULONG n = 16;
  CK_SLOT_ID slots[16];
  // Slots with a token only, and the first is used. More than 16 would fail as
  // CKR_BUFFER_TOO_SMALL and throw.
  check(s.f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  if (n == 0) throw std::runtime_error(name + ": no token");
  s.slot = slots[0];
  check(s.f->C_OpenSession(s.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.session),
        "C_OpenSession");
  return s;
}

// Each run must leave the module as it found it, sessions closed and user logged out, because it
// is repeated any number of times.
struct Call {
  const char* name;
  std::function<void(const Side&)> run;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"C_GetTokenInfo",
       [](const Side& s) {
         CK_TOKEN_INFO info;
         check(s.f->C_GetTokenInfo(s.slot, &info), "C_GetTokenInfo");
       }},
      {"C_OpenSession+C_CloseSession",
       [](const Side& s) {
         // The session held in Side stays open meanwhile, so this close is never that of the last
         // session on the token.
         CK_SESSION_HANDLE h;
         check(s.f->C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), "C_OpenSession");
         check(s.f->C_CloseSession(h), "C_CloseSession");
       }},
      {"C_Login+C_Logout",
       [](const Side& s) {
         // Logging in twice fails with CKR_USER_ALREADY_LOGGED_IN, so the logout has to be part of
         // every pass.
         check(s.f->C_Login(s.session, CKU_USER, (CK_UTF8CHAR_PTR)s.userPin.data(), s.userPin.size()),
               "C_Login");
         check(s.f->C_Logout(s.session), "C_Logout");
       }},
  };
  return all;
}

// Enough iterations of a call to fill about `targetNs`.
int iterationsFor(const Call& c, const Side& s, double targetNs) {
  double t0 = nowNs();
  int n = 0;
  // The trial takes a tenth of the target, or 100,000 calls if those come first. For 20 ms and a
  // call of 50 us that is about 40 calls in 2 ms, which leads to about 400 iterations.
  while (nowNs() - t0 < targetNs / 10 && n < 100000) {
    c.run(s);
    ++n;
  }
  double per = (nowNs() - t0) / std::max(n, 1);
  // At least five calls, even when that overshoots: at 10 ms each, a 20 ms target allows two, but
  // five are made.
  return std::max(5, static_cast<int>(targetNs / per));
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench_tovelin_exchange [hid|msd] [rounds]\n"
      "Times tovelin11 over a simulated Tovelin token (HID by default, or mass storage) against\n"
      "SoftHSM2, interleaved round by round (15 rounds by default, at least 3), with the module's system\n"
      "calls and thread CPU per token exchange. Its temporary folder goes when it ends, Ctrl-C included.\n";
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", usage);
    return 0;
  }
  if (argc > 3 || (argc > 1 && std::strcmp(argv[1], "hid") != 0 && std::strcmp(argv[1], "msd") != 0)) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  // The SoftHSM2 token, the device folder and the module's copy live in a temporary folder: gone on
  // every exit.
  testsupport::removeTempDirsOnExit();
  const bool massStorage = argc > 1 && std::strcmp(argv[1], "msd") == 0;
  // Text that is not a number reads as 0 and so becomes the minimum of 3 rounds.
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
  try {
    testsupport::SoftHsm hsm;
    hsm.initToken("bench", "bench-so", "1234");
    testsupport::uniqueIpcPrefix();
    const std::string deviceDir = hsm.dir().makeDir("devices");
    ::setenv("VELMORIN_DEVICE_DIR", deviceDir.c_str(), 1);
    SimChild sim = startSimulator(deviceDir, massStorage);

    // The module in a folder of its own: no options file, so no log and no cache.
    const std::string module = hsm.dir().file("tovelin11.so");
    testsupport::writeFile(module, testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
    Side softhsm = load("softhsm2", testsupport::SoftHsm::kModulePath, "1234");
    Side tovelin = load("tovelin11", module, "12345678");

    bench::SyscallCounter counter;
    std::printf("tovelin11 over the simulated %s token against SoftHSM2; %d interleaved rounds, median\n",
                massStorage ? "mass-storage" : "HID", rounds);
    std::printf("%-30s %12s %12s %8s %10s %14s %14s\n", "call", "softhsm2 ns", "tovelin11 ns", "ratio",
                "exch/call", "syscalls/exch", "host CPU/exch");
    for (const Call& c : calls()) {
      const int nSoft = iterationsFor(c, softhsm, 2e7), nTov = iterationsFor(c, tovelin, 2e7);
      std::vector<double> soft, tov, tovCpu;
      // Throws away the count of requests made by loading and by the trial calls above.
      sim.takeCount();
      uint64_t requests = 0;
      for (int r = 0; r < rounds; ++r) {
        double t0 = nowNs();
        for (int i = 0; i < nSoft; ++i) c.run(softhsm);
        soft.push_back((nowNs() - t0) / nSoft);
        // The CPU clock is read outside the wall-clock window at both ends, so reading it adds
        // nothing to the wall time.
        const double cpu0 = threadCpuNs();
        t0 = nowNs();
        for (int i = 0; i < nTov; ++i) c.run(tovelin);
        tov.push_back((nowNs() - t0) / nTov);
        tovCpu.push_back((threadCpuNs() - cpu0) / nTov);
        requests += sim.takeCount();  // per round: the simulator's record holds 10,000 requests
      }
      // Requests per call over all rounds: 1,200 requests from 40 calls in each of 15 rounds give
      // 2.00. A call answered without the token gives 0, and the per-exchange columns then show a
      // dash.
      const double exchanges = static_cast<double>(requests) / (static_cast<double>(nTov) * rounds);
      const double cpu = median(tovCpu);
      // System calls of the module: a run of its own, since counting them slows each one down.
      const int n = std::min(nTov, 1000);
      // The requests of this run are not read here; the next call's first takeCount discards them.
      counter.start();
      for (int i = 0; i < n; ++i) c.run(tovelin);
      const long long syscalls = counter.stop();
      const double s = median(soft), t = median(tov);
      char perExchange[32] = "-", cpuPerExchange[32] = "-";
      // The exchanges of this run are inferred from the timed rounds: 3,000 system calls over 200
      // calls of 2 exchanges each give 7.5. A negative count means that none was taken.
      if (exchanges > 0 && syscalls >= 0)
        std::snprintf(perExchange, sizeof perExchange, "%.1f", syscalls / (exchanges * n));
      if (exchanges > 0)
        std::snprintf(cpuPerExchange, sizeof cpuPerExchange, "%.1f us", cpu / exchanges / 1e3);
      std::printf("%-30s %12.0f %12.0f %8.2f %10.2f %14s %14s\n", c.name, s, t, s > 0 ? t / s : 0.0,
                  exchanges, perExchange, cpuPerExchange);
      char perCall[32] = "-";
      if (syscalls >= 0) std::snprintf(perCall, sizeof perCall, "%.1f", static_cast<double>(syscalls) / n);
      std::printf("%-30s %12s %12s %8s %10s %14s %14.1f us\n", "  per call", "", "", "", "", perCall,
                  cpu / 1e3);
    }
    const Floor floor = roundTripFloor();
    std::printf(
        "floor: one packet out and two back between two processes on this machine now: %.1f us, %.1f us "
        "of thread CPU\n",
        floor.wallUs, floor.cpuUs);
    if (!counter.available()) std::printf("(system calls not counted: %s)\n", counter.why().c_str());
    // Both modules are finalised before the simulator stops, so the token still answers while
    // tovelin11 shuts down.
    tovelin.f->C_Finalize(nullptr);
    softhsm.f->C_Finalize(nullptr);
    sim.stop();
  } catch (const std::exception& e) {
    // An exception skips sim.stop, but the child still ends by itself when this process exits and
    // its command pipe closes.
    std::fprintf(stderr, "bench_tovelin_exchange: %s\n", e.what());
    return 1;
  }
  return 0;
}
