#include "plat/objectlife.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/ipc.h"
#include "plat/namedmutex.h"
#include "plat/notify.h"
#include "plat/settings.h"
#include "scratch.h"
#include "testsupport/gateholder.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every file that a kind of named object keeps while it lives.
struct Kind {
  const char* label;
  std::function<std::vector<std::string>(const std::string& name)> files;
  // Opens a handle (true when open); the handle closes when the returned object goes.
  std::function<std::shared_ptr<void>(const std::string& name)> open;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"shared memory",
       [](const std::string& n) { return std::vector<std::string>{plat::sharedMemoryPath(n)}; },
       [](const std::string& n) -> std::shared_ptr<void> {
         auto m = std::make_shared<plat::SharedMemory>();
         return m->openOrCreate(n, 128) ? m : nullptr;
       }},
      {"lock", [](const std::string& n) { return std::vector<std::string>{plat::lockFilePath(n)}; },
       [](const std::string& n) -> std::shared_ptr<void> {
         auto l = std::make_shared<plat::NamedLock>(n);
         return l->valid() ? l : nullptr;
       }},
      {"mutex", [](const std::string& n) { return std::vector<std::string>{plat::NamedMutex::filePath(n)}; },
       [](const std::string& n) -> std::shared_ptr<void> {
         auto m = std::make_shared<plat::NamedMutex>();
         return m->open(n) ? m : nullptr;
       }},
  };
  return all;
}

class ObjectLife : public ::testing::Test {
 protected:
  void SetUp() override { scratch::uniqueIpcPrefix(); }
  void TearDown() override { plat::removeAbandonedObjects(); }

  // A child process that opens the objects, writes its mark into shared memory and takes the locks,
  // then waits to be killed.
  pid_t startHolder(const std::function<bool()>& open) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      char c = open() ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    if (c != 'y') {
      killHolder(pid);
      return -1;
    }
    return pid;
  }
  static void killHolder(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The object lives while any handle, of this process or another, holds it, and goes with the last.
TEST_F(ObjectLife, TheLastHandleRemovesTheObject) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.label);
    const std::string name = std::string("Global\\Life ") + k.label;
    auto a = k.open(name), b = k.open(name);
    ASSERT_TRUE(a && b);
    for (const auto& f : k.files(name)) EXPECT_TRUE(exists(f)) << f;
    a.reset();
    for (const auto& f : k.files(name)) EXPECT_TRUE(exists(f)) << f;
    b.reset();
    for (const auto& f : k.files(name)) EXPECT_FALSE(exists(f)) << f;

    // Held by another process: this one's close leaves it; the other's end takes it away.
    pid_t other = startHolder([&] {
      static std::shared_ptr<void> kept;
      kept = k.open(name);
      return kept != nullptr;
    });
    ASSERT_GT(other, 0);
    k.open(name).reset();
    for (const auto& f : k.files(name)) EXPECT_TRUE(exists(f)) << f;
    killHolder(other);
    auto again = k.open(name);
    again.reset();
    for (const auto& f : k.files(name)) EXPECT_FALSE(exists(f)) << f;
  }
}

// Holders killed with SIGKILL: the next opener finds the object abandoned and starts it afresh.
TEST_F(ObjectLife, AnObjectWhoseHoldersDiedIsMadeAnew) {
  pid_t holder = startHolder([] {
    static plat::SharedMemory kept, gone;
    static plat::NamedLock lock("Global\\DeadLock");
    static plat::NamedMutex mutex;
    if (!kept.openOrCreate("Global\\DeadMemory", 64) || !gone.openOrCreate("Global\\DeadExisting", 64))
      return false;
    std::memset(kept.data(), 0x5A, 64);
    return lock.tryLock() && mutex.open("Global\\DeadMutex") &&
           mutex.lock(0) == plat::NamedMutex::Wait::Acquired;
  });
  ASSERT_GT(holder, 0);
  killHolder(holder);
  ASSERT_TRUE(exists(plat::sharedMemoryPath("Global\\DeadMemory")));

  plat::SharedMemory memory;
  ASSERT_TRUE(memory.openOrCreate("Global\\DeadMemory", 64));
  EXPECT_TRUE(memory.created());
  EXPECT_EQ(static_cast<const unsigned char*>(memory.data())[0], 0);

  // Opening existing memory only: abandoned memory does not exist, and is cleared away.
  plat::SharedMemory existing;
  EXPECT_FALSE(existing.openExisting("Global\\DeadExisting", 64));
  EXPECT_FALSE(exists(plat::sharedMemoryPath("Global\\DeadExisting")));

  plat::NamedLock lock("Global\\DeadLock");
  EXPECT_TRUE(lock.tryLock());
  plat::NamedMutex mutex;
  ASSERT_TRUE(mutex.open("Global\\DeadMutex"));
  EXPECT_EQ(mutex.lock(0), plat::NamedMutex::Wait::Acquired);
  mutex.close();
  lock.close();
  memory.close();
  EXPECT_EQ(plat::globalObjectNames(), std::vector<std::string>{});
}

