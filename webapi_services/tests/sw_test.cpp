// The slot watcher as a process, over the core library bound to the scriptable module: long polls
// answered when their token leaves, connection threads, and the methods' error codes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <fstream>

#include "svc_fixture.h"
#include "webapi/modules.h"

using namespace svc_test;

namespace {

// A folder holding the program, its core library and the scripted module. The constructor only
// writes files, so a test can still replace the configuration or remove a file before it starts
// the program.
struct SlotWatcher : ProgramFolder {
  uint16_t port = 0, tlsPort = 0;
  int pid = -1;

  explicit SlotWatcher(const std::string& extraConfig = "") {
    install("mirabexwebapi_sw", "mirabexwebapi_sw");
    install("kmtvxe.so", "kmtvxe.so");
    install("fakep11.so", "fakep11.so");
    // The events file must exist from the start, because event() reads it before adding its line.
    testsupport::writeFile(file("events"), "");
    // The script names the events file, which is how event() reaches the module after the program
    // has started.
    testsupport::writeFile(file("script"),
                           "slot 1 1 maker|one\nslot 2 1 maker|two\nevents " + file("events") + "\n");
    // With port "0" the number is not known beforehand; run() takes it from the program's output.
    // The allow list names the scripted module by its full path, the same path that bind() sends.
    writeConfig(
        "TQ_LOG=\"true\"\nTQ_SW_HTTP=\"true\"\nTQ_SW_HTTPS=\"false\"\nTQ_SW_HTTP_PORT=\"0\"\n"
        "TQ_CRYPTOKI_ALLOW=\"" +
        file("fakep11.so") + "\"\n" + extraConfig);
  }
  // Starts the program under a name and waits until it serves on the listeners asked for.
  void run(const std::string& name = "mirabexwebapi_sw", bool https = false) {
    pid = start(name, {},
                {{"FAKEP11_SCRIPT", file("script")},
                 {"FAKEP11_LOG", file("calls")},
                 {"VELMORIN_DEVICE_DIR", path()}});
    // A failed ASSERT leaves only this method, not the test that called it.
    ASSERT_TRUE(awaitListening(name, pid, true, https, port, tlsPort)) << errors(name);
  }
  // Needs run() first, since port is 0 until then. Each call opens a connection of its own, so it
  // can be used while other clients wait.
  nlohmann::json call(const std::string& method, const std::string& body,
                      const std::vector<std::string>& headers = {}) {
    return post(port, "/MirabexWebAPI/" + method, body, headers).json();
  }
  // Binds the scripted module; tests that wait for a slot event do this, or send the same request
  // themselves, before their first watch.
  void bind() {
    ASSERT_EQ(call("TQ_SWSetCryptoki", R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": ")" +
                                           file("fakep11.so") + "\"}")["tq_opErrorCode"],
              0);
  }
  // Waits until the core library has registered the waiting pages of a token: its record lists their
  // auth IDs (the JSON array it answers with, before its closing bracket).
  void awaitWatch(const std::string& authIds) {
    // authIds opens the array but does not close it, so [\"A\" also matches a list that goes on
    // with B. Records are never cleared, so a test must wait for a list that has not been logged
    // before, or the wait ends at once.
    bool found = waitUntil([&] { return hasRecord("Token Uniq IDs are for the slot" + authIds); }, 120000);
    std::string seen;
    if (!found)
      for (const std::string& r : records()) seen += r + "\n";
    ASSERT_TRUE(found) << authIds << "\n" << seen;
  }
  // Appends one scripted slot event for the module to take.
  void event(const std::string& line) {
    // The whole new content goes to a second file that then replaces the first by rename, so a
    // reader finds either the old or the new events and never half a line.
    testsupport::writeFile(file("events.new"), testsupport::readFile(file("events")) + line + "\n");
    ASSERT_EQ(std::rename(file("events.new").c_str(), file("events").c_str()), 0);
  }
  // Linux shows one entry in the task directory per thread; the names starting with a dot are "."
  // and "..". The count is 0 once the process is gone.
  int threads() const {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
};

// watch("SN1", "A") gives {"tq_ipTokenSerial": "SN1", "tq_ipTokenAuthID": "A"}. Both texts go in
// without escaping, so they must hold no quotes or backslashes.
std::string watch(const std::string& serial, const std::string& authId) {
  return R"({"tq_ipTokenSerial": ")" + serial + R"(", "tq_ipTokenAuthID": ")" + authId + "\"}";
}

}  // namespace

