#include <openssl/sha.h>
#include <signal.h>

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
