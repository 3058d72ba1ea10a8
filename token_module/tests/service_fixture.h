// Shared set-up of the service tests: a private device folder and IPC prefix, a token simulator
// publishing into that folder, and the service's process-wide state reset around each test.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/util.h"
#include "exchange.h"
#include "service_log.h"
#include "shared_section.h"
#include "slot_table.h"
#include "token_locks.h"
#include "token_commands.h"
#include "tovsim/simulator.h"

namespace svctest {

// Copies the content, so the result outlives the buffer. A length of zero or less gives an empty
// vector without reading start.
inline std::vector<uint8_t> bytesOf(const PKI_Buf& b) {
  return b.len > 0 ? std::vector<uint8_t>(b.start, b.start + b.len) : std::vector<uint8_t>();
}

// A failed allocation ends only this helper, as gtest's ASSERT returns from the function it stands
// in; the calling test goes on with the failure recorded.
inline void setBuf(PKI_Buf& b, const std::vector<uint8_t>& v) {
  ASSERT_EQ(b.allocate(static_cast<int>(v.size())), 0);
  if (!v.empty()) std::memcpy(b.start, v.data(), v.size());
}

// The status is the four bytes after the first, lowest byte first: 02 00 20 82 reads as
// 0x82200002. A reply under 5 bytes has no full status and gives 0xFFFFFFFF.
inline uint32_t statusOf(const PKI_Buf& reply) {
  return reply.len < 5 ? 0xFFFFFFFFu
                       : uint32_t(reply.start[1]) | (uint32_t(reply.start[2]) << 8) |
                             (uint32_t(reply.start[3]) << 16) | (uint32_t(reply.start[4]) << 24);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovsvcXXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    deviceDir_ = dir_ + "/devices";
    // The process id separates test programs running side by side, the counter the tests within
    // one: process 812 uses tsvc812-1- for its first test.
    prefix_ =
        VELMORIN_TEST_IPC_PREFIX "tsvc" + std::to_string(getpid()) + "-" + std::to_string(++counter()) + "-";
    // Set in the environment so that peer programs started later inherit the same prefix and
    // device folder.
    setenv("VELMORIN_IPC_PREFIX", prefix_.c_str(), 1);
    setenv("VELMORIN_DEVICE_DIR", deviceDir_.c_str(), 1);
    modulePath_ = dir_ + "/tovelin11.so";
    ASSERT_TRUE(tovelin::setupLogFile(dir_ + "/tovelin11.log"));
    ASSERT_TRUE(tovelin::processAttach(modulePath_));
    sim_ = std::make_unique<tovsim::Simulator>(deviceDir_);
  }

  void TearDown() override {
    // The module is shut down and its log closed before the simulator goes and the folder holding
    // both the log and the devices is removed.
    tovelin::s_Finalize();
    tovelin::processDetach();
    tovelin::closeLog();
    sim_.reset();
    // Named memory and lock files of this test carry its prefix.
    testsupport::removeNamedObjects(prefix_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  tovsim::TokenConfig hid(const std::string& id) {
    tovsim::TokenConfig c;
    c.id = id;
    c.transport = tovsim::Transport::Hid;
    return c;
  }
  tovsim::TokenConfig msd(const std::string& id) {
    tovsim::TokenConfig c;
    c.id = id;
    c.transport = tovsim::Transport::MassStorage;
    return c;
  }

  // Slot bound to the token, -1 when none.
  int slotOf(const std::string& id) {
    std::string path = sim_->interfacePath(id);
    std::lock_guard<std::recursive_mutex> g(tovelin::serviceLock());
    for (int i = 0; i < tovelin::kSlotCount; ++i) {
      const auto& e = tovelin::slotEntry(i);
      if (!e.isPresent()) continue;
      // Matches by device key, computed from the drive letter for mass storage and from the
      // interface path for HID.
      if (e.isMassStorage ? e.deviceKey == tovelin::driveDeviceKey(sim_->driveLetter(id))
                          : e.deviceKey == tovelin::hidDeviceKey(path))
        return i;
    }
    return -1;
  }

  size_t requestCount(const std::string& id) { return sim_->requests(id).size(); }

  // Runs the peer program with these arguments; returns its exit code and standard output.
  int runPeer(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin_service_peer";
    // Single quotes keep the shell from splitting an argument, so an argument must not contain one
    // itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) text += buf;
    int st = pclose(p);
    if (out) *out = text;
    // A peer ended by a signal has no exit code and yields -1, as does a failed popen.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Starts the peer program without waiting; returns its pid.
  pid_t spawnPeer(const std::vector<std::string>& args) {
    // The caller has to reap the returned process with waitpid.
    std::string prog = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin_service_peer";
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      // Reached only when execv fails. _exit keeps the child from running the exit handlers it
      // inherited from the test program.
      _exit(127);
    }
    return pid;
  }

  static int& counter() {
    // Static because gtest builds a new fixture object for each test, while the count has to go
    // on.
    static int c = 0;
    return c;
  }

  std::string dir_, deviceDir_, prefix_, modulePath_;
  std::unique_ptr<tovsim::Simulator> sim_;
};

}  // namespace svctest