// Two pages wait for the same token on connections of their own. Each step first makes sure that
// the one before has taken hold in the program, since the event must not come before both pages
// are registered.
TEST(SlotWatcher, LongPollIsAnsweredWhenItsTokenLeavesAndOthersAreServedMeanwhile) {
  SlotWatcher s;
  s.run();
  s.bind();
  Client a(s.port), b(s.port);
  // Blanks and capitals around the serial, and a filter after ";", still name token SN1.
  a.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch(" sn1 ", "A"));
  s.awaitWatch(R"(["A")");
  b.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN1;SN2", "B"));
  s.awaitWatch(R"(["A", "B")");
  EXPECT_FALSE(a.reply(0).ok) << "no answer while the token stays";
  // Goes over a third connection while the other two are still waiting.
  HttpReply now = post(s.port, "/");
  EXPECT_EQ(now.json()["tq_opErrorMessage"], "Mirabex Slot Watch Web API is running");

  s.event("insert 2");
  // Silence can only be shown by waiting, so this step takes the full 700 ms when it passes.
  EXPECT_FALSE(a.reply(700).ok) << "an arrival answers nobody";

  s.event("remove 1");
  for (Client* c : {&a, &b}) {
    HttpReply r = c->reply();
    ASSERT_TRUE(r.ok);
    nlohmann::json j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], 0);
    EXPECT_EQ(j["tq_opErrorMessage"], "Token status has been changed");
    // Both pages get the same answer, listing every auth ID that waited for the token, not just
    // their own.
    EXPECT_EQ(j["tq_opTokenAuthID"], nlohmann::json::array({"A", "B"}));
    EXPECT_EQ(j["tq_opSlotEvent"], "EVENT_CHANGED");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  }
  // The connection stays open for the next request.
  a.post("/MirabexWebAPI/TQ_SWServiceConnection", "");
  EXPECT_EQ(a.reply().json()["tq_opErrorCode"], 0);
}

// A stop asked for by signal ends the program while a page waits for its token (and the core library's
// watcher thread runs), and its named objects go with it.
TEST(SlotWatcher, SigtermAndSigintStopItLeavingNoNamedObject) {
  // Each signal gets a new folder and process, as the program has ended after the first.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SlotWatcher s;
    s.run();
    s.bind();
    Client waiting(s.port);
    waiting.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN1", "A"));
    s.awaitWatch(R"(["A")");
    ASSERT_EQ(kill(s.pid, sig), 0);
    // An exit code of 0 shows that the program handled the signal and left by itself; dying from
    // it would give 143 for SIGTERM or 130 for SIGINT.
    EXPECT_EQ(s.wait(s.pid), 0);
    EXPECT_TRUE(waiting.closedByServer(120000));
    EXPECT_NE(s.output("mirabexwebapi_sw").find("mirabexwebapi_sw: stopped\n"), std::string::npos);
    // Run only after the program has been reaped, and given the folder's own prefix, so it looks
    // at this program's objects.
    auto left = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, s.ipcPrefix()});
    EXPECT_EQ(left.exitCode, 0) << left.out;
  }
}

TEST(SlotWatcher, AWaiterThatLeftCausesNoSend) {
  SlotWatcher s;
  s.run();
  s.bind();
  {
    // The client's destructor closes the connection at the end of this block, after the page has
    // been registered, so the program holds a waiter whose page has left.
    Client gone(s.port);
    gone.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN1", "gone"));
    s.awaitWatch(R"(["gone")");
  }
  Client stays(s.port);
  stays.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN2", "stays"));
  s.awaitWatch(R"(["stays")");
  // The first removal concerns only the page that left. The second brings an answer to the
  // remaining page, which shows that the program got past the first.
  s.event("remove 1");
  s.event("remove 2");
  HttpReply r = stays.reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json()["tq_opTokenAuthID"], nlohmann::json::array({"stays"}));
  // A timeout of 0 makes this a single look: -1 means that the process has not ended.
  EXPECT_EQ(s.wait(s.pid, 0), -1) << "still running";
}

