// C_WaitForSlotEvent across modules: polling, blocking waits, events kept between calls, and C_Finalize
// from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "junction_host.h"

using namespace junction_test;
using testsupport::TempDir;

namespace {

struct EventBench {
  TempDir dir{"junction"};
  std::unique_ptr<Junction> j;
  CK_FUNCTION_LIST_PTR l = nullptr;

  // Module a: two slots, no events; b: its real slots 1000 to 1002 (virtual 2 to 4) with an events file;
  // c: cannot wait.
  EventBench() {
    auto a = stubModule(dir, "a", "slot 0 1\nslot 1 1\n");
    auto b =
        stubModule(dir, "b", "slot 1000 0\nslot 1001 0\nslot 1002 0\nevents " + dir.file("b.events") + "\n");
    auto c = stubModule(dir, "c", "slot 0 1\nrv C_WaitForSlotEvent 54\n");
    testsupport::writeFile(dir.file("b.events"), "");
    j = std::make_unique<Junction>(dir, configText(dir.file("j.log"), {a, b, c}));
    l = j->list();
    EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
  }
  void insert(CK_SLOT_ID real) { insert(std::vector<CK_SLOT_ID>{real}); }
  void insert(const std::vector<CK_SLOT_ID>& reals) {
    std::string events = testsupport::readFile(dir.file("b.events"));
    for (CK_SLOT_ID real : reals) events += "insert " + std::to_string(real) + "\n";
    testsupport::writeFile(dir.file("b.events"), events);
  }
  // Blocks until the log shows n blocking calls waiting.
  void awaitWaiting(size_t n) {
    while (countOf(testsupport::readFile(dir.file("j.log")), "Waiting Starts\n") < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CK_RV poll(CK_SLOT_ID& slot) { return l->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }
};

TEST(JunctionEvents, PollingMapsTheRealSlotThroughTheSlotTable) {
  EventBench b;
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(b.poll(slot), CKR_NO_EVENT);
  EXPECT_EQ(b.l->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // Module a has two slots: b's second slot (real 1001) is virtual slot 3, with or without a listing first.
  b.insert(1001);
  ASSERT_EQ(b.poll(slot), CKR_OK);
  EXPECT_EQ(slot, 3u);
  b.j->slots();
  b.insert(1000);
  ASSERT_EQ(b.poll(slot), CKR_OK);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(b.poll(slot), CKR_NO_EVENT);
  // c answers "not supported" and is never waited on.
  EXPECT_EQ(countOf(testsupport::readFile(b.dir.file("c.calls")), "C_WaitForSlotEvent"), 4u);
  const std::string log = testsupport::readFile(b.dir.file("j.log"));
  EXPECT_EQ(countOf(log, "C_WaitForSlotEvent\n"), 5u);
  EXPECT_EQ(countOf(log, "] \t[in] Total CryptoKi 3\n"), 5u);
  EXPECT_EQ(countOf(log, "] Fake Slot ID 1001\n"), 1u);
  EXPECT_EQ(countOf(log, "] [out] *pSlot 3\n"), 1u);
  EXPECT_EQ(countOf(log, "] Returned:  8 CKR_NO_EVENT\n"), 2u);
}

TEST(JunctionEvents, BlockingWaitReturnsTheNextEventAndKeepsLaterOnes) {
  EventBench b;
  auto waiting = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 99;
    CK_RV rv = b.l->C_WaitForSlotEvent(0, &slot, nullptr);
    return std::make_pair(rv, slot);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  b.insert(1000);
  auto got = waiting.get();
  EXPECT_EQ(got.first, CKR_OK);
  EXPECT_EQ(got.second, 2u);

  // Two events before the next call: the last one first, then the other without waiting.
  b.insert(1000);
  b.insert(1001);
  CK_SLOT_ID slot = 99;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(b.l->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  const CK_SLOT_ID firstSlot = slot;
  ASSERT_EQ(b.l->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_NE(slot, firstSlot);
  EXPECT_EQ(b.poll(slot), CKR_NO_EVENT);
  EXPECT_EQ(b.l->C_Finalize(nullptr), CKR_OK);
}

TEST(JunctionEvents, FinalizeFromAnotherThreadEndsABlockedWait) {
  EventBench b;
  auto waiting = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 99;
    return b.l->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(b.l->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(waiting.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(b.l->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(b.poll(slot), CKR_FUNCTION_NOT_SUPPORTED);

  // Initialised again, the same module's waiter serves the next wait.
  ASSERT_EQ(b.l->C_Initialize(nullptr), CKR_OK);
  auto again = std::async(std::launch::async, [&] {
    CK_SLOT_ID s = 99;
    CK_RV rv = b.l->C_WaitForSlotEvent(0, &s, nullptr);
    return std::make_pair(rv, s);
  });
  b.insert(1001);
  auto got = again.get();
  EXPECT_EQ(got.first, CKR_OK);
  EXPECT_EQ(got.second, 3u);
  EXPECT_EQ(b.l->C_Finalize(nullptr), CKR_OK);
}

// Many host threads blocked at once: each event wakes exactly one of them with its slot, the others go on
// waiting (never CKR_NO_EVENT) until C_Finalize ends them.
TEST(JunctionEvents, EachEventEndsExactlyOneOfManyBlockedWaits) {
  EventBench b;
  constexpr size_t kThreads = 8;
  std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waits;
  for (size_t i = 0; i < kThreads; ++i)
    waits.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID slot = 99;
      CK_RV rv = b.l->C_WaitForSlotEvent(0, &slot, nullptr);
      return std::make_pair(rv, slot);
    }));
  b.awaitWaiting(kThreads);
  b.insert({1000, 1001, 1002});
  // The first three calls to end; a guard keeps a fault from hanging the test.
  std::vector<std::pair<CK_RV, CK_SLOT_ID>> ended;
  std::vector<bool> done(kThreads, false);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
    for (size_t i = 0; i < kThreads; ++i) {
      if (done[i] || waits[i].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) continue;
      done[i] = true;
      ended.push_back(waits[i].get());
    }
  }
  std::multiset<CK_SLOT_ID> slots;
  for (const auto& r : ended) {
    EXPECT_EQ(r.first, CKR_OK);
    slots.insert(r.second);
  }
  EXPECT_EQ(slots, (std::multiset<CK_SLOT_ID>{2, 3, 4}));
  for (size_t i = 0; i < kThreads; ++i) {
    if (done[i]) continue;
    EXPECT_EQ(waits[i].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  EXPECT_EQ(b.l->C_Finalize(nullptr), CKR_OK);
  for (size_t i = 0; i < kThreads; ++i) {
    if (done[i]) continue;
    EXPECT_EQ(waits[i].get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
  }
}

TEST(JunctionEvents, NoModuleThatCanWait) {
  TempDir d("junction");
  Junction j(d, configText("", {stubModule(d, "a", "slot 0 1\n")}));
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(l->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(l->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

}  // namespace
