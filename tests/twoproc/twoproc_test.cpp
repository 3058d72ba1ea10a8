// Two host processes, four threads each, on one simulated token of each family: they sign, verify,
// search and log in and out at once, the token is unplugged and plugged back in the middle, and both
// recover and finish. The hosts (twoproc_host) load the modules with dlopen; the simulators serve the
// token from this process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hidsim/firmware.h"
#include "hidsim/simulator.h"
#include "plat/namedmutex.h"
#include "testsupport/testsupport.h"
#include "tovsim/simulator.h"

namespace {

using testsupport::CommandResult;

const std::string kHost = std::string(VELMORIN_BIN_DIR) + "/../tests/twoproc_host";
constexpr int kThreads = 4;

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = testsupport::uniqueIpcPrefix();
    devices_ = dir_.makeDir("devices");
    control_ = dir_.makeDir("control");
    setenv("VELMORIN_DEVICE_DIR", devices_.c_str(), 1);
  }
  void TearDown() override {
    // What the modules' processes left of their named objects under this test's prefix.
    const std::string mark = "velmorin." + prefix_;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, mark.c_str(), mark.size()) == 0)
          unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
      closedir(d);
    }
    plat::NamedMutex::removePrefixFolder();
  }

  // The token module, copied beside nothing of the build's, so its options and log are none.
  std::string tovelinModule() {
    const std::string path = dir_.file("tovelin11.so");
    testsupport::writeFile(path, testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
    return path;
  }
  // The HID module with a settings file whose device filter finds the simulated token.
  std::string hidModule() {
    const std::string settings = dir_.file("hid_token.conf");
    testsupport::writeFile(settings,
                           "[hid_token]\ndevice_filter = tr5400,unused,"
                           "vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250\n");
    chmod(settings.c_str(), 0600);
    setenv("VELMORIN_HID_SETTINGS", settings.c_str(), 1);
    return std::string(VELMORIN_BIN_DIR) + "/TovelinHID_Pkcs11.so";
  }

  int markers(const std::string& stem) {
    int n = 0;
    if (DIR* d = opendir(control_.c_str())) {
      while (dirent* e = readdir(d)) n += std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0;
      closedir(d);
    }
    return n;
  }
  void mark(const std::string& name) { testsupport::writeFile(control_ + "/" + name, "1\n"); }
  // Whether both hosts wrote that marker within a minute (a bound for loaded machines; the hosts
  // usually take a fraction of a second).
  bool bothWrote(const std::string& stem) {
    for (int i = 0; i < 6000 && markers(stem + ".") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return markers(stem + ".") == 2;
  }

  // Runs two working hosts; `middle` runs once both have done a round, and "stop" follows it.
  void runTwo(const std::string& module, const std::string& pin, const std::string& mechs, bool logout,
              const std::function<void()>& middle) {
    std::vector<std::string> argv = {kHost, module, "work", control_, std::to_string(kThreads), pin, mechs};
    if (logout) argv.push_back("logout");
    std::thread first([&] { results_[0] = testsupport::runCommand(argv); });
    std::thread second([&] { results_[1] = testsupport::runCommand(argv); });
    const bool ready = bothWrote("ready");
    if (ready) middle();
    mark("stop");
    first.join();
    second.join();
    EXPECT_TRUE(ready) << "the hosts did not get going";
    EXPECT_TRUE(recovered_) << "a host did not recover after the token came back:\n"
                            << results_[0].describe() << results_[1].describe();
    for (const CommandResult& r : results_) {
      EXPECT_EQ(r.exitCode, 0) << r.describe();
      EXPECT_NE(r.out.find("signatures "), std::string::npos) << r.describe();
      EXPECT_EQ(r.out.find("signatures 0 "), std::string::npos) << r.describe();
    }
  }

  // Unplugs the token while the hosts work, plugs it back and waits until both have recovered.
  void replugWhileWorking(const std::function<void()>& unplug, const std::function<void()>& plug) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mark("unplugged");
    unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plug();
    mark("replugged");
    recovered_ = bothWrote("recovered");
  }

  testsupport::TempDir dir_{"twoproc"};
  std::string prefix_, devices_, control_;
  CommandResult results_[2];
  bool recovered_ = true;  // false when the token was unplugged and a host never recovered
};

tovsim::TokenConfig tovelinToken() {
  tovsim::TokenConfig c;
  c.id = "t";
  // The token keeps its link key while both processes log in and out.
  c.freshSessionKeyPerProof = false;
  return c;
}

TEST_F(TwoProcesses, TovelinEcdsaSignaturesOfBothProcessesAllSucceed) {
  tovsim::Simulator sim(devices_);
  sim.attach(tovelinToken());
  const std::string module = tovelinModule();
  auto prepared = testsupport::runCommand({kHost, module, "prepare", "12345678"});
  ASSERT_EQ(prepared.exitCode, 0) << prepared.describe();
  runTwo(module, "12345678", "ecdsa", false, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  for (const CommandResult& r : results_)
    EXPECT_EQ(r.out.find("ecdsa 0 "), std::string::npos) << r.describe();
}

TEST_F(TwoProcesses, TovelinTokenUnpluggedAndBackWhileBothWork) {
  tovsim::Simulator sim(devices_);
  sim.attach(tovelinToken());
  const std::string module = tovelinModule();
  auto prepared = testsupport::runCommand({kHost, module, "prepare", "12345678"});
  ASSERT_EQ(prepared.exitCode, 0) << prepared.describe();
  runTwo(module, "12345678", "rsa,ecdsa", true,
         [&] { replugWhileWorking([&] { sim.unplug("t"); }, [&] { sim.plug("t"); }); });
}

TEST_F(TwoProcesses, HidTokenUnpluggedAndBackWhileBothWork) {
  hidsim::Simulator sim(devices_);
  hidsim::FirmwareConfig card;
  card.label = "twoproc";
  card.serial = "SERIAL-TWOPROC";
  hidsim::TokenConfig c;
  c.id = "h";
  c.transport = hidsim::Transport::Report65;
  c.firmware = std::make_shared<hidsim::TokenFirmware>(card);
  sim.attach(c);
  const std::string module = hidModule();
  auto prepared = testsupport::runCommand({kHost, module, "prepare", "87654321", "12345678"});
  ASSERT_EQ(prepared.exitCode, 0) << prepared.describe();
  runTwo(module, "87654321", "rsa", true,
         [&] { replugWhileWorking([&] { sim.unplug("h"); }, [&] { sim.plug("h"); }); });
}

}  // namespace
