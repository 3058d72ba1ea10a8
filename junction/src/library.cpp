// The junction's general-purpose entry points: the function list, initialising and finalising the
// modules, the library information, the configuration text and slot-event waiting.
#include <cstring>

#include "config.h"
#include "forward.h"

namespace junction {

namespace {
JunctionState* theState = new JunctionState;
}  // namespace

JunctionState& junctionState() { return *theState; }

namespace {

// Depth of this thread inside the entry points that load, initialise or finalise modules. A module that
// calls back into one of them from there (the junction named by its own configuration text, or two
// junctions that name each other) is refused: the call would recurse until the stack runs out.
thread_local int moduleWorkDepth = 0;

class ModuleWork {
 public:
  ModuleWork() : reentered_(moduleWorkDepth++ > 0) {}
  ~ModuleWork() { --moduleWorkDepth; }
  ModuleWork(const ModuleWork&) = delete;
  ModuleWork& operator=(const ModuleWork&) = delete;
  bool reentered() const { return reentered_; }

 private:
  bool reentered_;
};

CK_RV refuseReentry(const char* name) {
  logLine(formatLogText(
      "%s called back by a module while the junction loads or initialises modules: refused\n", name));
  return logReturnValue(CKR_FUNCTION_FAILED);
}

// Queues the configured paths that the module table lacks.
void reloadConfiguration(JunctionState& st) {
  st.addedModulePaths.clear();
  auto config = JunctionConfig::open();
  if (!config) return;
  config->report();
  const std::vector<std::string> paths = config->moduleList();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (st.modules.hasPath(paths[i])) continue;
    st.addedModulePaths.push_back({paths[i], config->allows(paths[i]), config->moduleEntryProblem(i)});
    st.modulesChanged = true;
  }
}

CK_RV initializeModules(JunctionState& st, const std::vector<ModulePosition>& positions,
                        CK_VOID_PTR pInitArgs) {
  bool anySuccess = false;
  for (const ModulePosition& p : positions) {
    // A module that never loaded has no code of its own: its line says why it did not load.
    if (!p.functions) {
      logLine(formatLogText("Initializing module \"%s\" failed: not loaded: %s\n", p.path.c_str(),
                            p.failure.c_str()));
      continue;
    }
    LogBatch::flush();
    const CK_RV rv = invoke(p.functions->C_Initialize, pInitArgs);
    if (rv == CKR_OK) {
      anySuccess = true;
      st.finalizing = false;
      logLine(formatLogText("Initializing module \"%s\" is successful\n", p.path.c_str()));
    } else {
      logLine(formatLogText("Initializing module \"%s\" failed with code : %lx\n", p.path.c_str(), rv));
    }
  }
  if (!anySuccess) return CKR_GENERAL_ERROR;
  st.libraryInitialized = true;
  return CKR_OK;
}

CK_RV addModules(JunctionState& st, CK_VOID_PTR pInitArgs) {
  logLine("Changes detected in modules\n");
  const bool hadPositions = st.modules.count() > 0;
  bool anySuccess = false;
  for (const QueuedModule& q : st.addedModulePaths) {
    ModulePosition p{q.path, nullptr, q.problem};
    if (p.failure.empty() && !q.allowed) p.failure = refuseNotAllowed(q.path);
    if (!p.failure.empty() || !loadModule(q.path, &p.functions, p.failure)) {
      p.functions = nullptr;
      logLine(formatLogText("Adding Module: \"%s\" is failed: not loaded: %s\n", q.path.c_str(),
                            p.failure.c_str()));
    } else {
      LogBatch::flush();
      const CK_RV rv = invoke(p.functions->C_Initialize, pInitArgs);
      if (rv == CKR_OK) {
        anySuccess = true;
        logLine(formatLogText("Adding Module: \"%s\" is successful\n", q.path.c_str()));
      } else {
        logLine(formatLogText("Adding Module: \"%s\" is failed with code : %lx\n", q.path.c_str(), rv));
      }
    }
    st.modules.append(std::move(p));
  }
  st.addedModulePaths.clear();
  st.modulesChanged = false;
  return anySuccess || hadPositions ? CKR_OK : CKR_GENERAL_ERROR;
}

// Sum of the slot counts of the modules up to the one whose range holds the slot ID.
int ownerOfSlot(const std::vector<ModulePosition>& positions, CK_SLOT_ID slotID) {
  CK_ULONG total = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    CK_FUNCTION_LIST_PTR f = positions[i].functions;
    if (!f) continue;
    CK_ULONG count = 0;
    invoke(f->C_GetSlotList, CK_FALSE, nullptr, &count);
    total += count;
    if (slotID < total) return static_cast<int>(i);
  }
  return -1;
}

