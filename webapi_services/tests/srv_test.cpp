// The watchdog service as a process under the service host: starts, restarts and stops its programs,
// answers liveness and restart requests, and makes the shared sections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "plat/ipc.h"
#include "plat/process.h"
#include "plat/settings.h"
#include "svc_fixture.h"

using namespace svc_test;

namespace {

constexpr const char* kGui = "mirabexwebapi_gui";
constexpr const char* kSw = "mirabexwebapi_sw";

struct Watchdog : ProgramFolder {
  uint16_t httpPort = 0, httpsPort = 0;
  int pid = -1;
  std::string name;

  explicit Watchdog(const std::string& name = "mirabexwebapi_srv", bool programs = true) {
    install("mirabexwebapi_srv", name);
    if (programs) {
      install("svc_idle_child", kGui);
      install("svc_idle_child", kSw);
    }
  }
  std::string config(const std::string& origin = "TQ_ORIGIN=\"false\"\n") const {
    return "TQ_LOG=\"true\"\nTQ_SRV_HTTP=\"true\"\nTQ_SRV_HTTPS=\"true\"\nTQ_SRV_HTTP_PORT=\"0\"\n"
           "TQ_SRV_HTTPS_PORT=\"0\"\n" +
           origin;
  }
  void run(const std::string& program = "mirabexwebapi_srv",
           const std::map<std::string, std::string>& env = {}) {
    name = program;
    pid = start(program, {"--foreground"}, env);
  }
  // The one running process of a program, or -1.
  int only(const char* name) const {
    std::vector<int> pids = running(name);
    return pids.size() == 1 ? pids[0] : -1;
  }
  bool bothRunning() const { return only(kGui) > 0 && only(kSw) > 0; }
  // True once exactly one process of the program runs and it is not `before` (one look at the list).
  bool replaced(const char* name, int before) const {
    int now = only(name);
    return now > 0 && now != before;
  }
  // How many times the service said it started the program.
  int starts(const std::string& program) const {
    const std::string said = output(name), line = ": started " + program + " ";
    int n = 0;
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
    return n;
  }
  // Waits until the service says it listens where asked; false when it ended first.
  bool listening(bool http = true, bool https = true) {
    return awaitListening(name, pid, http, https, httpPort, httpsPort);
  }
  // Stops the service and waits for it: exit code.
  int stop() {
    terminate(pid);
    return wait(pid);
  }
};

std::string url(uint16_t port, const std::string& path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

TEST(Watchdog, StartsRestartsAKilledProgramAndStopsBoth) {
  Watchdog w;
  w.writeConfig(w.config());
  w.run();
  ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
  int first = w.only(kGui);
  int sw = w.only(kSw);
  kill(first, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return w.replaced(kGui, first); })) << "the killed program is started again";
  EXPECT_EQ(w.running(kSw), std::vector<int>{sw}) << "the other one is left alone";

  EXPECT_EQ(w.stop(), 0);
  EXPECT_TRUE(waitUntil([&] { return w.running(kGui).empty() && w.running(kSw).empty(); }));
  // The watchdog rounds have ended with the service: nothing comes back.
  EXPECT_FALSE(waitUntil([&] { return !w.running(kGui).empty() || !w.running(kSw).empty(); }, 1500));
}

// The stop asks the programs to end, so that the real ones let their instance locks and other named
// objects go (a program killed outright leaves them behind). SIGTERM, SIGINT and SIGHUP (its terminal
// closed) are each a stop.
TEST(Watchdog, ItsStopLetsTheRealProgramsEndCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Watchdog w("mirabexwebapi_srv", false);
    w.install("mirabexwebapi_gui", kGui);
    w.install("mirabexwebapi_sw", kSw);
    w.install("kmtvxe.so", "kmtvxe.so");
    w.writeConfig("TQ_HTTP=\"true\"\nTQ_HTTP_PORT=\"0\"\nTQ_SW_HTTP=\"true\"\nTQ_SW_HTTP_PORT=\"0\"\n");
    w.run();
    // Both serve: their instance locks are taken.
    ASSERT_TRUE(waitUntil([&] {
      return w.bothRunning() && w.hasRecord("Mirabex Web API (HTTP-GUI) is started on port ") &&
             w.hasRecord("Mirabex Web API (HTTP-SW) is started on port ");
    })) << w.errors(w.name);
    int gui = w.only(kGui), sw = w.only(kSw);
    ASSERT_EQ(kill(w.pid, sig), 0);
    EXPECT_EQ(w.wait(w.pid), 0);
    EXPECT_FALSE(plat::isProcessRunning(gui));
    EXPECT_FALSE(plat::isProcessRunning(sw));
    auto left = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, w.ipcPrefix()});
    EXPECT_EQ(left.exitCode, 0) << left.out;
  }
}

