/*
 * Carries each export from its start entry to a single closing step. The constructor logs under
 * apiMutex, and the three endings all pass through finish(), which stores the status and releases
 * the lock. The started flag is separate from the lock.
 */
#include "frame.h"

#include <pthread.h>

#include <atomic>

#include "configlog.h"
#include "resultcodes.h"

namespace kmtvxe {
namespace {

// Recursive so an export may call another library function that takes the lock again.
pthread_mutex_t apiMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Atomic, so it can be read and set without holding apiMutex.
std::atomic<bool> started{false};

// Process attach work runs when the library is loaded, before any export.
__attribute__((constructor)) void onLibraryLoad() { attachProcess(); }

}  // namespace

void lockApiMutex() { pthread_mutex_lock(&apiMutex); }
void unlockApiMutex() { pthread_mutex_unlock(&apiMutex); }

bool libraryStarted() { return started.load(); }
void setLibraryStarted() { started.store(true); }

// lock_ is a member and is taken before this body runs, so the start entry is already written
// under the lock.
ExportCall::ExportCall(const char* name, int* status, int line) : name_(name), status_(status) {
  LogEntry e;
  e.name = "kmtvxe_ls " + name_;
  e.pid = currentPid();
  e.tid = currentTid();
  e.location = location("kmtvxe", line);
  writeLogEntry(e);
}

ExportCall::~ExportCall() = default;

// finished_ tells guardedExport that the call has ended, so an exception after this point does not
// log or set the status a second time.
void ExportCall::finish(int code) {
  if (status_) *status_ = code;
  finished_ = true;
  lock_.release();
}

// Returns 0 for failures too: the code reaches the caller only through status. The entry is
// written before finish(), while the lock is normally still held.
int ExportCall::fail(int code, int line, const std::string& message) {
  LogEntry e;
  e.name = name_;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = (message.empty() ? errorMessage(code) : message) + " " + std::to_string(code);
  e.code = std::to_string(code);
  e.location = location("kmtvxe", line);
  writeLogEntry(e);
  finish(code);
  return 0;
}

int ExportCall::succeed(const char* message, int line) {
  LogEntry e;
  e.name = name_;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = std::string(message ? message : errorMessage(0).c_str()) + " 0";
  e.code = "0";
  e.location = location("kmtvxe", line);
  writeLogEntry(e);
  finish(0);
  return 0;
}

int ExportCall::quietSuccess() {
  finish(0);
  return 0;
}

}  // namespace kmtvxe
