// The module's cross-process locks: no kill of a waiter or of a holder can leave a free lock with a
// process asleep on it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "plat/ipc.h"
#include "plat/objectlife.h"
#include "testsupport/util.h"

namespace {

using plat::NamedLock;

class TokenLocks : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::uniqueIpcPrefix(); }
  void TearDown() override { plat::removeAbandonedObjects(); }

  // A child that says so on a pipe, takes the lock (waiting), gives it back and ends with 0.
  pid_t waiter(const std::string& name, int cpu = -1) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      if (cpu >= 0) {
        // Beside the test on one CPU, and behind it: once woken it runs only when the test lets it.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        setpriority(PRIO_PROCESS, 0, 19);
      }
      NamedLock m;
      if (!m.open(name)) _exit(2);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (!m.lock()) _exit(4);
      m.unlock();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    asleep(child);
    return child;
  }

  // Waits until the process sleeps (in the lock, once it said it was about to take it).
  static void asleep(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "process " << pid << " never went to sleep";
  }

  // True when the child ends with 0 within the bound (a guard against a hang, not a time check).
  static bool endsWithin(pid_t child, int seconds) {
    for (int i = 0; i < seconds * 200; ++i) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }
};

// A waiter woken by the holder's release, beaten to the lock by a newcomer and killed before it ran:
// the newcomer's release must still reach the waiter behind it.
TEST_F(TokenLocks, AWokenWaiterKilledLosesNoWakeUp) {
  const std::string name = "TOVELIN_NAMED_MUTEX0123456789ABCDEF";
  NamedLock m;
  ASSERT_TRUE(m.open(name));
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(m.lock());
    const pid_t first = waiter(name, cpu);
    const pid_t second = waiter(name);
    m.unlock();  // wakes the first waiter, which cannot run before this thread sleeps
    ASSERT_TRUE(m.lock());
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    m.unlock();
    EXPECT_TRUE(endsWithin(second, 5)) << "the second waiter sleeps on a free lock";
  }
  sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace
