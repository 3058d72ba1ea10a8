/*
 * Frames a call with a start entry and a closing entry, both skipped while logging is off. The
 * constructor may take the lock, and OpCall's endings write their entry first and then call
 * finish(), which releases it. The two free functions write single entries and touch no lock.
 */
#include "frame/call.h"

#include "frame/log.h"
#include "frame/result_codes.h"

namespace kmtvxe {

CallFrame::CallFrame(const char* name, const char* source, int line, bool startEntry)
    : name_(name), source_(source) {
  if (!startEntry) return;
  // Taken before the log check, so calls are serialised even when logging is off.
  lock_.acquire();
  if (!logEnabled()) return;  // entries are made only for a log that is written
  LogEntry e;
  e.name = "kmtvxe_ls " + name_;
  e.pid = currentPid();
  e.tid = currentTid();
  e.location = location(source_, line);
  writeLogEntry(e);
}

void CallFrame::closingEntry(int code, int line, const std::string& message) {
  if (!logEnabled()) return;
  LogEntry e;
  e.name = name_;
  e.pid = currentPid();
  e.tid = currentTid();
  // A given message wins over the code's own text. Code 5 without a message logs the text of 5
  // followed by " 5".
  const std::string text = !message.empty() ? message : code == 0 ? errorMessage(kOk) : errorMessage(code);
  e.message = text + " " + std::to_string(code);
  e.code = std::to_string(code);
  e.location = location(source_, line);
  writeLogEntry(e);
}

// The code is returned, not stored: an operation has no status pointer.
int OpCall::fail(int code, int line, const std::string& message) {
  closingEntry(code, line, message);
  finish();
  return code;
}

int OpCall::succeed(const char* message, int line) {
  closingEntry(kOk, line, message ? message : "");
  finish();
  return kOk;
}

void logOperationEntry(const char* name, int line) {
  if (!logEnabled()) return;
  LogEntry e;
  e.name = name;
  e.pid = currentPid();
  e.tid = currentTid();
  e.location = location("apiwrapper", line);
  writeLogEntry(e);
}

// message goes straight into a std::string, so unlike in succeed() it must not be null.
void logOperationSuccess(const char* name, const char* message, int line) {
  if (!logEnabled()) return;
  LogEntry e;
  e.name = name;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = std::string(message) + " 0";
  e.code = "0";
  e.location = location("apiwrapper", line);
  writeLogEntry(e);
}

}  // namespace kmtvxe
