// The login lock across processes: a holder that dies at any step of taking or giving back the lock
// leaves it free for the next process, while a live holder keeps it; the threads of one process that
// share its kept objects take their turns.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/util.h"
#include "login_lock.h"

namespace {

using tovelin::TokenLoginLock;
using tovelin::TokenLoginObjects;

const std::string kTag = "0123456789ABCDEF";

class LoginLock : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = VELMORIN_TEST_IPC_PREFIX "tll" + std::to_string(getpid()) + "-";
    setenv("VELMORIN_IPC_PREFIX", prefix_.c_str(), 1);
  }
  void TearDown() override { testsupport::removeNamedObjects(prefix_); }

  // A child that runs `steps` on the lock and then stops itself; returns its pid once it stopped.
  template <class Steps>
  pid_t stoppedHolder(Steps steps) {
    pid_t child = fork();
    if (child == 0) {
      TokenLoginObjects objects(kTag);
      TokenLoginLock lock(objects);
      steps(lock);
      raise(SIGSTOP);
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    return child;
  }

  // A child that takes and gives back the lock; returns its pid.
  pid_t taker() {
    pid_t child = fork();
    if (child == 0) {
      TokenLoginObjects objects(kTag);
      TokenLoginLock lock(objects);
      lock.lock();
      lock.unlock();
      _exit(0);
    }
    return child;
  }

  // True when the child ends within the bound (a guard against a hang, not a time check).
  bool endsWithin(pid_t child, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }

  std::string prefix_;
};

TEST_F(LoginLock, AHolderKilledAtAnyStepLeavesTheLockFree) {
  // Held open here, as the bindings of other live processes hold them: the dead holder's marks stay
  // for the next taker to find.
  TokenLoginObjects kept(kTag);
  struct Point {
    const char* name;
    void (*steps)(TokenLoginLock&);
  };
  const Point points[] = {
      {"lock taken, owner not yet recorded",
       [](TokenLoginLock& l) {
         l.takeThreads();
         l.takeMutex();
       }},
      {"checking the PIN", [](TokenLoginLock& l) { l.lock(); }},
      {"giving back: owner cleared, lock not yet given back",
       [](TokenLoginLock& l) {
         l.lock();
         l.clearOwner();
       }},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    pid_t holder = stoppedHolder(p.steps);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(endsWithin(taker(), 20));
  }
}

TEST_F(LoginLock, ALiveHolderKeepsTheLockUntilItDies) {
  pid_t holder = stoppedHolder([](TokenLoginLock& l) { l.lock(); });
  pid_t waiter = taker();
  // A while later the stopped holder still has the lock.
  usleep(300000);
  EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(endsWithin(waiter, 20));
}

TEST_F(LoginLock, ThreadsSharingTheKeptObjectsTakeTurns) {
  TokenLoginObjects objects(kTag);
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TokenLoginLock lock(objects);
        lock.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
