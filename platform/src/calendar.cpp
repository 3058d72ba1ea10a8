/*
 * Converts a moment to broken-down time with the reentrant C calls, each under a ForkGuard.
 */
#include "plat/calendar.h"

#include "plat/forkguard.h"

namespace plat {

bool localTime(std::time_t moment, std::tm& out) {
  ForkGuard guard;
  return localtime_r(&moment, &out) != nullptr;
}

bool utcTime(std::time_t moment, std::tm& out) {
  ForkGuard guard;
  return gmtime_r(&moment, &out) != nullptr;
}

}  // namespace plat
