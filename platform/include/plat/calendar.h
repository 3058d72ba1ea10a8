// The calendar time of a moment, for logs. The C library converts under a lock of its own that fork does
// not release: these convert under a ForkGuard, so that no child is forked while a thread is inside one.
#pragma once

#include <ctime>

namespace plat {

// Local time; false when it cannot be converted.
bool localTime(std::time_t moment, std::tm& out);

// Coordinated universal time; false when it cannot be converted.
bool utcTime(std::time_t moment, std::tm& out);

}  // namespace plat
