#include <openssl/sha.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using svctest::setBuf;
using svctest::statusOf;
using namespace tovelin;

const uint8_t kUserPin[] = "12345678";

TEST(DeviceTagTest, IsTheHexOfTheFirstEightSha1Bytes) {
  const char* path = "\\\\?\\HID#VID_E854&PID_1230#1";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(path), std::strlen(path), md);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  EXPECT_EQ(deviceTag(path), hex);
  EXPECT_NE(deviceTag(path), deviceTag("\\\\?\\E:"));
}

// After a PIN proof, flagged requests travel enciphered under the session key and the token reads
// them; the replies come back enciphered and are read in the clear.
TEST_F(ServiceTest, FlaggedCommandsTravelUnderTheSessionKey) {
  for (auto transport : {tovsim::Transport::Hid, tovsim::Transport::MassStorage}) {
    tovsim::TokenConfig c;
    c.id = transport == tovsim::Transport::Hid ? "h" : "m";
    c.transport = transport;
    sim_->attach(c);
  }
  ASSERT_EQ(s_Initialize(), 0);
  for (const char* id : {"h", "m"}) {
    SCOPED_TRACE(id);
    int slot = slotOf(id);
    ASSERT_GE(slot, 0);
    int correct = 0;
    ASSERT_EQ(s_IsPinCorrect(slot, 1, kUserPin, 8, &correct), 0);
    EXPECT_EQ(correct, 1);
    EXPECT_TRUE(sim_->state(id).sessionKey.has_value());

    std::vector<uint8_t> data(300);
    ASSERT_EQ(s_GenerateRandom(slot, data.data(), 300, 1), 0);
    auto last = sim_->requests(id).back();
    EXPECT_EQ(last.mode, 1);
    EXPECT_EQ(last.command, 26);
    EXPECT_EQ(last.status, 0u);
    // An enciphered reply read as plain would almost never pass the length check; read it deciphered.
    PKI_Buf request, reply;
    setBuf(request, {1, 26, 16, 0, 0, 0});
    ASSERT_EQ(transfer(request, reply, 1, slot, 25000), 0);
    EXPECT_EQ(reply.start[0], 1);
    EXPECT_EQ(statusOf(reply), 0u);
    EXPECT_EQ(reply.len, 21);
  }
}

TEST_F(ServiceTest, AFlaggedRequestWithoutProofIsRefused) {
  sim_->attach(hid("h"));
  ASSERT_EQ(s_Initialize(), 0);
  uint8_t data[8];
  EXPECT_EQ(s_GenerateRandom(0, data, 8, 1), 0x101);
}

