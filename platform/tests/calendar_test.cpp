/*
 * Compares the UTC and local conversions with those of the C library, then repeats them in
 * children forked while four threads are converting.
 */
#include "plat/calendar.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Calendar, ConvertsAsTheCLibraryDoes) {
  const std::time_t moment = 1797555368;
  std::tm ours{}, theirs{};
  ASSERT_TRUE(plat::utcTime(moment, ours));
  ASSERT_NE(gmtime_r(&moment, &theirs), nullptr);
  // mktime reads both structures as local time, so equal fields give a difference of 0 in whatever
  // zone the test runs.
  EXPECT_EQ(std::mktime(&ours) - std::mktime(&theirs), 0);
  EXPECT_EQ(ours.tm_year, 126);  // 2026
  ASSERT_TRUE(plat::localTime(moment, ours));
  ASSERT_NE(localtime_r(&moment, &theirs), nullptr);
  EXPECT_EQ(ours.tm_hour, theirs.tm_hour);
  EXPECT_EQ(ours.tm_mday, theirs.tm_mday);
}

// Children forked while other threads convert can convert too: none inherits the conversion lock held.
TEST(Calendar, ChildrenForkedDuringConversionsConvert) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      std::tm t{};
      while (!stop) {
        plat::localTime(std::time(nullptr), t);
        plat::utcTime(std::time(nullptr), t);
      }
    });
  int failed = 0;
  // Stops at the first failure, so a hanging child costs one alarm period and not 300.
  for (int i = 0; i < 300 && failed == 0; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a child that waits for ever ends here
      std::tm t{};
      // _exit leaves without running the exit handlers inherited from the test process.
      _exit(plat::localTime(std::time(nullptr), t) && plat::utcTime(std::time(nullptr), t) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by the alarm has not exited normally, so it counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
