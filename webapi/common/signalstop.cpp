#include "webapi/signalstop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "tq_httpd.h"

namespace webapi {
namespace {

constexpr int kMaxWoken = 8;
std::atomic<bool> gAsked{false};
// Sockets whose datagram ends a manager's wait, and the pipe that ends waitForStop: written by the
// handler, so kept in fixed storage.
std::atomic<int> gWake[kMaxWoken];
std::atomic<int> gWoken{0};
int gPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  int saved = errno;
  if (gAsked.exchange(true)) {
    // Asked before and still here: something holds the loop up.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  int n = gWoken.load();
  for (int i = 0; i < n && i < kMaxWoken; ++i) {
    int fd = gWake[i].load();
    if (fd >= 0) (void)!send(fd, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (gPipe[1] >= 0) (void)!write(gPipe[1], "", 1);
  errno = saved;
}

}  // namespace

void stopOnSignals() {
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // An interrupt or hang-up its starter chose to ignore (a background job, nohup) stays ignored.
    struct sigaction was {};
    if (sig != SIGTERM && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  // A stop asked for while the signals were blocked by whoever started the program is taken now.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void wakeOnStop(hs_manager* mgr) {
  if (!mgr || mgr->ctl[0] < 0) return;
  int i = gWoken.load();
  if (i >= kMaxWoken) return;
  gWake[i] = mgr->ctl[0];
  gWoken = i + 1;
  // Asked before this manager was listed: its first wait must not block.
  if (gAsked) (void)!send(mgr->ctl[0], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool stopAsked() { return gAsked; }

void waitForStop() {
  while (!gAsked) {
    pollfd p{gPipe[0], POLLIN, 0};
    if (gPipe[0] < 0) {
      pause();
      continue;
    }
    poll(&p, 1, -1);
  }
}

}  // namespace webapi
