// The service program as it runs on a system: its own process hosting the readers, stopped by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "slot_map.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"

namespace {

bool waitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string entrySerial(size_t i) {
  rdrsvc::SlotMap map;
  if (!map.openExisting()) return {};
  auto e = map.read(i);
  return std::string(e.serial.begin(), e.serial.end());
}

TEST(ReaderServiceProgram, PublishesPluggedTokensAndStopsOnSigterm) {
  testsupport::TempDir dir("rdrprog");
  testsupport::uniqueIpcPrefix();
  std::string devices = dir.file("devices");
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_REGISTRY_DIR", dir.makeDir("registry").c_str(), 1);
  tovsim::Simulator sim(devices);
  tovsim::TokenConfig c;
  c.id = "tok1";
  c.serial = "TV00000000004242";
  sim.attach(c);

  std::string program = std::string(VELMORIN_BIN_DIR) + "/Tovelin_VCR_Service";
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool bound = waitFor([&] { return entrySerial(0) == c.serial; });
  sim.unplug("tok1");
  bool cleared = bound && waitFor([&] { return entrySerial(0) == std::string(16, '\0'); });
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(bound);
  EXPECT_TRUE(cleared);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  plat::SharedMemory::remove(rdrsvc::kSlotMapName);
}

}  // namespace
