// The concurrency part against the fake: the sound module passes, and sessions that one thread sees
// of another, or operations that leak between sessions, fail it.
#include "selftest.h"

namespace p11selftest {
namespace {

TEST_F(FakeModule, SoundModulePassesTheConcurrencyPart) {
  auto r = suite(quick({"--only", "concurrency"}));
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "ok   concurrency-threads") && has(r.out, "ok   concurrency-processes")) << r.out;
  EXPECT_TRUE(has(r.out, "signatures checked") && !has(r.out, " 0 signatures checked")) << r.out;
}

TEST_F(FakeModule, SessionsLeakingBetweenThreadsFailTheConcurrencyPart) {
  const struct {
    const char* fault;
    const char* detail;
  } cases[] = {
      {"reused-handles", "was handed to two threads at once"},
      {"shared-find-state",
       "C_FindObjectsInit returned CKR_OPERATION_ACTIVE, which no other thread's work explains"},
  };
  for (const auto& c : cases) {
    faults({c.fault});
    // Enough threads that sessions and searches of several threads are always open at once.
    auto r = suite({"--only", "concurrency", "--threads", "8", "--processes", "0", "--rounds", "40"});
    EXPECT_EQ(r.exitCode, 1) << c.fault << r.describe();
    EXPECT_TRUE(has(r.out, "FAIL concurrency-threads") && has(r.out, c.detail)) << c.fault << r.out;
  }
}

}  // namespace
}  // namespace p11selftest