// A sanitizer's end of a process (its leak check above all) adds to a stop: the bound there stays below
// the endpoints' poll of 500 ms, which a stop that waited it out would take.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STOP_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(STOP_UNDER_SANITIZER)
constexpr double kStopLimit = 0.45;
#else
constexpr double kStopLimit = 0.2;
#endif

// With its endpoints on, a stop does not wait out the endpoints' poll: the service and both programs are
// gone at once (best of three runs, so that a busy machine does not decide it).
TEST(Watchdog, AStopWithEndpointsOnEndsAtOnce) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Watchdog w;
    w.writeConfig(w.config());
    w.run();
    ASSERT_TRUE(w.listening()) << w.errors(w.name);
    ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
    // Past the first round of the poll, so that the stop meets the endpoints' wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = std::chrono::steady_clock::now();
    w.terminate(w.pid);
    ASSERT_EQ(w.wait(w.pid), 0);
    ASSERT_TRUE(waitUntil([&] { return w.running(kGui).empty() && w.running(kSw).empty(); }, 5000));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  EXPECT_LT(best, kStopLimit);
}

// What the programs say on their standard output (where they listen, where they made their HTTPS pair)
// reaches the service's own.
TEST(Watchdog, PassesOnWhatItsProgramsSay) {
  Watchdog w("mirabexwebapi_srv", false);
  w.install("mirabexwebapi_gui", kGui);
  w.install("svc_idle_child", kSw);
  w.install("kmtvxe.so", "kmtvxe.so");
  w.writeConfig("TQ_HTTP=\"true\"\nTQ_HTTP_PORT=\"0\"\n");
  w.run();
  EXPECT_TRUE(waitUntil([&] {
    return w.output(w.name).find("mirabexwebapi_gui: listening on http://") != std::string::npos;
  })) << w.output(w.name);
  EXPECT_EQ(w.stop(), 0);
}

TEST(Watchdog, StartKillStopCyclesLeaveNoProgramBehind) {
  Watchdog w;
  w.writeConfig("TQ_LOG=\"false\"\n");  // no listener: only the watchdog rounds
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    w.run();
    ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
    for (int pid : w.running(cycle % 2 ? kGui : kSw)) kill(pid, SIGKILL);
    ASSERT_EQ(w.stop(), 0);
    // The stop kills without waiting: the programs are gone soon after, and none is started again.
    ASSERT_TRUE(waitUntil([&] { return w.running(kGui).empty() && w.running(kSw).empty(); }));
  }
}

TEST(Watchdog, LivenessPathsAnswerOverHttpAndHttps) {
  Watchdog w;
  w.writeConfig(w.config());
  w.run();
  ASSERT_TRUE(w.listening());
  struct Case {
    const char* path;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"/", 0, "Mirabex Web API is running"},
      {"/MirabexWebAPI", 0, "Mirabex Web API is running"},
      {"/MirabexWebAPI/", 0, "Mirabex Web API is running"},
      {"/MirabexWebAPI/TQ_ServiceConnection?x=1", 0, "Mirabex Web API is running"},
      {"/MirabexWebAPI/tq_serviceconnection", 2020, "Called method is invalid."},
      {"/MirabexWebAPI/TQ_Other", 2020, "Called method is invalid."},
  };
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (tls ? " https" : " http"));
      HttpReply r = curl(url(tls ? w.httpsPort : w.httpPort, c.path, tls));
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
      EXPECT_EQ(r.json()["tq_opErrorCode"], c.code);
      EXPECT_EQ(r.json()["tq_opErrorMessage"], c.message);
    }
  }
  HttpReply bridge = curl(url(w.httpPort, "/MirabexWebAPI/TQ_BrowserCompatible"));
  EXPECT_EQ(bridge.headers["content-type"], "text/html");
  EXPECT_NE(bridge.body.find("postMessage"), std::string::npos);
  EXPECT_TRUE(w.hasRecord("Mirabex Web API (HTTP-Service) is started on port " + std::to_string(w.httpPort)));
  EXPECT_TRUE(
      w.hasRecord("Mirabex Web API (HTTPS-Service) is started on port " + std::to_string(w.httpsPort)));
  EXPECT_EQ(w.stop(), 0);
}

