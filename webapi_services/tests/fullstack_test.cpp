// The slot watcher over the real stack: the core library bound to tovelin11.so, a simulated token plugged
// and unplugged by the simulator program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "svc_fixture.h"
#include "tovelin_sim.h"

using namespace svc_test;

using Simulator = TovelinSimulator;

TEST(SlotWatcherFullStack, UnpluggingTheTokenAnswersTheLongPoll) {
  if (!testsupport::fileExists(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so") ||
      !testsupport::fileExists(std::string(VELMORIN_BIN_DIR) + "/tovelin-sim"))
    GTEST_SKIP() << "the token module is not built";
  ProgramFolder f;
  f.install("mirabexwebapi_sw", "mirabexwebapi_sw");
  f.install("kmtvxe.so", "kmtvxe.so");
  f.install("tovelin11.so", "tovelin11.so");
  const std::string devices = f.file("devices");
  // The suite's own modules beside the program are what a page may bind by default.
  f.writeConfig("TQ_LOG=\"true\"\nTQ_SW_HTTP=\"true\"\nTQ_SW_HTTP_PORT=\"0\"\n");

  Simulator sim(devices, "id=a,transport=hid,serial=FULLSTACK01");
  ASSERT_TRUE(sim.await("ready"));
  int pid = f.start("mirabexwebapi_sw", {}, {{"VELMORIN_DEVICE_DIR", devices}});
  uint16_t port = 0, none = 0;
  ASSERT_TRUE(f.awaitListening("mirabexwebapi_sw", pid, true, false, port, none))
      << f.errors("mirabexwebapi_sw");

  Client page(port);
  page.post(
      "/MirabexWebAPI/TQ_SWGetSlotEvent",
      R"({"tq_ipCryptokiType": "0", "tq_ipCryptoki": "tovelin11.so", "tq_ipTokenSerial": "fullstack01", )"
      R"("tq_ipTokenAuthID": "page-1"})");
  // Registered with the core library once its record lists the page.
  ASSERT_TRUE(waitUntil([&] { return f.hasRecord(R"(Token Uniq IDs are for the slot["page-1")"); }, 120000));
  HttpReply early = page.reply(0);
  ASSERT_FALSE(early.ok) << early.body;

  sim.command("unplug a");
  HttpReply r = page.reply();
  ASSERT_TRUE(r.ok);
  nlohmann::json j = r.json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opTokenAuthID"], nlohmann::json::array({"page-1"}));
  EXPECT_EQ(j["tq_opSlotEvent"], "EVENT_CHANGED");

  // Plugged again, it is watched and answered again; until the module has it back the watch is refused
  // (answered at once), so the page asks again until its watch is registered.
  sim.command("plug a");
  std::unique_ptr<Client> next;
  bool registered = false;
  for (int attempt = 0; attempt < 1000 && !registered; ++attempt) {
    next = std::make_unique<Client>(port);
    next->post("/MirabexWebAPI/TQ_SWGetSlotEvent",
               R"({"tq_ipTokenSerial": "FULLSTACK01", "tq_ipTokenAuthID": "x"})");
    waitUntil(
        [&] {
          registered = f.hasRecord(R"(Token Uniq IDs are for the slot["x")");
          return registered || next->reply(20).ok;
        },
        120000);
  }
  ASSERT_TRUE(registered);
  sim.command("unplug a");
  r = next->reply();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json()["tq_opTokenAuthID"], nlohmann::json::array({"x"}));

  // A stop asked for by signal, with the token module loaded and its threads running: the program ends
  // with 0 and takes its own named objects and the module's with it.
  f.terminate(pid);
  EXPECT_EQ(f.wait(pid), 0) << f.errors("mirabexwebapi_sw");
  auto left = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, f.ipcPrefix()});
  EXPECT_EQ(left.exitCode, 0) << left.out;
}