__attribute__((destructor)) void junctionUnload() {
  JunctionState& st = junctionState();
  st.finalizing = true;
  st.events.wakeAll();
  // With waiter threads the junction stays mapped until the process ends, and they may still use the
  // state; otherwise nothing of the junction runs any more.
  if (junctionPinned()) return;
  delete theState;
  theState = nullptr;
  releaseCallLog();
  releaseConfigurationText();
}

}  // namespace

}  // namespace junction

using namespace junction;

extern "C" {

// Tells a junction loading modules that a module is a copy of the junction.
const char Pkcs11JunctionMarker[] = "Pkcs11-Junction";

int SetConfigurationStatic(const char* text) {
  try {
    return storeConfigurationText(text) ? CKR_OK : CKR_GENERAL_ERROR;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return guarded([&] {
    ModuleWork work;
    if (work.reentered()) return refuseReentry("C_GetFunctionList");
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    if (!junctionState().modules.anyLoaded()) {
      CK_RV rv = junctionStartup();
      if (rv != CKR_OK) return logReturnValue(rv);
    }
    *ppFunctionList = junctionFunctionList();
    return logReturnValue(CKR_OK);
  });
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return guarded([&] {
    LogBatch batch;
    JunctionState& st = junctionState();
    logCallBanner("C_Initialize");
    logLine(formatLogText("[in] %s = %p\n", "pInitArgs", pInitArgs));
    ModuleWork work;
    if (work.reentered()) return refuseReentry("C_Initialize");
    reloadConfiguration(st);
    if (st.libraryInitialized && !st.modulesChanged) return logReturnValue(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    if (!st.modules.anyLoaded()) {
      CK_RV rv = junctionStartup();
      if (rv != CKR_OK) return logReturnValue(rv);
    }
    if (!st.modulesChanged) return logReturnValue(initializeModules(st, st.modules.snapshot(), pInitArgs));
    const bool wasInitialized = st.libraryInitialized;
    const std::vector<ModulePosition> before = st.modules.snapshot();
    CK_RV rv = addModules(st, pInitArgs);
    // A finalised junction that meets a changed configuration initialises the modules it already had too.
    if (rv == CKR_OK && !wasInitialized && !before.empty()) {
      CK_RV init = initializeModules(st, before, pInitArgs);
      if (init != CKR_OK && !st.libraryInitialized) rv = init;
    }
    return logReturnValue(rv);
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return guarded([&] {
    LogBatch batch;
    JunctionState& st = junctionState();
    logCallBanner("C_Finalize");
    ModuleWork work;
    if (work.reentered()) return refuseReentry("C_Finalize");
    const std::vector<ModulePosition> positions = st.modules.snapshot();
    if (!pReserved) {
      st.finalizing = true;
      st.events.wakeAll();
      LogBatch::flush();
      for (const ModulePosition& p : positions)
        if (p.functions) invoke(p.functions->C_Finalize, nullptr);
      st.libraryInitialized = false;
      st.tables.clearModuleSessions(nullptr);
      return logReturnValue(CKR_OK);
    }
    const CK_SLOT_ID slotID = *static_cast<CK_SLOT_ID*>(pReserved);
    const int owner = ownerOfSlot(positions, slotID);
    if (owner < 0) {
      logLine(formatLogText("Cannot Find Any Module for Slot ID %d\n", static_cast<int>(slotID)));
      return logReturnValue(CKR_GENERAL_ERROR);
    }
    const ModulePosition& p = positions[static_cast<size_t>(owner)];
    logLine(formatLogText("Finalizing Module : %s\n", p.path.c_str()));
    LogBatch::flush();
    invoke(p.functions->C_Finalize, nullptr);
    st.modules.removeAt(static_cast<size_t>(owner));
    st.modulesChanged = true;
    st.tables.clearModuleSessions(p.functions);
    return logReturnValue(CKR_OK);
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_GetInfo");
    if (!pInfo) return logReturnValue(CKR_ARGUMENTS_BAD);
    pInfo->cryptokiVersion = {2, 1};
    std::memset(pInfo->manufacturerID, ' ', sizeof pInfo->manufacturerID);
    const char maker[] = "Velmorin Corp.";
    std::memcpy(pInfo->manufacturerID, maker, sizeof maker - 1);
    pInfo->flags = 0;
    std::memcpy(pInfo->libraryDescription, "Velmorin PKCS#11 - Stand Alone - No middleware",
                sizeof pInfo->libraryDescription);
    pInfo->libraryVersion = {3, 104};
    return logReturnValue(CKR_OK);
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  return guarded([&] { return junctionState().events.wait(flags, pSlot); });
}

}  // extern "C"