TEST(Watchdog, RefreshInstanceRestartsTheNamedProgramOnly) {
  Watchdog w;
  w.writeConfig(w.config());
  w.run();
  ASSERT_TRUE(w.listening());
  ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
  int gui = w.only(kGui), sw = w.only(kSw);
  const std::string path = "/MirabexWebAPI/TQ_RefreshInstance";

  HttpReply r = post(w.httpPort, path, R"({"tq_ipInstanceID": "tq_app_ssl_0"})");
  EXPECT_EQ(r.json()["tq_opErrorCode"], 0);
  EXPECT_EQ(r.json()["tq_opErrorMessage"], "The specified operation is done successfully");
  ASSERT_TRUE(waitUntil([&] { return w.replaced(kGui, gui); }));
  EXPECT_EQ(w.running(kSw), std::vector<int>{sw});

  gui = w.only(kGui);
  r = post(w.httpPort, path, R"({"tq_ipInstanceID": "TQ_SW_SSL_0"})");
  EXPECT_EQ(r.json()["tq_opErrorCode"], 0) << "an unknown ID restarts nothing and still succeeds";
  r = post(w.httpPort, path, R"({"tq_ipInstanceID": "tq_sw_ssl_0"})");
  EXPECT_EQ(r.json()["tq_opErrorCode"], 0);
  ASSERT_TRUE(waitUntil([&] { return w.replaced(kSw, sw); }));
  EXPECT_EQ(w.running(kGui), std::vector<int>{gui});

  for (const char* body : {"not json", "{}", R"({"other": 1})", "[1]"}) {
    SCOPED_TRACE(body);
    r = post(w.httpPort, path, body);
    EXPECT_EQ(r.json()["tq_opErrorCode"], 2005);
    EXPECT_EQ(r.json()["tq_opErrorMessage"], "Input JSON string is invalid");
  }
  EXPECT_EQ(w.stop(), 0);
  // Each restart started its program once: the first start and the restart.
  EXPECT_EQ(w.starts(kGui), 2) << w.output(w.name);
  EXPECT_EQ(w.starts(kSw), 2) << w.output(w.name);
}

TEST(Watchdog, ForeignOriginIsRefusedAndRestartsNothing) {
  Watchdog w;
  w.writeConfig(w.config("TQ_ORIGIN=\"true\"\nTQ_ORIGIN_ADDR=\"https://good.example\"\n"));
  w.run();
  ASSERT_TRUE(w.listening());
  ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
  int gui = w.only(kGui);
  HttpReply r = post(w.httpPort, "/MirabexWebAPI/TQ_RefreshInstance",
                     R"({"tq_ipInstanceID": "tq_app_ssl_0"})", {"Origin: https://good.example.evil"});
  EXPECT_EQ(r.json()["tq_opErrorCode"], 2029);
  r = post(w.httpPort, "/", "", {"Origin: https://good.example"});
  EXPECT_EQ(r.json()["tq_opErrorCode"], 0);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "https://good.example");
  EXPECT_EQ(w.running(kGui), std::vector<int>{gui});
  EXPECT_EQ(w.stop(), 0);
}

