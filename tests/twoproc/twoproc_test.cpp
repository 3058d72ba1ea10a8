// Two host processes, four threads each, on one simulated token of each family: they sign, verify,
// search and log in and out at once, the token is unplugged and plugged back in the middle, and both
// recover and finish. The hosts (twoproc_host) load the modules with dlopen; the simulators serve the
// token from this process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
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
    testsupport::removeNamedObjects(prefix_);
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

  // The Tovelin token as it comes (a new link key at every PIN proof) in the simulator, with the keys
  // the hosts use; the module's path.
  std::string preparedTovelin(tovsim::Simulator& sim) {
    tovsim::TokenConfig c;
    c.id = "t";
    sim.attach(c);
    const std::string module = tovelinModule();
    auto prepared = testsupport::runCommand({kHost, module, "prepare", "12345678"});
    EXPECT_EQ(prepared.exitCode, 0) << prepared.describe();
    return module;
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

TEST_F(TwoProcesses, TovelinEcdsaSignaturesOfBothProcessesAllSucceed) {
  tovsim::Simulator sim(devices_);
  const std::string module = preparedTovelin(sim);
  ASSERT_FALSE(HasFailure());
  runTwo(module, "12345678", "ecdsa", false, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  for (const CommandResult& r : results_)
    EXPECT_EQ(r.out.find("ecdsa 0 "), std::string::npos) << r.describe();
}

// Two hosts that stay logged in, on a token that hands out a new link key at every proof: each
// logs in at its start, and both sign for seconds without a single failure.
TEST_F(TwoProcesses, TovelinBothLoggedInSignForSecondsWithoutAFailure) {
  tovsim::Simulator sim(devices_);
  const std::string module = preparedTovelin(sim);
  ASSERT_FALSE(HasFailure());
  runTwo(module, "12345678", "rsa", false, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  for (const CommandResult& r : results_)
    EXPECT_NE(r.out.find("tolerated 0 wrong 0"), std::string::npos) << r.describe();
}

// Hosts that log in and out all the time are killed at random points (in their PIN proofs too) and
// replaced, while the others go on: every signature of every host verifies with OpenSSL, no call
// fails but for a login that a killed proof ended (the host then logs in again), nobody hangs, and
// the last hosts finish cleanly.
TEST_F(TwoProcesses, TovelinHostsKilledAtRandomLeaveTheOthersRight) {
  tovsim::Simulator sim(devices_);
  const std::string module = preparedTovelin(sim);
  ASSERT_FALSE(HasFailure());

  struct Host {
    pid_t pid = -1;
    std::string out;
  };
  int started = 0;
  auto startHost = [&] {
    Host h;
    h.out = dir_.file("host" + std::to_string(started++) + ".out");
    h.pid = fork();
    if (h.pid == 0) {
      const int fd = open(h.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
      execl(kHost.c_str(), kHost.c_str(), module.c_str(), "work", control_.c_str(), "2", "12345678",
            "rsa,ecdsa", "logout", "kills", static_cast<char*>(nullptr));
      _exit(127);
    }
    return h;
  };
  std::vector<Host> live, killed;
  for (int i = 0; i < 3; ++i) live.push_back(startHost());
  std::mt19937 random(static_cast<unsigned>(getpid()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    Host& victim = live[random() % live.size()];
    kill(victim.pid, SIGKILL);
    waitpid(victim.pid, nullptr, 0);
    killed.push_back(victim);
    victim = startHost();
  }
  // Each live host has ended a round (its "ready" marker) before it is told to stop.
  for (const Host& h : live) {
    const std::string ready = control_ + "/ready." + std::to_string(h.pid);
    for (int i = 0; i < 6000 && access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mark("stop");
  for (const Host& h : live) {
    int status = -1;
    for (int i = 0; i < 6000 && waitpid(h.pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(h.pid, 0) == 0) {
      ADD_FAILURE() << "a host hangs: " << testsupport::readFile(h.out);
      kill(h.pid, SIGKILL);
      waitpid(h.pid, nullptr, 0);
      continue;
    }
    const std::string out = testsupport::readFile(h.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("signatures "), std::string::npos) << out;
    EXPECT_EQ(out.find("signatures 0 "), std::string::npos) << out;
  }
  for (const Host& h : killed) {
    // One killed before it opened its output said nothing.
    const std::string out = testsupport::fileExists(h.out) ? testsupport::readFile(h.out) : std::string();
    EXPECT_EQ(out.find("wrong:"), std::string::npos) << out;
  }
  EXPECT_GE(killed.size(), 8u);
}

TEST_F(TwoProcesses, TovelinTokenUnpluggedAndBackWhileBothWork) {
  tovsim::Simulator sim(devices_);
  const std::string module = preparedTovelin(sim);
  ASSERT_FALSE(HasFailure());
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
