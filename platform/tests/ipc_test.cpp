/*
 * Checks named locks and named shared memory between handles, threads and forked processes, and
 * where their files lie and who may reach them. A test opens objects by name under a prefix of its
 * own, then probes them through a second handle or a child process. The children forked here
 * report through a pipe or their exit status and do not return into the test. A lock belongs to
 * the open file description, so a handle opened after the fork competes with the others, while one
 * inherited through fork shares the parent's hold.
 */
#include "plat/ipc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/namedmutex.h"
#include "plat/settings.h"
#include "scratch.h"
#include "testsupport/process.h"

namespace {

// Gives a test its own name prefix, so objects of other tests or of a run alongside cannot take
// part. SetUp has to come before a name is used, because paths contain the prefix.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = scratch::uniqueIpcPrefix(); }
  void TearDown() override { plat::removeAbandonedObjects(); }
  std::string prefix_;
};

TEST_F(Ipc, LockFilesLiveUnderTheMappedName) {
  std::string path = plat::lockFilePath("Global\\TOVELIN_MUTEX1234");
  EXPECT_NE(path.find(prefix_), std::string::npos);
  EXPECT_NE(path.find("TOVELIN_MUTEX1234"), std::string::npos);
  EXPECT_EQ(path.substr(path.size() - 5), ".lock");
}

TEST_F(Ipc, TwoHandlesOfOneNameExcludeEachOther) {
  plat::NamedLock a("Global\\L1"), b("Global\\L1"), other("Global\\L2");
  ASSERT_TRUE(a.valid() && b.valid() && other.valid());
  EXPECT_TRUE(a.tryLock());
  EXPECT_FALSE(b.tryLock());
  EXPECT_FALSE(b.lockFor(20));
  EXPECT_TRUE(other.tryLock());
  a.unlock();
  EXPECT_TRUE(b.lockFor(1000));
}