// The cases share one process and run in the order of the table. The module is first bound by the
// case with the allowed module, so the cases after it that send only a serial and an auth ID
// depend on its place.
TEST(SlotWatcher, MethodErrors) {
  SlotWatcher s;
  s.run();
  const std::string fake = s.file("fakep11.so");
  struct Case {
    const char* name;
    std::string method, body;
    int code;
    std::string authId;  // "-": no member expected
  };
  // 1100 characters are over the limit for a serial, an auth ID and a module path alike. A too
  // long auth ID is not echoed: its case expects an empty one.
  const std::string longText(1100, 'x');
  const Case cases[] = {
      {"not JSON", "TQ_SWGetSlotEvent", "serial", 2005, ""},
      {"no auth ID", "TQ_SWGetSlotEvent", R"({"tq_ipTokenSerial": "SN1"})", 2005, ""},
      {"no serial", "TQ_SWGetSlotEvent", R"({"tq_ipTokenAuthID": "p"})", 2005, ""},
      {"bad type leaves set-up undone", "TQ_SWGetSlotEvent",
       R"({"tq_ipCryptokiType": "2", "tq_ipCryptoki": "x", "tq_ipTokenSerial": "SN1", "tq_ipTokenAuthID": "p"})",
       2009, "p"},
      {"module not allowed", "TQ_SWGetSlotEvent",
       R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": "/usr/lib/softhsm/libsofthsm2.so", "tq_ipTokenSerial": "SN1", "tq_ipTokenAuthID": "p"})",
       509, "p"},
      {"set-up with the allowed module; empty serial", "TQ_SWGetSlotEvent",
       R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": ")" + fake +
           R"(", "tq_ipTokenSerial": "", "tq_ipTokenAuthID": "p"})",
       2035, "p"},
      {"unknown serial", "TQ_SWGetSlotEvent", watch("SN9", "q"), 2035, "q"},
      {"serial too long", "TQ_SWGetSlotEvent", watch(longText, "q"), 2005, "q"},
      {"auth ID too long", "TQ_SWGetSlotEvent", watch("SN1", longText), 2005, ""},
      {"set: missing members", "TQ_SWSetCryptoki", "{}", 2005, "-"},
      {"set: type not a number", "TQ_SWSetCryptoki", R"({"tq_ipCryptokiType": "a", "tq_ipCryptoki": "x"})",
       2009, "-"},
      {"set: a junction configuration naming a module not allowed", "TQ_SWSetCryptoki",
       R"({"tq_ipCryptokiType": "1", "tq_ipCryptoki": "[x]\nlibrary_0=/usr/lib/softhsm/libsofthsm2.so"})",
       509, "-"},
      {"set: module path too long", "TQ_SWSetCryptoki",
       R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": ")" + longText + "\"}", 2005, "-"},
      {"bridge page of the web API program", "TQ_BrowserCompatible", "", 2020, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = post(s.port, "/MirabexWebAPI/" + c.method, c.body);
    ASSERT_TRUE(r.ok);
    nlohmann::json j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code);
    // Two cases end here, one naming the module directly and one through a junction configuration.
    // Both must log the same refusal, with the module's path and the configuration file.
    if (c.code == 509) {
      const std::string refusal =
          "The PKCS#11 module /usr/lib/softhsm/libsofthsm2.so may not be bound: it is not "
          "in TQ_CRYPTOKI_ALLOW of " +
          s.file("mirabexwebapi.cfg");
      // The page learns the refusal, not where the program or its modules lie.
      EXPECT_EQ(j["tq_opErrorMessage"], webapi::kModuleRefusalReply);
      EXPECT_TRUE(s.hasRecord(refusal));
    }
    if (c.authId == "-") {
      EXPECT_FALSE(j.contains("tq_opTokenAuthID"));
    } else {
      // Errors of the watching method return the auth ID where one was accepted, else an empty
      // text, so a page can tell which of its requests failed.
      EXPECT_EQ(j["tq_opTokenAuthID"], c.authId);
      EXPECT_EQ(j["tq_opSlotEvent"], "");
    }
  }
  // A module that was refused was never loaded.
  EXPECT_EQ(testsupport::readFile("/proc/" + std::to_string(s.pid) + "/maps").find("softhsm"),
            std::string::npos);
  HttpReply bridge = post(s.port, "/MirabexWebAPI/TQ_SWBrowserCompatible");
  EXPECT_EQ(bridge.headers["content-type"], "text/html");
  // The type is the number 0 here, where the cases above send it as a string; both forms are
  // accepted.
  EXPECT_EQ(s.call("TQ_SWSetCryptoki",
                   R"({"tq_ipCryptokiType": 0, "tq_ipCryptoki": "fakep11.so"})")["tq_opErrorCode"],
            0)
      << "a bare name is the module beside the program";
}

