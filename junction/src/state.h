// The junction's process-wide state. It is never destroyed: waiting threads may still run while the
// process exits.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "events.h"
#include "modules.h"
#include "tables.h"

namespace junction {

// A path that the configuration names and the module table lacks, with whether the file allows it and
// why its entry names no module, when it names none.
struct QueuedModule {
  std::string path;
  bool allowed;
  std::string problem;
};

struct JunctionState {
  std::atomic<bool> libraryInitialized{false};
  std::atomic<bool> modulesChanged{false};
  // Set by C_Finalize with NULL and on unload; cleared when a module initialises.
  std::atomic<bool> finalizing{false};
  std::vector<QueuedModule> addedModulePaths;  // C_Initialize only
  ModuleTable modules;
  VirtualTables tables;
  SlotEvents events;
};

JunctionState& junctionState();

}  // namespace junction
