/*
 * Checks which process ids count as running: the test's own does, 0 and -1 do not, and a killed
 * child stops counting even before it is reaped.
 */
#include "plat/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Process, OwnIdRunsAndBadIdsDoNot) {
  EXPECT_EQ(plat::currentProcessId(), static_cast<int>(getpid()));
  EXPECT_TRUE(plat::isProcessRunning(plat::currentProcessId()));
  // To kill(), 0 and -1 mean groups of processes, so a plain signal probe would wrongly succeed
  // for them.
  EXPECT_FALSE(plat::isProcessRunning(0));
  EXPECT_FALSE(plat::isProcessRunning(-1));
}

TEST(Process, KilledChildIsGoneBeforeAndAfterReaping) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(plat::isProcessRunning(child));
  kill(child, SIGKILL);
  // Unreaped, the child is a zombie: it must already count as gone.
  for (int i = 0; i < 2000 && plat::isProcessRunning(child); ++i) usleep(1000);
  EXPECT_FALSE(plat::isProcessRunning(child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(plat::isProcessRunning(child));
}
