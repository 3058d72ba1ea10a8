#include "hiddev/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/testsupport.h"

namespace {

using namespace hiddev;

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::uniqueIpcPrefix(); }
  void TearDown() override { plat::NamedMutex::removePrefixFolder(); }
};

// Whether another thread could take the mutex of that name now.
bool free_elsewhere(const char* name) {
  int got = 0;
  std::thread([&] {
    sys_mutex_ptr o = sys_mutex_new();
    sys_mutex_create(o.get(), name);
    got = sys_mutex_lock(o.get(), 30);
    sys_mutex_free(o);
  }).join();
  return got == 1;
}

TEST_F(OsTest, MutexCountsItsHoldsAndExcludesOtherThreads) {
  EXPECT_EQ(sys_mutex_lock(nullptr, 0), 0);
  sys_mutex_ptr m = sys_mutex_new();
  EXPECT_EQ(sys_mutex_lock(m.get(), 0), 0);  // not created yet
  ASSERT_EQ(sys_mutex_create(m.get(), "Global\\os-test"), 0);
  EXPECT_EQ(sys_mutex_create(m.get(), "Global\\ignored"), 0);  // already created
  EXPECT_EQ(sys_mutex_lock(m.get(), -1), 1);
  EXPECT_EQ(sys_mutex_lock(m.get(), -1), 2);  // recursive in its thread

  int other = 0;
  std::thread([&] {
    sys_mutex_ptr o = sys_mutex_new();
    sys_mutex_create(o.get(), "Global\\os-test");
    other = sys_mutex_lock(o.get(), 30);
    sys_mutex_free(o);
  }).join();
  EXPECT_EQ(other, -1);

  EXPECT_EQ(sys_mutex_unlock(m.get()), 1);
  sys_mutex_free(m);  // gives up the last hold
  EXPECT_EQ(m, nullptr);
  std::thread([&] {
    sys_mutex_ptr o = sys_mutex_new();
    sys_mutex_create(o.get(), "Global\\os-test");
    other = sys_mutex_lock(o.get(), 1000);
    sys_mutex_free(o);
  }).join();
  EXPECT_EQ(other, 1);
}

TEST_F(OsTest, ADeferredReleaseScopeHoldsWhatItsThreadLetsGoUntilItEnds) {
  sys_mutex_ptr a = sys_mutex_new(), b = sys_mutex_new(), gone = sys_mutex_new();
  ASSERT_EQ(sys_mutex_create(a.get(), "Global\\os-a"), 0);
  ASSERT_EQ(sys_mutex_create(b.get(), "Global\\os-b"), 0);
  ASSERT_EQ(sys_mutex_create(gone.get(), "Global\\os-gone"), 0);
  bool outer_saw_b_free = false;
  {
    sys_mutex_deferred_release scope;
    // A mutex freed within the scope goes at once, and the scope's end does not touch it again.
    EXPECT_EQ(sys_mutex_lock(gone.get(), -1), 1);
    EXPECT_EQ(sys_mutex_unlock(gone.get()), 0);
    sys_mutex_free(gone);
    EXPECT_TRUE(free_elsewhere("Global\\os-gone"));
    EXPECT_EQ(sys_mutex_lock(a.get(), -1), 1);
    EXPECT_EQ(sys_mutex_unlock(a.get()), 0);
    EXPECT_FALSE(free_elsewhere("Global\\os-a"));  // let go, still held
    {
      sys_mutex_deferred_release nested;          // one scope with the outer one
      EXPECT_EQ(sys_mutex_lock(a.get(), -1), 2);  // taken again without waiting
      EXPECT_EQ(sys_mutex_unlock(a.get()), 1);
    }
    EXPECT_FALSE(free_elsewhere("Global\\os-a"));
    // Waiting for another lock lets go of what is only kept: two holders never wait for each other.
    EXPECT_EQ(sys_mutex_lock(b.get(), -1), 1);
    EXPECT_TRUE(free_elsewhere("Global\\os-a"));
    EXPECT_EQ(sys_mutex_unlock(b.get()), 0);
    EXPECT_FALSE(free_elsewhere("Global\\os-b"));
    // A release a caller hands over is kept too; another thread has no scope.
    bool ran = false, deferred = true;
    EXPECT_TRUE(sys_defer_release(&ran, [&ran] { ran = true; }));
    std::thread([&] { deferred = sys_defer_release(&deferred, [] {}); }).join();
    EXPECT_FALSE(deferred);
    EXPECT_FALSE(ran);
    sys_forget_release(&ran);
    // An outer lock let go of after b (as the smart-key API's mutex after a device's lock) is released
    // after it: nobody takes the outer one while b is still held.
    EXPECT_TRUE(
        sys_defer_release(&outer_saw_b_free, [&] { outer_saw_b_free = free_elsewhere("Global\\os-b"); }));
  }
  EXPECT_TRUE(outer_saw_b_free);
  EXPECT_TRUE(free_elsewhere("Global\\os-b"));  // kept to the scope's end
  // Outside a scope a release is at once.
  EXPECT_EQ(sys_mutex_lock(a.get(), -1), 1);
  EXPECT_EQ(sys_mutex_unlock(a.get()), 0);
  EXPECT_TRUE(free_elsewhere("Global\\os-a"));
  sys_mutex_free(a);
  sys_mutex_free(b);
}

// The smart-key API's mutex let go of by a first call of the scope, a device's lock by a later one: the
// device's lock still goes first, so the thread that takes the outer mutex next may free the device.
TEST_F(OsTest, AReleaseHandedOverBeforeALockIsTakenStillGoesAfterIt) {
  sys_mutex_ptr d = sys_mutex_new();
  ASSERT_EQ(sys_mutex_create(d.get(), "Global\\os-d"), 0);
  bool outer_saw_d_free = false, inner_ran = false, inner_first = false;
  {
    sys_mutex_deferred_release scope;
    EXPECT_TRUE(sys_defer_release(&outer_saw_d_free, [&] {
      outer_saw_d_free = free_elsewhere("Global\\os-d");
      inner_first = inner_ran;
    }));
    EXPECT_TRUE(sys_defer_release(&inner_ran, [&] { inner_ran = true; }));
    EXPECT_EQ(sys_mutex_lock(d.get(), -1), 1);
    EXPECT_EQ(sys_mutex_unlock(d.get()), 0);
  }
  EXPECT_TRUE(outer_saw_d_free);
  EXPECT_TRUE(inner_first) << "releases handed over go last handed first";
  sys_mutex_free(d);
}

unsigned long waitForStop(void* parameter) {
  auto* self = static_cast<std::atomic<sys_thread*>*>(parameter);
  while (!sys_thread_wait_stop(self->load(), 1000)) {
  }
  return 42;
}

TEST_F(OsTest, ThreadStopWaitsForTheRoutine) {
  std::atomic<sys_thread*> self{nullptr};
  sys_thread_ptr t = sys_thread_create(waitForStop, &self);
  ASSERT_NE(t, nullptr);
  self = t.get();
  EXPECT_EQ(t->running, 1);
  EXPECT_EQ(sys_thread_stop(t.get()), 42u);
  EXPECT_EQ(t->running, 0);
  sys_thread_free(t);
  EXPECT_EQ(t, nullptr);
}

}  // namespace