TEST(SlotWatcher, ForeignOriginsAreRefused) {
  // These lines are added after the usual configuration and allow a single origin.
  SlotWatcher s("TQ_ORIGIN=\"true\"\nTQ_ORIGIN_ADDR=\"https://good.example\"\n");
  s.run();
  HttpReply r =
      post(s.port, "/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN1", "p"), {"Origin: https://evil.example"});
  EXPECT_EQ(r.json()["tq_opErrorCode"], 2029);
  r = post(s.port, "/MirabexWebAPI/TQ_BrowserCompatible", "", {"Origin: https://evil.example"});
  EXPECT_EQ(r.headers["content-type"], "text/html") << "the refusal page";
  r = post(s.port, "/", "", {"Origin: https://good.example"});
  EXPECT_EQ(r.json()["tq_opErrorCode"], 0);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "https://good.example");

  // The late answer goes out under the header of the request that waited, not of a later one.
  const std::string good = "Origin: https://good.example";
  EXPECT_EQ(s.call("TQ_SWSetCryptoki", R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": "fakep11.so"})",
                   {good})["tq_opErrorCode"],
            0);
  Client page(s.port);
  page.post("/MirabexWebAPI/TQ_SWGetSlotEvent", watch("SN1", "p"), {good});
  s.awaitWatch(R"(["p")");
  // Another request with a different origin comes between the wait and the event. If the program
  // kept the origin per process, the late answer would carry this one.
  post(s.port, "/", "", {"Origin: http://localhost:" + std::to_string(s.port)});
  s.event("remove 1");
  r = page.reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json()["tq_opSlotEvent"], "EVENT_CHANGED");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "https://good.example");
}

TEST(SlotWatcher, HttpsConnectionsAreRelayedToTheirThreads) {
  SlotWatcher s;
  // Replaces the constructor's configuration as a whole. HTTP stays on because run() waits for its
  // port in every case.
  s.writeConfig("TQ_SW_HTTP=\"true\"\nTQ_SW_HTTPS=\"true\"\nTQ_SW_HTTP_PORT=\"0\"\nTQ_SW_HTTPS_PORT=\"0\"\n");
  s.run("mirabexwebapi_sw", true);
  HttpReply r =
      curl("https://127.0.0.1:" + std::to_string(s.tlsPort) + "/MirabexWebAPI/TQ_SWServiceConnection");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json()["tq_opErrorMessage"], "Mirabex Slot Watch Web API is running");
  // The body "{" makes curl send a POST whose JSON is never closed, hence the code for bad input.
  r = curl("https://127.0.0.1:" + std::to_string(s.tlsPort) + "/MirabexWebAPI/TQ_SWGetSlotEvent", "{");
  EXPECT_EQ(r.json()["tq_opErrorCode"], 2005);
}

TEST(SlotWatcher, ConnectionThreadsAreCapped) {
  SlotWatcher s;
  s.run();
  // Taken before any client connects, so the program's own threads are not counted as connection
  // threads.
  const int base = s.threads();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 256; ++i) held.push_back(std::make_unique<Client>(s.port));
  // A connect succeeds as soon as the system has queued it, so the thread count is what shows that
  // all 256 were taken up. Only then is the next connection surely the one past the cap.
  ASSERT_TRUE(waitUntil([&] { return s.threads() >= base + 256; })) << s.threads();
  Client over(s.port);
  EXPECT_TRUE(over.closedByServer(120000)) << "past the cap a connection is closed";
  // Measured from here: a sanitizer may add threads of its own.
  const int peak = s.threads();
  held.pop_back();
  // The freed place must be seen before the next request, which would otherwise be closed as one
  // too many.
  ASSERT_TRUE(waitUntil([&] { return s.threads() < peak; }));
  EXPECT_EQ(post(s.port, "/").json()["tq_opErrorCode"], 0);
  held.clear();
  // With 5 threads at the start and 256 connections the peak is 261, and this waits for 5 or
  // fewer.
  EXPECT_TRUE(waitUntil([&] { return s.threads() <= peak - 256; }))
      << "every thread ends with its connection";
}

