#include "plat/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
  std::lock_guard<std::mutex> g(mu);
  stopped = true;
  cv.notify_all();
}

void serviceMain(int, char**) {
  handle = plat::registerServiceCtrlHandler("Test Service", onControl);
  if (!handle) return;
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

TEST(ServiceHost, NotStartedAsServiceFailsWithTheDispatcherCode) {
  EXPECT_EQ(plat::startServiceCtrlDispatcher("Test Service", serviceMain, false),
            plat::kErrorNotStartedAsService);
  EXPECT_EQ(plat::registerServiceCtrlHandler("Test Service", onControl), nullptr);
}
