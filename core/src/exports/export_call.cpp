/*
 * Ends an exported call: a closing log entry, which quietSuccess leaves out, then the status, then
 * finish. These endings return 0 even on failure; the outcome is in the status.
 */
#include "exports/export_call.h"

#include "frame/result_codes.h"

namespace kmtvxe {

int ExportCall::fail(int code, int line, const std::string& message) {
  closingEntry(code, line, message);
  setStatus(code);
  finish();
  return 0;
}

int ExportCall::succeed(const char* message, int line) {
  closingEntry(kOk, line, message ? message : "");
  setStatus(kOk);
  finish();
  return 0;
}

int ExportCall::quietSuccess() {
  setStatus(kOk);
  finish();
  return 0;
}

// The lock is released only when the library is started; on kNotStarted it is left as it was.
int ExportCall::startedThenUnlocked() {
  if (!libraryStarted()) return kNotStarted;
  lock().release();
  return kOk;
}

}  // namespace kmtvxe