TEST(SlotWatcher, StartUp) {
  SlotWatcher s;
  s.run();
  EXPECT_TRUE(s.hasRecord("Mirabex Web API (HTTP-SW) is started on port " + std::to_string(s.port)));
  // A key the file lacks: its result record carries the slot watcher's own location.
  EXPECT_TRUE(s.hasRecord("getCfgParam {tq_sw_main:"));
  EXPECT_TRUE(s.hasRecord(":: Configuration file parameter is invalid"));
  // Started in the same folder, so it gets the same IPC prefix as the first and meets its named
  // object.
  int second = s.start("mirabexwebapi_sw");
  EXPECT_EQ(s.wait(second), 1) << "a second instance ends itself";
  EXPECT_NE(s.errors("mirabexwebapi_sw")
                .find("mirabexwebapi_sw: another instance of this edition runs already (it holds "
                      "Global\\mirabexwebapi_sw_id): end it first\n"),
            std::string::npos)
      << s.errors("mirabexwebapi_sw");
  EXPECT_EQ(post(s.port, "/").json()["tq_opErrorCode"], 0) << "the first one still serves";

  // Without a listener it says it does not serve, never that it serves.
  SlotWatcher idle;
  idle.writeConfig("TQ_LOG=\"false\"\n");
  // run() would wait for a port that is never announced, so the program is started directly and
  // its output watched.
  int idlePid = idle.start("mirabexwebapi_sw");
  ASSERT_TRUE(waitUntil([&] {
    return idle.output("mirabexwebapi_sw").find("not serving") != std::string::npos;
  })) << idle.output("mirabexwebapi_sw")
      << idle.errors("mirabexwebapi_sw");
  // Looked at only after the "not serving" line has come, so the absence is not just a matter of
  // reading too early.
  EXPECT_EQ(idle.output("mirabexwebapi_sw").find("serving with"), std::string::npos);
  idle.terminate(idlePid);
  EXPECT_EQ(idle.wait(idlePid), 0);

  SlotWatcher noCore;
  // The file goes before the start, so the failure happens while the program loads its core
  // library.
  std::remove(noCore.file("kmtvxe.so").c_str());
  int pid = noCore.start("mirabexwebapi_sw");
  EXPECT_EQ(noCore.wait(pid), 1) << "a start-up failure exits non-zero";
  EXPECT_NE(noCore.errors("mirabexwebapi_sw")
                .find("mirabexwebapi_sw: cannot load the core library " + noCore.file("kmtvxe.so")),
            std::string::npos)
      << noCore.errors("mirabexwebapi_sw");
}

TEST(SlotWatcher, CapiEditionReadsItsKeysAndLoadsItsCore) {
  SlotWatcher s;
  s.install("mirabexwebapi_sw", "capi_mirabexwebapi_sw");
  s.install("kmtvxe.so", "kmtvxe_capi.so");
  // With the ordinary core library gone, the program can only start by loading the one named for
  // its edition.
  std::remove(s.file("kmtvxe.so").c_str());
  // The ordinary HTTP key is off and the edition's own is on, so a port is announced only if the
  // program reads the keys of its edition.
  s.writeConfig(
      "TQ_LOG=\"true\"\nTQ_SW_HTTP=\"false\"\nTQ_CAPI_SW_HTTP=\"true\"\nTQ_CAPI_SW_HTTP_PORT=\"0\"\n");
  s.run("capi_mirabexwebapi_sw");
  EXPECT_EQ(post(s.port, "/").json()["tq_opErrorCode"], 0);
  EXPECT_NE(
      s.output("capi_mirabexwebapi_sw").find("serving with the core library " + s.file("kmtvxe_capi.so")),
      std::string::npos);
}
