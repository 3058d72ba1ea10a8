/*
 * Checks how tokens are bound to the four slots and how processes share those bindings. Device
 * keys computed from a path or drive letter link a token to its slot; the shared section records
 * them so that a later process picks the same slot. Peer programs and a forked child stand in for
 * other processes, and their printed slot maps and attach counts are compared with this process's
 * view. The rest covers slot events, which wake one waiter each, and noticing that a HID device
 * has gone.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using namespace tovelin;

TEST(DeviceKey, FollowsTheHashFormulaOnUpperCasedPaths) {
  // The values fit a hash that xors into the key the sum of 0x9E3779B9, the byte, the key shifted
  // left by 6 and the key shifted right by 2. From zero, 'A' gives 0x9E3779B9 + 0x41 = 0x9E3779FA.
  EXPECT_EQ(hidDeviceKey("A"), 0x9E3779FAu);
  EXPECT_EQ(hidDeviceKey("AB"), 0xCD94AF03u);
  EXPECT_EQ(hidDeviceKey("ab"), 0xCD94AF03u);
  // Bytes above 0x7F enter sign-extended.
  EXPECT_EQ(hidDeviceKey("\xE9Z"), 0xCD94B959u);
  EXPECT_EQ(hidDeviceKey("\\\\?\\hid#vid_e854&pid_1230#x"), hidDeviceKey("\\\\?\\HID#VID_E854&PID_1230#X"));
  EXPECT_EQ(driveDeviceKey('A'), 1u);
  // A drive's key is one bit by its place in the alphabet, in either case: 'e' is number 4 from
  // zero, so 16.
  EXPECT_EQ(driveDeviceKey('e'), 1u << 4);
  char text[] = "aZ9-q\xE9";
  // Only the first four bytes are covered, so the q behind them stays lower case.
  uppercaseAscii(text, 4);
  EXPECT_STREQ(text, "AZ9-q\xE9");
}

TEST_F(ServiceTest, WithoutTokensNothingIsBoundAndNoEventWaits) {
  ASSERT_EQ(s_Initialize(), 0);
  // Filled with 9 so that a slot the call failed to write would show up.
  uint8_t present[4] = {9, 9, 9, 9};
  s_GetSlotList(present);
  EXPECT_EQ(std::vector<uint8_t>(present, present + 4), std::vector<uint8_t>(4, 0));
  unsigned long slot = 7;
  // The flag 1 asks not to block. Without an event the slot number is still written, turning 7
  // into 0.
  EXPECT_EQ(s_WaitForSlotEvent(1, &slot), rv::NoEvent);
  EXPECT_EQ(slot, 0u);
  uint8_t version[2];
  EXPECT_EQ(s_GetServiceVersion(version), 0);
  EXPECT_EQ(version[0], 3);
  EXPECT_EQ(version[1], 103);
}

TEST_F(ServiceTest, DiscoversHidAndMassStorageTokens) {
  sim_->attach(hid("h1"));
  auto m = msd("m1");
  m.driveLetter = 'G';
  sim_->attach(m);
  ASSERT_EQ(s_Initialize(), 0);
  int h = slotOf("h1"), s = slotOf("m1");
  ASSERT_GE(h, 0);
  ASSERT_GE(s, 0);
  EXPECT_NE(h, s);
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  const SlotEntry& he = slotEntry(h);
  std::string upperPath = sim_->interfacePath("h1");
  uppercaseAscii(&upperPath[0], upperPath.size());
  EXPECT_EQ(std::string(he.devicePath), upperPath);
  EXPECT_EQ(he.isMassStorage, 0);
  EXPECT_EQ(sharedSection().slotDeviceKey(h), he.deviceKey);
  const SlotEntry& se = slotEntry(s);
  EXPECT_EQ(std::string(se.devicePath), "\\\\?\\G:");
  EXPECT_EQ(se.isMassStorage, 1);
  // 'G' is six letters after 'A', so the key is 1 << 6 = 64.
  EXPECT_EQ(se.deviceKey, 1u << ('G' - 'A'));
  EXPECT_EQ(sharedSection().slotDeviceKey(s), se.deviceKey);
}

TEST_F(ServiceTest, AFifthTokenIsIgnored) {
  for (int i = 0; i < 3; ++i) sim_->attach(hid("h" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) sim_->attach(msd("m" + std::to_string(i)));
  ASSERT_EQ(s_Initialize(), 0);
  uint8_t present[4];
  s_GetSlotList(present);
  EXPECT_EQ(std::vector<uint8_t>(present, present + 4), std::vector<uint8_t>(4, 1));
  int bound = 0;
  // slotOf gives -1 for the token left out. The test does not fix which of the five that is, only
  // that four are bound.
  for (const auto& id : sim_->ids()) bound += slotOf(id) >= 0;
  EXPECT_EQ(bound, 4);
}

TEST_F(ServiceTest, ALaterProcessReusesTheRecordedSlot) {
  sim_->attach(hid("a"));
  sim_->attach(hid("b"));
  ASSERT_EQ(s_Initialize(), 0);
  int slotB = slotOf("b");
  ASSERT_EQ(slotB, 1);
  // The second process finds only b: it takes b's recorded slot although slot 0 is free there.
  sim_->unplug("a");
  std::string out;
  ASSERT_EQ(runPeer({"slots", modulePath_}, &out), 0);
  // The digits stand for slots 0 to 3, followed by the attach count: only slot 1 is bound, and
  // this process and the peer are attached.
  EXPECT_EQ(out, "0100 2\n");
}

TEST_F(ServiceTest, SlotRecordsDoNotOutliveTheLastProcess) {
  sim_->attach(hid("a"));
  // The key is recorded by hand at slot 2 without s_Initialize, so the peer can have taken that
  // slot only from the record.
  sharedSection().setSlotDeviceKey(2, hidDeviceKey(sim_->interfacePath("a")));
  // While a process is attached its records hold...
  std::string out;
  ASSERT_EQ(runPeer({"slots", modulePath_}, &out), 0);
  EXPECT_EQ(out, "0010 2\n");
  // ...but once every process has gone, the next one starts from a zeroed section.
  processDetach();
  ASSERT_EQ(runPeer({"slots", modulePath_}, &out), 0);
  // With the record gone the token lands in the first free slot, and the peer is the only process
  // attached.
  EXPECT_EQ(out, "1000 1\n");
}

TEST_F(ServiceTest, AForkedChildCountsAsAProcessOfItsOwn) {
  ASSERT_EQ(s_Initialize(), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only the attach: the simulator's threads did not come along.
    processAttach(modulePath_);
    int count = sharedSection().attachCount();
    processDetach();
    // The count travels back as the exit code. _exit skips the gtest and simulator clean-up that
    // belongs to the parent.
    _exit(count);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(sharedSection().attachCount(), 1);
}

TEST_F(ServiceTest, AttachCountIgnoresProcessesThatDied) {
  EXPECT_EQ(sharedSection().attachCount(), 1);
  pid_t holder = spawnPeer({"hold", modulePath_});
  // The peer attaches in its own time, so the count is polled for up to about 30 seconds.
  for (int i = 0; i < 30000 && sharedSection().attachCount() < 2; ++i) usleep(1000);
  EXPECT_EQ(sharedSection().attachCount(), 2);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The dead holder never detached; the next attach does not count it.
  std::string out;
  ASSERT_EQ(runPeer({"slots", modulePath_}, &out), 0);
  // Two are this process and the new peer; a 3 would mean that the killed holder was still
  // counted.
  EXPECT_EQ(out, "0000 2\n");
}

TEST_F(ServiceTest, SlotEventsReachOneWaiterEach) {
  ASSERT_EQ(s_Initialize(), 0);
  // Raised as 2 then 1 but reported as 1 then 2: the lower slot comes first, whatever the order of
  // raising.
  raiseSlotEvent(2);
  raiseSlotEvent(1);
  unsigned long slot = 9;
  EXPECT_EQ(s_WaitForSlotEvent(1, &slot), 0);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(s_WaitForSlotEvent(0, &slot), 0);
  EXPECT_EQ(slot, 2u);

  // Two blocked waiters, one event: one reports it, the other keeps waiting until finalisation.
  std::atomic<int> done{0};
  unsigned long slots[2] = {9, 9};
  Rv results[2] = {rv::GeneralError, rv::GeneralError};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      results[i] = s_WaitForSlotEvent(0, &slots[i]);
      done.fetch_add(1);
    });
  // Gives both threads time to block before the event is raised.
  usleep(50000);
  raiseSlotEvent(3);
  for (int i = 0; i < 5000 && done < 1; ++i) usleep(1000);
  // Leaves the second waiter time to return wrongly on the same event before the count is checked.
  usleep(50000);
  EXPECT_EQ(done.load(), 1);
  // Must come before the joins: the waiter without an event returns only on finalisation, so
  // joining first would hang.
  s_Finalize();
  for (auto& t : waiters) t.join();
  std::vector<CK_RV> r{results[0].value(), results[1].value()};
  // Either thread may get the event, so the results are sorted; CKR_OK is zero and comes first.
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<CK_RV>{CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED}));
  EXPECT_EQ(results[0] == 0 ? slots[0] : slots[1], 3u);
  EXPECT_EQ(s_WaitForSlotEvent(1, &slot), rv::CryptokiNotInitialized);
}

TEST_F(ServiceTest, HidDeviceGoneComparesPathsExactly) {
  sim_->attach(hid("h1"));
  std::string path = sim_->interfacePath("h1");
  EXPECT_FALSE(isHidDeviceGone(path));
  std::string upper = path;
  uppercaseAscii(&upper[0], upper.size());
  // The upper-cased path counts as gone although the device is still attached, so a caller must
  // pass the path in its original spelling.
  EXPECT_TRUE(isHidDeviceGone(upper));
  sim_->unplug("h1");
  EXPECT_TRUE(isHidDeviceGone(path));
}

}  // namespace
