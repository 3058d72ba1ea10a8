#include "plat/forkguard.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace plat {

namespace {

// Constant-initialised, and the fork handlers are registered when the program or library is loaded: a
// lock made, or handlers registered, at first use could be half made in a child forked meanwhile.
std::mutex forkLock;
// The thread inside the guard and how deep; no thread_local, which the leak checker of sanitized builds
// trips over in forked children.
std::atomic<pthread_t> owner{};
int depth = 0;  // the owner's alone

[[maybe_unused]] const int forkHandlers =
    pthread_atfork([] { forkLock.lock(); }, [] { forkLock.unlock(); }, [] { forkLock.unlock(); });

}  // namespace

ForkGuard::ForkGuard() {
  const pthread_t self = pthread_self();
  if (owner.load() != self) {
    forkLock.lock();
    owner = self;
  }
  ++depth;
}

ForkGuard::~ForkGuard() {
  if (--depth > 0) return;
  owner = pthread_t{};
  forkLock.unlock();
}

}  // namespace plat