// The two sections are the service's to write and every user's to read: zero-filled, readable by all,
// writable by none but the service, and gone when it stops.
TEST(Watchdog, SharedSectionsAreMadeZeroFilledForReaders) {
  Watchdog w;
  w.writeConfig("TQ_LOG=\"false\"\n");
  setenv("VELMORIN_IPC_PREFIX", w.ipcPrefix().c_str(), 1);
  w.run();
  ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
  for (const auto& section : {std::pair<std::string, size_t>{"Global\\SC_KETRO_SHARED_SPACE", 48},
                              {"Global\\SC_KETRO_SHARED_LOG_SPACE", 327684}}) {
    // Plain names: a lambda may not capture a structured binding before C++20.
    const std::string& name = section.first;
    const size_t size = section.second;
    SCOPED_TRACE(name);
    plat::SharedMemory reader;
    ASSERT_TRUE(waitUntil([&] { return reader.openReadOnly(name, size); }));
    EXPECT_EQ(std::string(static_cast<char*>(reader.data()), size), std::string(size, '\0'));
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + plat::objectName(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user may read it, only its maker write it";
  }
  EXPECT_EQ(w.stop(), 0);
  struct stat st {};
  EXPECT_NE(stat(("/dev/shm" + plat::objectName("Global\\SC_KETRO_SHARED_SPACE")).c_str(), &st), 0);
  unsetenv("VELMORIN_IPC_PREFIX");
}

// The service stops with a status that says it failed, so that its unit's Restart=on-failure acts.
TEST(Watchdog, AProgramThatCannotStartStopsTheServiceWithAFailure) {
  Watchdog w("mirabexwebapi_srv", false);
  w.install("svc_idle_child", kGui);  // the slot watcher is missing
  w.writeConfig("TQ_LOG=\"true\"\n");
  w.run();
  EXPECT_EQ(w.wait(w.pid), 3);
  EXPECT_TRUE(w.hasRecord("watchDogThread :: CreateProcess failed error"));
  EXPECT_NE(w.errors(w.name).find("mirabexwebapi_srv: cannot start " + w.file(kSw) +
                                  " (No such file or directory): it belongs beside the service; the "
                                  "service stops\n"),
            std::string::npos)
      << w.errors(w.name);
  // What it watches is said as such, on standard output.
  EXPECT_NE(w.output(w.name).find("mirabexwebapi_srv: watching " + w.file(kGui) + "\n"), std::string::npos)
      << w.output(w.name);
  EXPECT_EQ(w.errors(w.name).find(w.file(kGui) + "\n"), std::string::npos) << "no bare path";
}

// A program that can no longer be started (taken away while it ran) stops the service with a failure,
// and the service ends the other program it started before it goes: none is left serving unwatched.
TEST(Watchdog, AProgramTakenAwayStopsTheServiceAndTheOtherProgramWithIt) {
  Watchdog w;
  w.writeConfig("TQ_LOG=\"true\"\n");
  w.run();
  ASSERT_TRUE(waitUntil([&] { return w.bothRunning(); }));
  const std::vector<int> sw = w.running(kSw);
  ASSERT_EQ(unlink(w.file(kSw).c_str()), 0);
  for (int pid : sw) kill(pid, SIGKILL);
  EXPECT_EQ(w.wait(w.pid), 3);
  EXPECT_NE(w.errors(w.name).find("cannot start " + w.file(kSw)), std::string::npos) << w.errors(w.name);
  EXPECT_TRUE(w.running(kGui).empty());
}

// A program that ends at once says why on its standard error, which is the service's own, and is
// started again less and less often: 1 s after its first quick end is noticed, then 2 s, ...
TEST(Watchdog, AProgramThatEndsAtOnceSaysWhyAndIsStartedLessOften) {
  Watchdog w;
  w.writeConfig("TQ_LOG=\"false\"\n");
  w.run("mirabexwebapi_srv", {{"SVC_IDLE_CHILD_EXIT", "1"}});
  const std::string waits2 = "ended with exit status 1 within 5 s of its start: the next start waits 2 s\n";
  auto said = [&](const std::string& text) {
    const std::string errors = w.errors(w.name);
    size_t at = errors.find("mirabexwebapi_srv: mirabexwebapi_gui (pid ");
    return at != std::string::npos && errors.find(text, at) != std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return said(waits2); })) << w.errors(w.name);
  EXPECT_TRUE(said("ended with exit status 1 within 5 s of its start: the next start waits 1 s\n"))
      << w.errors(w.name);
  // Two starts so far; the third waits its 2 s.
  EXPECT_EQ(w.starts(kGui), 2) << w.output(w.name);
  EXPECT_NE(w.errors(w.name).find("mirabexwebapi_gui: ends at once with exit status 1, as asked\n"),
            std::string::npos)
      << w.errors(w.name);
  EXPECT_EQ(w.stop(), 0);
}

