#include "plat/forkguard.h"

#include <pthread.h>

#include <mutex>

namespace plat {

namespace {

// Constant-initialised, and the fork handlers are registered when the program or library is loaded: a
// lock made, or handlers registered, at first use could be half made in a child forked meanwhile.
std::mutex forkLock;
thread_local int depth = 0;

[[maybe_unused]] const int forkHandlers =
    pthread_atfork([] { forkLock.lock(); }, [] { forkLock.unlock(); }, [] { forkLock.unlock(); });

}  // namespace

ForkGuard::ForkGuard() {
  if (depth++ == 0) forkLock.lock();
}

ForkGuard::~ForkGuard() {
  if (--depth == 0) forkLock.unlock();
}

}  // namespace plat