// A process that ends through exit() closes what it still holds, leaked handles included.
TEST_F(ObjectLife, AProcessThatExitsLeavesItsObjects) {
  pid_t child = fork();
  if (child == 0) {
    auto* memory = new plat::SharedMemory;  // never destroyed
    auto* lock = new plat::NamedLock("Global\\ExitLock");
    auto* mutex = new plat::NamedMutex;
    bool ok = memory->openOrCreate("Global\\ExitMemory", 64) && lock->tryLock() && mutex->open("ExitMutex") &&
              mutex->lock(0) == plat::NamedMutex::Wait::Acquired;
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(plat::globalObjectNames(), std::vector<std::string>{});
  EXPECT_FALSE(exists(plat::sharedMemoryPath("Global\\ExitMemory")));
}

// A killed holder no longer counts: the survivor's close removes the object.
TEST_F(ObjectLife, ASurvivorOfAKilledHolderIsTheLast) {
  plat::SharedMemory mine;
  ASSERT_TRUE(mine.openOrCreate("Global\\Survivor", 64));
  pid_t holder = startHolder([] {
    static plat::SharedMemory other;
    return other.openExisting("Global\\Survivor", 64);
  });
  ASSERT_GT(holder, 0);
  killHolder(holder);
  mine.close();
  EXPECT_FALSE(exists(plat::sharedMemoryPath("Global\\Survivor")));
}

// A forked child shares the parent's handles; closing them there leaves the parent's objects alone.
TEST_F(ObjectLife, AForkedChildsCloseLeavesTheParentsObjects) {
  plat::SharedMemory memory;
  ASSERT_TRUE(memory.openOrCreate("Global\\Forked", 64));
  plat::NamedLock lock("Global\\ForkedLock");
  pid_t child = fork();
  if (child == 0) {
    memory.close();
    lock.close();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(exists(plat::sharedMemoryPath("Global\\Forked")));
  EXPECT_TRUE(exists(plat::lockFilePath("Global\\ForkedLock")));
  plat::SharedMemory second;
  ASSERT_TRUE(second.openExisting("Global\\Forked", 64));
  EXPECT_FALSE(second.created());
}

// Socket of a process's message receiver (plat/notify.h).
std::string receiverSocket(pid_t pid) {
  std::string stem = plat::lockFilePath("Global\\TovelinWindowMsg_");
  return stem.substr(0, stem.size() - 5) + std::to_string(pid) + ".msg";
}

// The sweep takes what dead processes left (a message socket too) and nothing that a live one holds.
TEST_F(ObjectLife, RemoveAbandonedObjectsTakesOnlyWhatNobodyHolds) {
  plat::SharedMemory live;
  ASSERT_TRUE(live.openOrCreate("Global\\Live", 64));
  pid_t holder = startHolder([] {
    static plat::SharedMemory memory;
    static plat::NamedLock lock("Global\\LeftLock");
    static plat::NamedMutex mutex;
    static plat::MessageReceiver receiver;
    return memory.openOrCreate("Global\\LeftMemory", 64) && lock.valid() && mutex.open("LeftMutex") &&
           receiver.open();
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(plat::removeAbandonedObjects(), std::vector<std::string>{});
  killHolder(holder);
  std::vector<std::string> removed = plat::removeAbandonedObjects();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {plat::sharedMemoryPath("Global\\LeftMemory"),
                                       plat::lockFilePath("Global\\LeftLock"),
                                       plat::NamedMutex::filePath("LeftMutex"), receiverSocket(holder)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(exists(plat::sharedMemoryPath("Global\\LeftMemory")));
  EXPECT_EQ(plat::globalObjectNames(), std::vector<std::string>{"Global\\Live"});
}

// Processes and threads that open and close one name at once: while a handle is open its object is
// the one under the name (never removed under it, never a second one beside it), and a lock or
// mutex of the name excludes every other handle.
TEST(ObjectLifeThreaded, HandlesOpeningAndClosingOneNameAtOnceShareOneObject) {
  scratch::uniqueIpcPrefix();
  for (const char* kind : {"shm", "lock", "mutex"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("Global\\Churn_") + kind, ledgerName = "Global\\ChurnLedger";
    plat::SharedMemory ledger;
    ASSERT_TRUE(ledger.openOrCreate(ledgerName, 64));
    std::vector<pid_t> workers;
    for (int w = 0; w < 3; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        execl(OBJECTLIFE_WORKER, OBJECTLIFE_WORKER, kind, name.c_str(), "1000", "3", ledgerName.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      workers.push_back(pid);
    }
    for (pid_t pid : workers) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(static_cast<std::atomic<uint32_t>*>(ledger.data())[1].load(), 0u) << "violations";
    ledger.close();
    EXPECT_EQ(plat::globalObjectNames(), std::vector<std::string>{});
  }
}

// One bound for a whole call: a process that holds an object's gate (stopped inside an open or a close)
// fails every try of a call that opens it again and again, and all the tries together wait no longer
// than one wait.
TEST_F(ObjectLife, ACallWaitsOnceForAHeldGateHoweverOftenItTries) {
  const std::string name = "Global\\HeldGate";
  const std::string path = plat::sharedMemoryPath(name);
  ASSERT_FALSE(path.empty());
  auto holder = std::make_unique<testsupport::StoppedGateHolder>(path, O_CREAT | O_EXCL);
  EXPECT_TRUE(holder->holds());
  const auto limit = plat::waitLimit();
  plat::setWaitLimit(std::chrono::milliseconds(300));
  int tries = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    plat::WaitBudget budget;
    plat::SharedMemory m;
    while (tries < 20 && !m.openOrCreate(name, 64)) {
      ++tries;
      if (!plat::WaitBudget::pause(std::chrono::milliseconds(100))) break;
    }
    EXPECT_FALSE(m.valid());
    EXPECT_TRUE(plat::WaitBudget::spent());
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  plat::setWaitLimit(limit);
  holder.reset();
  unlink(path.c_str());
  EXPECT_GE(tries, 1);
  // Twenty tries of their own would wait 20 x 300 ms and more.
  EXPECT_LT(waited, std::chrono::milliseconds(3000)) << tries << " tries";
}

}  // namespace
