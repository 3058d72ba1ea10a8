// Single-instance guard: a lock file named through the platform's name function, held for life.
#pragma once
#include <string>

#include "plat/ipc.h"

namespace webapi {

class InstanceGuard {
 public:
  // 0 for the first instance, 2014 when another holds the name, 2025 when the lock cannot be made.
  // The outcome is written to the event log as the programs do.
  int acquire(const std::string& instanceName);

 private:
  plat::NamedLock lock_;
};

}  // namespace webapi
