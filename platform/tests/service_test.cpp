/*
 * Runs the service dispatcher inside the test process, sends that process real SIGTERMs, and
 * checks which stops, statuses and child exit codes come back. Each test passes a main function to
 * startServiceCtrlDispatcher; the two that wait for a stop register onControl, which sets stopped
 * under mu and wakes them through cv. These globals outlive a single test, so a later test resets
 * stopped and compares controls with an earlier reading. The first test expects a count of exactly
 * 1 and must therefore run before the late-stop test.
 */
#include "plat/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex mu;
std::condition_variable cv;
bool stopped = false;
std::atomic<int> controls{0};
plat::ServiceStatusHandle handle = nullptr;

void onControl(unsigned control) {
  if (control != plat::kServiceControlStop) return;
  ++controls;
  // Setting the flag under mu keeps a waiter from missing the notify between its check of stopped
  // and its sleep.
  std::lock_guard<std::mutex> g(mu);
  stopped = true;
  cv.notify_all();
}

void serviceMain(int, char**) {
  handle = plat::registerServiceCtrlHandler("Test Service", onControl);
  if (!handle) return;
  // One handler is already registered, so a second registration must return null.
  EXPECT_EQ(plat::registerServiceCtrlHandler("Other", onControl), nullptr);
  plat::ServiceStatus st;
  st.state = plat::kServiceRunning;
  st.controlsAccepted = plat::kServiceAcceptStop;
  plat::setServiceStatus(handle, st);
  // The stop request comes from a signal while this thread runs: no thread of the service takes it.
  kill(getpid(), SIGTERM);
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [] { return stopped; });
  st.state = plat::kServiceStopped;
  // The test reads this 3 back through handle after the dispatcher has returned.
  st.checkpoint = 3;
  plat::setServiceStatus(handle, st);
}

}  // namespace

TEST(ServiceHost, RunsMainAndDeliversTheStopToTheHandler) {
  EXPECT_EQ(plat::startServiceCtrlDispatcher("Test Service", serviceMain, true), 0);
  EXPECT_EQ(controls.load(), 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(plat::queryServiceStatus(handle).state, plat::kServiceStopped);
  EXPECT_EQ(plat::queryServiceStatus(handle).checkpoint, 3u);
}

namespace {

int lateControlsBefore = 0;

// The stop comes while the service still reads its settings, before it registers its handler, and the
// handler is only asked once the service runs.
void lateMain(int, char**) {
  kill(getpid(), SIGTERM);
  // Gives the signal time to arrive while no handler is registered yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  plat::ServiceStatusHandle late = plat::registerServiceCtrlHandler("Late Service", onControl);
  if (!late) return;
  plat::ServiceStatus st;
  st.state = plat::kServiceStartPending;
  plat::setServiceStatus(late, st);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The state is still start-pending and accepts no stop, so the early SIGTERM must be held back
  // until the running status below.
  EXPECT_EQ(controls.load(), lateControlsBefore) << "a stop reached a service still starting";
  st.state = plat::kServiceRunning;
  st.controlsAccepted = plat::kServiceAcceptStop;
  plat::setServiceStatus(late, st);
  std::unique_lock<std::mutex> l(mu);
  // The wait is bounded, so a lost stop fails the test instead of hanging it.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [] { return stopped; }));
}

}  // namespace

TEST(ServiceHost, AStopBeforeTheHandlerIsRegisteredReachesIt) {
  {
    std::lock_guard<std::mutex> g(mu);
    // If an earlier test left this true, lateMain's wait would end at once without any stop.
    stopped = false;
  }
  lateControlsBefore = controls;
  EXPECT_EQ(plat::startServiceCtrlDispatcher("Late Service", lateMain, true), 0);
  EXPECT_EQ(controls - lateControlsBefore, 1);
}

TEST(ServiceHost, NotStartedAsServiceFailsWithTheDispatcherCode) {
  EXPECT_EQ(plat::startServiceCtrlDispatcher("Test Service", serviceMain, false),
            plat::kErrorNotStartedAsService);
  EXPECT_EQ(plat::registerServiceCtrlHandler("Test Service", onControl), nullptr);
}

namespace {

std::atomic<int> grandchild{-1};
std::atomic<int> grandchildStatus{-1};

// Starts a program detached, as the watchdog does (its parent leaves at once), and learns how it ended.
void adoptingMain(int, char**) {
  plat::adoptServiceDescendants();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t middle = fork();
  if (middle == 0) {
    // The second fork lets the middle process exit first, which orphans the program. Only the
    // middle process learns its pid, so it sends it through the pipe.
    pid_t child = fork();
    if (child == 0) {
      usleep(100 * 1000);  // ends after its parent, an orphan
      _exit(7);
    }
    (void)!write(fds[1], &child, sizeof child);
    _exit(0);
  }
  pid_t child = -1;
  (void)!read(fds[0], &child, sizeof child);
  close(fds[0]);
  close(fds[1]);
  waitpid(middle, nullptr, 0);
  grandchild = child;
  int status = 0;
  // Polls for about 10 seconds at most; the program ends after 100 ms, so roughly ten rounds are
  // usual.
  for (int i = 0; i < 1000 && !plat::serviceChildExitStatus(child, status); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  grandchildStatus = status;
  EXPECT_FALSE(plat::serviceChildExitStatus(child, status)) << "told once";
}

}  // namespace

TEST(ServiceHost, AdoptedProgramsAreReapedWithTheirExitStatus) {
  EXPECT_EQ(plat::startServiceCtrlDispatcher("Test Service", adoptingMain, true), 0);
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(WIFEXITED(grandchildStatus.load()));
  // If no status was ever reported, the stored 0 would still pass WIFEXITED; only the 7 proves
  // that the real status arrived.
  EXPECT_EQ(WEXITSTATUS(grandchildStatus.load()), 7);
}
