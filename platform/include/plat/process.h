// Process identity and liveness, read from /proc.
#pragma once

namespace plat {

// Id of the calling process.
int currentProcessId();

// True while pid names a process that still runs. A zombie (ended, not yet reaped) counts as gone,
// so that a lock holder killed by its parent is seen as dead at once.
bool isProcessRunning(int pid);

}  // namespace plat