// Two processes of four threads hammer one token; the token never sees two messages mixed, and
// when one process dies in the middle of its work the other carries on.
TEST_F(ServiceTest, ProcessesShareOneTokenAndSurviveAPeerKilledMidExchange) {
  sim_->attach(hid("t"));
  pid_t victim = spawnPeer({"flags", modulePath_, "4", "1000000"});
  // Let the victim get going, then start the survivor beside it (generous waits: loaded machines).
  for (int i = 0; i < 60000 && requestCount("t") < 200; ++i) usleep(1000);
  ASSERT_GE(requestCount("t"), 200u);
  pid_t survivor = spawnPeer({"flags", modulePath_, "4", "1000"});
  for (int i = 0; i < 60000 && requestCount("t") < 600; ++i) usleep(1000);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  size_t atKill = requestCount("t");
  int status = 0;
  waitpid(survivor, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // all of its 1000 commands worked
  EXPECT_GT(requestCount("t"), atKill);
  EXPECT_FALSE(sim_->interleavingSeen("t"));

  // The lock is free for this process as well.
  ASSERT_EQ(s_Initialize(), 0);
  uint32_t flags = 0;
  EXPECT_EQ(s_GetTokenFlags(0, &flags), 0);
}

// Connections of the requests the token received since the last call.
std::vector<uint64_t> connectionsOf(tovsim::Simulator& sim, const std::string& id) {
  std::vector<uint64_t> out;
  for (const auto& r : sim.requests(id)) out.push_back(r.connection);
  sim.clearRequests(id);
  return out;
}

// The exchanges of one binding share a connection; one that outlived its device (unplugged, plugged
// in again) gives way to a new one, and a token that is gone fails as an unopenable device.
TEST_F(ServiceTest, ExchangesKeepTheirConnectionWhileItServes) {
  sim_->attach(hid("h"));
  sim_->attach(msd("m"));
  ASSERT_EQ(s_Initialize(), 0);
  for (const char* id : {"h", "m"}) {
    SCOPED_TRACE(id);
    const int slot = slotOf(id);
    ASSERT_GE(slot, 0);
    uint32_t flags = 0;
    sim_->clearRequests(id);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s_GetTokenFlags(slot, &flags), 0);
    auto used = connectionsOf(*sim_, id);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[0], used[1]);
    EXPECT_EQ(used[1], used[2]);

    // Plugged out and in again behind the slot table's back: the next exchange still works.
    sim_->unplug(id);
    sim_->plug(id);
    ASSERT_EQ(s_GetTokenFlags(slot, &flags), 0);
    auto after = connectionsOf(*sim_, id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], used[0]);

    // Gone: no probing, the device cannot be opened; local requests too.
    sim_->unplug(id);
    EXPECT_EQ(s_GetTokenFlags(slot, &flags), 5u);
    PKI_Buf request, reply;
    setBuf(request, {0, 22});
    EXPECT_EQ(transfer(request, reply, 0, slot, 25000), 5u);
    sim_->plug(id);
    EXPECT_EQ(s_GetTokenFlags(slot, &flags), 0u);
  }
}

// A forked child shares its parent's descriptors: it opens a connection and locks of its own, and
// the parent's go on serving the parent.
TEST_F(ServiceTest, AForkedChildExchangesOnItsOwnConnection) {
  sim_->attach(hid("h"));
  ASSERT_EQ(s_Initialize(), 0);
  uint32_t flags = 0;
  ASSERT_EQ(s_GetTokenFlags(0, &flags), 0);
  const auto parent = connectionsOf(*sim_, "h");
  ASSERT_EQ(parent.size(), 1u);
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t f = 0;
    _exit(s_GetTokenFlags(0, &f) == 0 && s_GetTokenFlags(0, &f) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(s_GetTokenFlags(0, &flags), 0);
  const auto used = connectionsOf(*sim_, "h");
  ASSERT_EQ(used.size(), 3u);
  EXPECT_NE(used[0], parent[0]);
  EXPECT_EQ(used[0], used[1]);
  EXPECT_EQ(used[2], parent[0]);
}

// A process that dies holding the device mutex of a token blocks the others only while it lives.
TEST_F(ServiceTest, TheDeviceLocksOfAKilledHolderAreFreed) {
  sim_->attach(hid("h"));
  ASSERT_EQ(s_Initialize(), 0);
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    path = slotEntry(0).devicePath;
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (pid_t(0) == holder) {
    std::recursive_mutex slotMutex;
    TokenLockObjects objects(deviceTag(path.c_str()));
    TokenTransferLock lock(std::unique_lock<std::recursive_mutex>(slotMutex), objects);
    char c = lock.held() && objects.deviceMutex.held() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');

  std::atomic<bool> done{false};
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    uint32_t flags = 0;
    rc = static_cast<int>(s_GetTokenFlags(0, &flags).value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());  // the holder lives: the exchange waits
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ServiceTest, ThreadsOfOneProcessDoNotMixMessagesAcrossSlots) {
  sim_->attach(hid("a"));
  sim_->attach(msd("b"));
  ASSERT_EQ(s_Initialize(), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      int slot = t % 2;
      for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> data(static_cast<size_t>(40 + (i * 37) % 700));
        if (s_GenerateRandom(slot, data.data(), static_cast<uint32_t>(data.size()), 0) != 0)
          failures.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(sim_->interleavingSeen("a"));
  EXPECT_FALSE(sim_->interleavingSeen("b"));
}

}  // namespace
