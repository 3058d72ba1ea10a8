/*
 * Checks messages broadcast to the receivers of several processes, the clearing away of receivers
 * whose process died, and the log records of tray icon calls. broadcastMessage returns how many
 * receivers it reached, so the tests compare exact counts. Forked children open receivers of their
 * own and leave by _exit, which runs no destructors and so leaves their sockets behind.
 */
#include "plat/notify.h"
#include "plat/objectlife.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "plat/eventlog.h"
#include "plat/ipc.h"

namespace {

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notifyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Receivers under a shared prefix would change the counts, so the process id goes in; the dash
    // ends it, which keeps 12 from being the start of 123.
    setenv("VELMORIN_IPC_PREFIX", (VELMORIN_TEST_IPC_PREFIX "ntf" + std::to_string(getpid()) + "-").c_str(),
           1);
    setenv("VELMORIN_EVENTLOG_FILE", (dir_ + "/events.log").c_str(), 1);
  }
  void TearDown() override {
    plat::removeAbandonedObjects();  // the sockets of receivers that were killed
    unsetenv("VELMORIN_EVENTLOG_FILE");
    unsetenv("VELMORIN_IPC_PREFIX");
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string dir_;
};

// A broadcast reaches every process's receiver, the sender's own included, field by field.
TEST_F(Notify, BroadcastReachesEveryProcess) {
  plat::MessageReceiver self;
  ASSERT_TRUE(self.open());
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    plat::MessageReceiver r;
    bool ok = r.open();
    char c = ok ? 'r' : 'x';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    auto m = r.next(5000);
    // The bytes of lParam all differ, so a value cut to 32 bits or put in another order would
    // show.
    _exit(m && m->message == 918 && m->wParam == 3 && m->lParam == 0x1122334455667788ull ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  // This process's receiver and the child's make 2. The child has reported that it is open, so it
  // cannot be missed.
  EXPECT_EQ(plat::broadcastMessage(918, 3, 0x1122334455667788ull), 2);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto m = self.next(2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, 918u);
  EXPECT_FALSE(self.next(0)) << "one datagram per broadcast";
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A receiver whose process died without closing is skipped and cleared away.
TEST_F(Notify, DeadReceiverIsDropped) {
  pid_t child = fork();
  if (child == 0) {
    plat::MessageReceiver r;
    if (!r.open()) _exit(1);
    _exit(0);  // no close(): the socket file stays
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(plat::broadcastMessage(917, 40, 1), 0);
  plat::MessageReceiver self;
  ASSERT_TRUE(self.open());
  EXPECT_EQ(plat::broadcastMessage(917, 40, 1), 1);
  self.close();
  EXPECT_EQ(plat::broadcastMessage(917, 40, 1), 0);
}

// The next receiver that opens clears away the sockets of processes that died without closing.
TEST_F(Notify, StaleReceiversAreRemovedByTheNextOpen) {
  pid_t child = fork();
  if (child == 0) {
    plat::MessageReceiver r;
    _exit(r.open() ? 0 : 1);  // no close(): the socket file stays
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The receiver's file goes by the same rule as a lock's, so the path is built from that and its
  // five-character ending .lock replaced.
  std::string path = plat::lockFilePath("Global\\TovelinWindowMsg_" + std::to_string(child));
  path.replace(path.size() - 5, 5, ".msg");
  // Without this, the final check would also pass if the file had not existed at all.
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  plat::MessageReceiver self;
  ASSERT_TRUE(self.open());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(Notify, IconOperationsAreLogged) {
  ASSERT_TRUE(plat::trayIcon(plat::kTrayAdd, "tip"));
  ASSERT_TRUE(plat::trayIcon(plat::kTrayModify, "Key pair generated successfully."));
  std::ifstream in(dir_ + "/events.log");
  std::string line;
  std::vector<plat::EventRecord> records;
  while (std::getline(in, line)) {
    plat::EventRecord r;
    ASSERT_TRUE(plat::parseEventLine(line, r));
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].source, plat::kTraySource);
  EXPECT_EQ(records[1].eventId, plat::kTrayModify);
  // Going through c_str() ends the text at its first zero byte, so what may follow it in data is
  // not compared.
  EXPECT_EQ(std::string(records[1].data.c_str()), "Key pair generated successfully.");
}

}  // namespace
