// The parts of the suite and what they share: the run's options and the context of one run.
#pragma once
#include <string>

#include "expected.h"
#include "module.h"
#include "report.h"

namespace p11suite {

struct Options {
  std::string modulePath, expectedPath;
  TokenRef token;
  std::string pin, soPin;  // soPin empty: the security officer's rules are skipped
  bool conformance = true, concurrency = true;
  std::string coreLibrary;  // set: bind the module through this core library too
  int threads = 6, processes = 3, rounds = 30;
  // The token may be removed and re-attached while the concurrency part runs.
  bool removal = false;
  // Set: the folder through which the concurrency part and whoever removes the token meet. The part
  // writes "begin" when its threads start and "end" when they are done, and its threads go on until
  // "removed" appears, so that the removal falls within their work however quick it is.
  std::string removalSignal;
  // Worker processes: the folder where each announces it has found the token ("ready.<index>") and
  // waits for "go", so that all start at once and none starts up under the others' load.
  std::string gate;
  int gateIndex = 0;
};

struct Context {
  const Module& m;
  const Expected& e;
  const Options& o;
  Report& report;
  CK_SLOT_ID slot = 0;

  // Skips the rule (and returns false) when one of the functions is marked unsupported.
  bool needs(Rule& r, std::initializer_list<const char*> functions) const;
};

// Every rule of the standard's contract, from loading to C_Finalize. The module is initialised and
// finalised inside.
void runConformance(Context& c);

// Threads of this process, and worker processes, at one token at once.
void runConcurrency(Context& c, const std::string& selfPath);
// The body of a worker process: the thread part only, its failures printed as FAIL lines.
int runConcurrencyWorker(Context& c);

// Binds the module through the core library in a fresh process and lists and logs in there.
void runCoreBinding(Context& c, const std::string& selfPath);
// The body of that process.
int runCoreBindingChild(const Options& o);

}  // namespace p11suite