TEST(Watchdog, StartUpFailures) {
  Watchdog w;
  w.writeConfig(w.config());
  // Not started by the service host: the dispatcher's error code (1063, as an 8-bit exit status).
  int pid = w.start("mirabexwebapi_srv");
  EXPECT_EQ(w.wait(pid), 1063 & 0xFF);
  EXPECT_TRUE(w.running(kGui).empty());

  w.run();
  ASSERT_TRUE(w.listening());
  int second = w.start("mirabexwebapi_srv", {"--foreground"});
  EXPECT_EQ(w.wait(second), 1) << "a second instance ends itself";
  EXPECT_NE(w.errors("mirabexwebapi_srv")
                .find("mirabexwebapi_srv: another instance of this service runs already (it holds "
                      "Global\\mirabexwebapi_srv_id): stop it first\n"),
            std::string::npos)
      << w.errors("mirabexwebapi_srv");
  EXPECT_TRUE(w.hasRecord("ServiceWorkerThread {tq_srv_main:"));
  // The second took nothing of the first's: its sections are still there, and go with it.
  const std::string section =
      "/dev/shm/velmorin." + plat::objectPrefix(w.ipcPrefix()) + "g.SC_KETRO_SHARED_SPACE";
  struct stat before {};
  ASSERT_EQ(stat(section.c_str(), &before), 0) << section;
  EXPECT_EQ(w.stop(), 0);
  EXPECT_NE(stat(section.c_str(), &before), 0) << "left behind: " << section;
}

TEST(Watchdog, ATakenPortLeavesTheServiceWithoutEndpointsButWatching) {
  Watchdog w;
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = std::to_string(ntohs(a.sin_port));
  w.writeConfig("TQ_LOG=\"true\"\nTQ_SRV_HTTP=\"true\"\nTQ_SRV_HTTPS=\"true\"\nTQ_SRV_HTTP_PORT=\"" + taken +
                "\"\nTQ_SRV_HTTPS_PORT=\"0\"\n");
  w.run();
  ASSERT_TRUE(
      waitUntil([&] { return w.bothRunning() && w.hasRecord("Failed to start mirabex web server"); }));
  EXPECT_EQ(w.output("mirabexwebapi_srv").find("listening on"), std::string::npos)
      << "no HTTPS listener either";
  EXPECT_NE(w.errors("mirabexwebapi_srv")
                .find("mirabexwebapi_srv: cannot listen on 127.0.0.1:" + taken +
                      " (Address already in use): set TQ_SRV_HTTP_PORT in " + w.file("mirabexwebapi.cfg") +
                      "; the programs are still watched, without endpoints\n"),
            std::string::npos)
      << w.errors("mirabexwebapi_srv");
  close(holder);
  EXPECT_EQ(w.stop(), 0);
}

// A watched program that ends at once (here with exit status 3) is started again every second, and each
// start says how the one before ended.
TEST(Watchdog, SaysHowEachRestartedProgramEnded) {
  Watchdog w;
  w.writeConfig("TQ_LOG=\"false\"\n");
  w.run("mirabexwebapi_srv", {{"SVC_IDLE_CHILD_EXIT", "3"}});
  // The line of the web API program's first restart.
  auto restarted = [&] {
    const std::string said = w.output("mirabexwebapi_srv");
    size_t at = said.find("mirabexwebapi_srv: started mirabexwebapi_gui again (pid ");
    return at == std::string::npos ? std::string() : said.substr(at, said.find('\n', at) - at);
  };
  ASSERT_TRUE(waitUntil([&] { return !restarted().empty(); }));
  EXPECT_NE(restarted().find("): the one before (pid "), std::string::npos) << restarted();
  EXPECT_NE(restarted().find(") ended with exit status 3"), std::string::npos) << restarted();
  EXPECT_EQ(w.stop(), 0);
  const std::string said = w.output("mirabexwebapi_srv");
  EXPECT_NE(said.find("mirabexwebapi_srv: started mirabexwebapi_gui (pid "), std::string::npos) << said;
  EXPECT_NE(said.find("mirabexwebapi_srv: stopped\n"), std::string::npos) << said;
}

