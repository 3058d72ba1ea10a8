#include "plat/calendar.h"

#include <pthread.h>

#include <mutex>

namespace plat {

namespace {

// Constant-initialised, and its fork handlers are registered when the program or library is loaded: a
// lock first made (or handlers first registered) on first use could be half made in a forked child.
std::mutex conversionLock;

[[maybe_unused]] const int forkHandlers = pthread_atfork(
    [] { conversionLock.lock(); }, [] { conversionLock.unlock(); }, [] { conversionLock.unlock(); });

}  // namespace

bool localTime(std::time_t moment, std::tm& out) {
  std::lock_guard<std::mutex> g(conversionLock);
  return localtime_r(&moment, &out) != nullptr;
}

bool utcTime(std::time_t moment, std::tm& out) {
  std::lock_guard<std::mutex> g(conversionLock);
  return gmtime_r(&moment, &out) != nullptr;
}

}  // namespace plat