TEST_F(Ipc, LockSerialisesThreads) {
  std::string name = "Global\\Counter";
  // A plain int, so the lock alone orders the increments: a lost update would leave the total
  // short of 4 * 200 = 800.
  int counter = 0;
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      plat::NamedLock l(name);
      for (int i = 0; i < 200; ++i) {
        plat::NamedLockGuard g(l);
        // fetch_add returns the value before the addition: 0 for a thread alone inside, 1 or more
        // if another got in as well.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 800);
}

TEST_F(Ipc, LockOfAKilledHolderIsReleased) {
  std::string name = "Global\\Dies";
  // The child writes one byte once it holds the lock, and the read below blocks until then, so the
  // first tryLock cannot run too early.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the lock rests on a file description the parent does not share and
    // ends with the child.
    plat::NamedLock l(name);
    l.lock();
    char c = 1;
    if (write(pipefd[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  plat::NamedLock mine(name);
  EXPECT_FALSE(mine.tryLock());
  kill(child, SIGKILL);
  // Waits until the child is gone, and with it its descriptors, before the lock is asked for
  // again.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mine.lockFor(5000));
  close(pipefd[0]);
  close(pipefd[1]);
}

// A forked child shares the parent's file description, and so its lock: neither the child's unlock nor
// its destructor may give back the parent's lock.
TEST_F(Ipc, AForkedChildLeavesTheParentsLockHeld) {
  const std::string name = "Global\\ForkHeld";
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "unlock");
    auto parents = std::make_unique<plat::NamedLock>(name);
    ASSERT_TRUE(parents->tryLock());
    // Runs in the forked child, where parents is the child's copy: the reset or unlock there
    // leaves the parent's object in place, and the result true counts as success.
    auto childLetsGo = [&] {
      if (destroy) {
        parents.reset();
        return true;
      }
      parents->unlock();
      return !parents->held();
    };
    EXPECT_EQ(testsupport::forkedChildrenFailing(1, childLetsGo, 10), 0);
    // A handle opened afresh has its own file description, so it shows the real state of the lock
    // and not what parents believes.
    plat::NamedLock other(name);
    EXPECT_FALSE(other.tryLock()) << "the child gave back the parent's lock";
    EXPECT_TRUE(parents->held());
    parents->unlock();
    EXPECT_TRUE(other.tryLock());
  }
}

TEST_F(Ipc, GlobalObjectNamesListLocksAndMemoryOfThePrefix) {
  plat::NamedLock l("Global\\ListedLock");
  plat::SharedMemory m;
  ASSERT_TRUE(m.openOrCreate("ListedMemory", 16));
  plat::NamedMutex x;
  ASSERT_TRUE(x.open("Global\\ListedMutex"));
  auto names = plat::globalObjectNames();
  EXPECT_EQ(names,
            (std::vector<std::string>{"Global\\ListedLock", "Global\\ListedMemory", "Global\\ListedMutex"}));
}

// Memory and locks lie in this user's own folder, owner-only; two locks of one name are one lock.
TEST_F(Ipc, ObjectsAreTheUsersOwn) {
  struct stat st {};
  const std::string folder = plat::ownObjectFolder("/dev/shm");
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // With prefix p- and user id 1000 this is /dev/shm/velmorin.p-u1000.
  EXPECT_EQ(folder, "/dev/shm/velmorin." + prefix_ + "u" + std::to_string(geteuid()));

  plat::SharedMemory mine;
  ASSERT_TRUE(mine.openOrCreate("Private", 64, {}));
  EXPECT_EQ(plat::sharedMemoryPath("Private"), folder + plat::objectName("Private") + ".mem");
  ASSERT_EQ(stat(plat::sharedMemoryPath("Private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat(("/dev/shm" + plat::objectName("Private")).c_str(), &st), 0) << "nothing in /dev/shm itself";

  plat::NamedLock privateLock("Global\\PrivateLock");
  plat::NamedLock sameLock("Global\\PrivateLock");
  ASSERT_TRUE(privateLock.valid() && sameLock.valid());
  EXPECT_TRUE(privateLock.tryLock());
  EXPECT_FALSE(sameLock.tryLock());
  ASSERT_EQ(stat(plat::lockFilePath("Global\\PrivateLock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rfind from position 0 can match only at the start, so 0 means that the path begins with the
  // folder.
  EXPECT_EQ(
      plat::lockFilePath("Global\\PrivateLock").rfind(plat::ownObjectFolder(plat::lockFolder()) + "/", 0),
      0u);
}

// A folder its creator left unready (it died deciding) is taken over; one taken away under a live
// process is made again when the process next needs it.
TEST_F(Ipc, TheUsersFolderOutlivesADeadCreatorAndARemoval) {
  const std::string first = "/dev/shm/velmorin." + prefix_ + "u" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  EXPECT_EQ(plat::ownObjectFolder("/dev/shm"), first);
  plat::NamedLock before("Global\\Before");
  ASSERT_TRUE(before.valid());
  before.close();
  std::filesystem::remove_all(first);
  plat::NamedLock after("Global\\After");
  EXPECT_TRUE(after.valid());
  EXPECT_TRUE(std::filesystem::exists(first + "/.ready"));
}

// Names map to objects one to one: characters a file name cannot hold do not merge names.
TEST_F(Ipc, NamesMapToObjectsOneToOne) {
  // Turning / into _ would merge the first name with the third, and writing it as %2F without also
  // escaping % would merge it with the fourth.
  const std::vector<std::string> names = {"Global\\a/b", "Global\\a\\b", "Global\\a_b", "Global\\a%2Fb",
                                          "Global\\a\nb"};
  std::vector<std::unique_ptr<plat::NamedLock>> locks;
  std::vector<std::unique_ptr<plat::SharedMemory>> blocks;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    locks.push_back(std::make_unique<plat::NamedLock>(n));
    EXPECT_TRUE(locks.back()->tryLock()) << "another name's lock";
    blocks.push_back(std::make_unique<plat::SharedMemory>());
    ASSERT_TRUE(blocks.back()->openOrCreate(n, 16));
    EXPECT_TRUE(blocks.back()->created()) << "another name's memory";
  }
}

// A name and a kind give one file, and no other name of another kind gives it: a lock "A" and memory
// "A.lock" (or a mutex "B" and memory "B.mutex") are two objects.
TEST_F(Ipc, NamesAcrossKindsNeverMeet) {
  const std::vector<std::string> names = {"Global\\A",          "Global\\A.lock",    "Global\\A.mutex",
                                          "Global\\A.mem",      "Global\\A.login",   "Global\\A.msg",
                                          "Global\\A.lock.mem", "Global\\A.mem.lock"};
  std::set<std::string> files;
  // Eight names in four kinds give 32 paths. insert reports false in second for a path already in
  // the set.
  for (const auto& n : names)
    for (const std::string& f : {plat::lockFilePath(n), plat::NamedMutex::filePath(n),
                                 plat::sharedMemoryPath(n), plat::holderFilePath(n, ".login")})
      EXPECT_TRUE(files.insert(f).second) << f << " serves two objects";
  // All of them at once, each the first of its name and kind.
  std::vector<std::unique_ptr<plat::NamedLock>> locks;
  std::vector<std::unique_ptr<plat::NamedMutex>> mutexes;
  std::vector<std::unique_ptr<plat::SharedMemory>> blocks;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    locks.push_back(std::make_unique<plat::NamedLock>(n));
    EXPECT_TRUE(locks.back()->tryLock()) << "another object's lock";
    mutexes.push_back(std::make_unique<plat::NamedMutex>());
    ASSERT_TRUE(mutexes.back()->open(n));
    EXPECT_EQ(mutexes.back()->lock(0), plat::NamedMutex::Wait::Acquired) << "another object's mutex";
    blocks.push_back(std::make_unique<plat::SharedMemory>());
    ASSERT_TRUE(blocks.back()->openOrCreate(n, 16));
    EXPECT_TRUE(blocks.back()->created()) << "another object's file";
  }
  for (auto& m : mutexes) m->unlock();
}

// Making memory for readers keeps no descriptor open: the mapping alone holds it.
TEST_F(Ipc, MemoryForReadersKeepsNoDescriptor) {
  // Walking the folder opens a descriptor of its own, which both counts include, so the comparison
  // is not disturbed.
  auto descriptors = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  };
  const size_t before = descriptors();
  // The name stays the same, so making the block must also succeed after an earlier round used it.
  // One descriptor lost per round would raise the count by 100.
  for (int i = 0; i < 100; ++i) {
    plat::SharedMemory m;
    ASSERT_TRUE(m.createForReaders("Global\\ForReaders", 100));
  }
  EXPECT_EQ(descriptors(), before);
  plat::SharedMemory::remove("Global\\ForReaders");
}

TEST_F(Ipc, SharedMemoryIsZeroedSharedAndInitialisedOnce) {
  std::string name = "Global\\Block";
  int inits = 0;
  // Fills the first 4 bytes and leaves the rest, so the checks can tell initialised bytes from
  // zeroed ones; the count shows how often it ran.
  auto init = [&](void* p) {
    ++inits;
    std::memset(p, 0xFF, 4);
  };
  plat::SharedMemory a, b;
  ASSERT_TRUE(a.openOrCreate(name, 4096, init));
  EXPECT_TRUE(a.created());
  const auto* bytes = static_cast<const unsigned char*>(a.data());
  EXPECT_EQ(bytes[3], 0xFF);
  for (size_t i = 4; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  ASSERT_TRUE(b.openOrCreate(name, 4096, init));
  EXPECT_FALSE(b.created());
  EXPECT_EQ(inits, 1);
  static_cast<unsigned char*>(b.data())[100] = 42;
  EXPECT_EQ(bytes[100], 42);

  // Another process sees the same bytes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::SharedMemory c;
    if (!c.openExisting(name, 4096)) _exit(1);
    _exit(static_cast<unsigned char*>(c.data())[100] == 42 ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Ipc, OpenExistingFailsForMissingOrSmallerBlocks) {
  plat::SharedMemory m;
  EXPECT_FALSE(m.openExisting("Global\\Missing", 16));
  plat::SharedMemory small;
  ASSERT_TRUE(small.openOrCreate("Global\\Small", 16));
  // A 16-byte block must be refused here, or the caller would count on 4096 bytes that are not
  // there.
  EXPECT_FALSE(m.openExisting("Global\\Small", 4096));
  EXPECT_FALSE(m.openOrCreate("Global\\Zero", 0));
}

}  // namespace
