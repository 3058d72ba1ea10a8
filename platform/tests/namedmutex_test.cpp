/*
 * Checks a named mutex that belongs to a thread: nested locking by the owner, exclusion of other
 * threads and processes, release when the holder dies, and the files behind the names. Since the
 * owning thread can lock again through another handle, the tests probe from a second thread or a
 * forked process. Children report by pipe or exit status. Names that look like paths must still
 * give plain files in this user's folder.
 */
#include "plat/namedmutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plat/ipc.h"
#include "scratch.h"

namespace {

using Wait = plat::NamedMutex::Wait;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch::uniqueIpcPrefix(); }
  void TearDown() override { plat::NamedMutex::removePrefixFolder(); }
};

// A missing file reads as an empty string, which the comparisons below would report as a mismatch.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Another thread's attempt within a short wait.
Wait otherThreadTries(const std::string& name) {
  // Failed stands for a mutex that did not open, which keeps it apart from Timeout. The join makes
  // got ready to read, and a mutex acquired is unlocked by the thread that owns it, so the probe
  // leaves it free.
  Wait got = Wait::Failed;
  std::thread([&] {
    plat::NamedMutex m;
    if (m.open(name)) got = m.lock(50);
    if (got == Wait::Acquired) m.unlock();
  }).join();
  return got;
}

TEST_F(NamedMutexTest, RecursiveForItsThreadAndExclusiveForOthers) {
  plat::NamedMutex a, b;
  ASSERT_TRUE(a.open("Global\\dev"));
  ASSERT_TRUE(b.open("Global\\dev"));  // a second handle of the same mutex
  EXPECT_EQ(a.lock(-1), Wait::Acquired);
  EXPECT_EQ(b.lock(0), Wait::Acquired);  // same thread: recursive across handles
  EXPECT_EQ(otherThreadTries("Global\\dev"), Wait::Timeout);
  EXPECT_TRUE(b.unlock());
  // Two holds were taken, one through a and one through b, so one remains after the first unlock.
  EXPECT_EQ(otherThreadTries("Global\\dev"), Wait::Timeout);
  EXPECT_TRUE(a.unlock());
  EXPECT_FALSE(a.unlock());  // not owned any more
  EXPECT_EQ(otherThreadTries("Global\\dev"), Wait::Acquired);
  EXPECT_EQ(otherThreadTries("Global\\other"), Wait::Acquired);

  // Closing a handle gives up what was taken through it.
  EXPECT_EQ(a.lock(-1), Wait::Acquired);
  EXPECT_EQ(a.lock(-1), Wait::Acquired);
  // Both levels taken through a go with one close.
  a.close();
  EXPECT_EQ(otherThreadTries("Global\\dev"), Wait::Acquired);
}

TEST_F(NamedMutexTest, HeldAcrossProcessesAndReleasedWhenTheHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    plat::NamedMutex m;
    bool ok = m.open("Global\\shared") && m.lock(-1) == Wait::Acquired;
    // The answer is sent even on failure, so the parent stops at once and does not wait for a byte
    // that will not come.
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  plat::NamedMutex m;
  ASSERT_TRUE(m.open("Global\\shared"));
  EXPECT_EQ(m.lock(50), Wait::Timeout);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(m.lock(10000), Wait::Acquired);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedMutexTest, ForkedChildDoesNotInheritTheParentsHold) {
  plat::NamedMutex m;
  ASSERT_TRUE(m.open("Global\\inherited"));
  ASSERT_EQ(m.lock(-1), Wait::Acquired);
  pid_t child = fork();
  // The child uses its copy of the parent's handle. Timeout alone gives exit status 0; acquiring
  // the mutex or failing gives 1.
  if (child == 0) _exit(m.lock(50) == Wait::Timeout ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  m.unlock();
}

TEST_F(NamedMutexTest, NamesNeverBecomePaths) {
  const std::string folder = plat::ownObjectFolder(plat::lockFolder());
  for (std::string name : {std::string("Global\\../../etc/passwd"), std::string("Global\\a/b"),
                           std::string("Global\\") + std::string(300, 'n')}) {
    std::string path = plat::NamedMutex::filePath(name);
    EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "/") << name;
    // No slash after the folder's own, so the file lies directly in it.
    EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos) << name;
    // With the slash counted, the file name stays below 254 characters, within the 255 that Linux
    // allows, even for the name with 300.
    EXPECT_LT(path.size(), folder.size() + 255) << name;
    plat::NamedMutex m;
    EXPECT_TRUE(m.open(name)) << name;
  }

  // The file keeps what is in it and is this user's alone.
  plat::NamedMutex m;
  ASSERT_TRUE(m.open("Global\\mode"));
  struct stat st {};
  ASSERT_EQ(stat(plat::NamedMutex::filePath("Global\\mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // mutex opens it.
  std::ofstream(plat::NamedMutex::filePath("Global\\kept")) << "content";
  plat::NamedMutex kept;
  ASSERT_TRUE(kept.open("Global\\kept"));
  EXPECT_EQ(readAll(plat::NamedMutex::filePath("Global\\kept")), "content");

  // A link planted where a lock file goes is not followed.
  char tmpl[] = "/tmp/nmtestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string target = std::string(tmpl) + "/target";
  std::ofstream(target) << "untouched";
  ASSERT_EQ(symlink(target.c_str(), plat::NamedMutex::filePath("Global\\planted").c_str()), 0);
  plat::NamedMutex planted;
  EXPECT_FALSE(planted.open("Global\\planted"));
  unlink(plat::NamedMutex::filePath("Global\\planted").c_str());
  EXPECT_EQ(readAll(target), "untouched");
  unlink(target.c_str());
  rmdir(tmpl);
}

TEST_F(NamedMutexTest, ThreadsTakeTurns) {
  // Counter updates under the mutex from several threads, each with its own handle.
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      plat::NamedMutex m;
      // A thread that gives up leaves the counter below 4 * 200 = 800, so the last check reports
      // it.
      if (!m.open("Global\\turns")) return;
      for (int i = 0; i < 200; ++i) {
        if (m.lock(-1) != Wait::Acquired) return;
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        m.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 800);
}

}  // namespace
