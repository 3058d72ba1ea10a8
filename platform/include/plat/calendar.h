// The calendar time of a moment, for logs. The C library converts under a lock of its own; a child
// forked while another thread held it would wait for it for ever at its first conversion. These take a
// lock of ours around the conversion and hold it across fork, so that no thread is inside one then.
#pragma once

#include <ctime>

namespace plat {

// Local time; false when it cannot be converted.
bool localTime(std::time_t moment, std::tm& out);

// Coordinated universal time; false when it cannot be converted.
bool utcTime(std::time_t moment, std::tm& out);

}  // namespace plat
