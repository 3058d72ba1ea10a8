// Work that holds a lock which fork does not release (the C library's time-zone and syslog locks, a
// logging library's, a log file's own mutex): a child forked while another thread was inside such work
// would wait for that lock for ever at its first log line. Such work runs under a ForkGuard: fork waits
// until no thread is inside one, and the child starts with none held. Guards nest within a thread.
#pragma once

namespace plat {

class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

}  // namespace plat