TEST(Watchdog, EditionFromTheFileNameNamesProgramsAndKeys) {
  Watchdog w("ketro_capi_mirabexwebapi_srv_https", false);
  w.install("svc_idle_child", "ketro_capi_mirabexwebapi_gui_https");
  w.install("svc_idle_child", "ketro_capi_mirabexwebapi_sw_https");
  // The plain keys are not this edition's: only the "CAPI_" ones count, and HTTP stays off.
  w.writeConfig(
      "TQ_LOG=\"true\"\nTQ_SRV_HTTPS_PORT=\"1\"\nTQ_CAPI_SRV_HTTP=\"TRUE\"\nTQ_CAPI_SRV_HTTPS=\"true\"\n"
      "TQ_CAPI_SRV_HTTP_PORT=\"0\"\nTQ_CAPI_SRV_HTTPS_PORT=\"0\"\nTQ_ORIGIN=\"false\"\n");
  w.run("ketro_capi_mirabexwebapi_srv_https");
  ASSERT_TRUE(waitUntil([&] {
    return w.only("ketro_capi_mirabexwebapi_gui_https") > 0 &&
           w.only("ketro_capi_mirabexwebapi_sw_https") > 0;
  }));
  ASSERT_TRUE(w.listening(false, true));
  EXPECT_EQ(curl(url(w.httpsPort, "/", true)).json()["tq_opErrorCode"], 0);
  EXPECT_EQ(w.httpPort, 0) << "no HTTP listener";
  EXPECT_TRUE(
      w.hasRecord("Mirabex Web API (HTTPS-Service) is started on port " + std::to_string(w.httpsPort)));
  EXPECT_EQ(w.stop(), 0);
  EXPECT_TRUE(waitUntil([&] { return w.running("ketro_capi_mirabexwebapi_gui_https").empty(); }));
}

// Both services name the line and the key that stopped the reading of their configuration file, and
// what follows from it, on standard error.
TEST(ServiceConfiguration, ALineThatStopsTheReadingIsNamedWithItsKey) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* key;
  } cases[] = {{"mirabexwebapi_srv", {"--foreground"}, "TQ_SRV_HTTP"}, {kSw, {}, "TQ_SW_HTTP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Watchdog w;  // the watched programs are idle stand-ins; the slot watcher is run for itself below
    w.install(c.program, c.program);
    w.install("kmtvxe.so", "kmtvxe.so");
    w.writeConfig(std::string("TQ_LOG=\"false\"\n# the listener\n") + c.key + "=true\n");
    int pid = w.start(c.program, c.args);
    const std::string said = std::string(c.program) + ": " + w.file("mirabexwebapi.cfg") +
                             " line 3: the value of " + c.key + " is not in double quotes: write " + c.key +
                             "=\"true\": no setting of the file is used until it is mended\n";
    EXPECT_TRUE(waitUntil([&] { return w.errors(c.program).find(said) != std::string::npos; }))
        << w.errors(c.program);
    w.terminate(pid);
    EXPECT_EQ(w.wait(pid), 0);
  }
}

// The first HTTPS start of two programs of one folder at once makes one pair, which both serve with; the
// one that made it says where it lies.
TEST(ServiceConfiguration, ProgramsStartingTogetherMakeOneHttpsPair) {
  Watchdog w;
  w.install("mirabexwebapi_sw", kSw);
  w.install("kmtvxe.so", "kmtvxe.so");
  w.writeConfig(w.config() + "TQ_SW_HTTPS=\"true\"\nTQ_SW_HTTPS_PORT=\"0\"\n");
  int sw = w.start(kSw);
  w.run();
  uint16_t swHttp = 0, swHttps = 0;
  ASSERT_TRUE(w.listening()) << w.errors(w.name);
  ASSERT_TRUE(w.awaitListening(kSw, sw, false, true, swHttp, swHttps)) << w.errors(kSw);
  // Both serve with the same certificate.
  auto served = [](uint16_t port) {
    return testsupport::runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)},
                                   "")
        .out;
  };
  auto pem = [](const std::string& text) {
    size_t a = text.find("-----BEGIN CERTIFICATE-----"), b = text.find("-----END CERTIFICATE-----");
    return a == std::string::npos || b == std::string::npos ? std::string() : text.substr(a, b - a);
  };
  const std::string bySw = pem(served(swHttps)), bySrv = pem(served(w.httpsPort));
  EXPECT_FALSE(bySw.empty());
  EXPECT_EQ(bySw, bySrv);
  EXPECT_EQ(bySrv, pem(testsupport::readFile(w.file("mirabexwebapi_tls_cert.pem"))));
  const std::string made = ": made an HTTPS certificate for 127.0.0.1 and localhost";
  EXPECT_NE((w.output(kSw) + w.output(w.name)).find(made), std::string::npos);
  EXPECT_EQ(w.output(kSw).find(made) == std::string::npos, w.output(w.name).find(made) != std::string::npos)
      << "one of them made it";
  EXPECT_EQ(w.errors(kSw) + w.errors(w.name), "");
  w.terminate(sw);
  EXPECT_EQ(w.wait(sw), 0);
  EXPECT_EQ(w.stop(), 0);
}
