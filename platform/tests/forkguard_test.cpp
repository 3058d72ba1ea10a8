/*
 * Tests the calendar conversions against the C library and checks that guarded work is usable in a
 * child forked at any moment. A fork copies just the calling thread, so a lock held by another
 * thread would stay locked in the child forever. The stress test therefore forks repeatedly while
 * other threads run the same work, and counts the children that fail.
 */
#include "plat/forkguard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plat/calendar.h"
#include "plat/eventlog.h"
#include "plat/objectlife.h"
#include "testsupport/process.h"
#include "testsupport/util.h"

namespace {

TEST(Calendar, ConvertsAsTheCLibraryDoes) {
  const std::time_t moment = 1797555368;
  std::tm ours{}, theirs{};
  ASSERT_TRUE(plat::utcTime(moment, ours));
  ASSERT_NE(gmtime_r(&moment, &theirs), nullptr);
  // Both values pass through the same mktime, so any local time offset cancels out and a
  // difference means differing fields.
  EXPECT_EQ(std::mktime(&ours) - std::mktime(&theirs), 0);
  EXPECT_EQ(ours.tm_year, 126);  // 2026
  ASSERT_TRUE(plat::localTime(moment, ours));
  ASSERT_NE(localtime_r(&moment, &theirs), nullptr);
  EXPECT_EQ(ours.tm_hour, theirs.tm_hour);
  EXPECT_EQ(ours.tm_mday, theirs.tm_mday);
}

TEST(ForkGuard, NestsWithinAThread) {
  plat::ForkGuard outer;
  // A second guard in the same thread must not wait for the first, and the guarded conversion
  // below must work under both.
  plat::ForkGuard inner;
  std::tm t{};
  EXPECT_TRUE(plat::localTime(std::time(nullptr), t));
}

// Children forked while other threads do the work can do it too: none inherits a lock of it held. The
// time conversions and event reports hung one child in a few hundred before they ran under the guard.
TEST(ForkGuard, ChildrenForkedDuringGuardedWorkDoItToo) {
  char folder[] = "/tmp/forkguardXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string events = std::string(folder) + "/events.log";
  setenv("VELMORIN_EVENTLOG_FILE", events.c_str(), 1);
  const char* const prefix = getenv("VELMORIN_IPC_PREFIX");
  const bool hadPrefix = prefix != nullptr;
  // Copied into a string because changing the environment may invalidate the pointer getenv
  // returned.
  const std::string savedPrefix = hadPrefix ? prefix : "";
  testsupport::uniqueIpcPrefix();  // its folder goes when this process exits
  const struct {
    const char* what;
    std::function<bool()> work;
  } kinds[] = {
      {"time conversions",
       [] {
         std::tm t{};
         return plat::localTime(std::time(nullptr), t) && plat::utcTime(std::time(nullptr), t);
       }},
      {"event reports",
       [] { return plat::reportEvent("fork test", plat::kEventInformation, 0, 1, "text", 4); }},
      {"object folder lookups", [] { return !plat::ownObjectFolder("/dev/shm").empty(); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Four threads keep the locks busy, so that many of the 200 forks below are likely to land
    // while one is held.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        while (!stop) kind.work();
      });
    const int failed = testsupport::forkedChildrenFailing(200, kind.work, 10);
    // Set before the joins, because the threads loop until they see it.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
  }
  unsetenv("VELMORIN_EVENTLOG_FILE");
  if (hadPrefix)
    setenv("VELMORIN_IPC_PREFIX", savedPrefix.c_str(), 1);
  else
    unsetenv("VELMORIN_IPC_PREFIX");
  unlink(events.c_str());
  rmdir(folder);
}

}  // namespace
