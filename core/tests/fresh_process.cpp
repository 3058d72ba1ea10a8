/*
 * Runs a test body in a forked child and turns the child's exit status into a test result in the
 * parent.
 */
#include "fresh_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kmtvxe_test {

void inFreshProcess(const std::function<void()>& body) {
  // Buffered output would otherwise be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 0;
    try {
      body();
      // Failures recorded in the child stay in its memory; only this exit code reaches the parent.
      rc = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      rc = 2;
    }
    // exit, not _exit: the leak checker of sanitized builds runs at exit.
    std::exit(rc);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws)) << "child ended by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the scenario failed in its own process (see its output above)";
}

}  // namespace kmtvxe_test
