// The frame of an export: the call frame (lock, start and closing entries) that also writes the
// export's status through its last argument, never through a null pointer. Every export runs its body
// in guardedExport, so that no exception crosses the C boundary.
#pragma once
#include <new>
#include <string>

#include "frame/call.h"
#include "frame/result_codes.h"

namespace kmtvxe {

class ExportCall : public CallFrame {
 public:
  // Exports that leave the lock and the start entry to the operation they call ask for the closing
  // entry only.
  enum Mode { kFull, kClosingEntryOnly };
  ExportCall(const char* name, int* status, int line, Mode mode = kFull)
      : CallFrame(name, "kmtvxe", line, mode == kFull), status_(status) {}

  // Error entry with the code's text (or message in its place); the export returns 0.
  int fail(int code, int line, const std::string& message = std::string());
  // Success entry; a null message uses the text of status 0.
  int succeed(const char* message, int line);
  // The operation's result: succeed() for 0, fail() for anything else.
  int end(int code, const char* success, int line) {
    return code == 0 ? succeed(success, line) : fail(code, line);
  }
  // Ends the call with status 0 without any entry.
  int quietSuccess();
  // The opening of an export whose work reads only what the caller hands over: 511 before initVXE,
  // else the lock is let go and 0.
  int startedThenUnlocked();

 private:
  void setStatus(int code) {
    if (status_) *status_ = code;
  }
  int* status_;
};

// Runs an export body so that no exception leaves it: memory exhaustion reports 504, anything else
// the general failure 5.
template <typename Body>
int guardedExport(ExportCall& call, int line, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (!call.finished()) return call.fail(kNoMemory, line);
  } catch (...) {
    if (!call.finished()) return call.fail(kGeneralError, line);
  }
  return 0;
}

}  // namespace kmtvxe

#define KX_END(call, code, success) return (call).end((code), (success), __LINE__)
