// The frame of one call, shared by the exports and by the operations that frame themselves: it takes
// apiMutex, writes the start entry "kmtvxe_ls <name>", and ends with one closing entry (the code and
// its text, or the success text) before it lets the lock go. Nothing writes this frame by hand.
#pragma once
#include <string>

#include "frame/lock.h"

namespace kmtvxe {

class CallFrame {
 public:
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;
  ApiLock& lock() { return lock_; }
  bool finished() const { return finished_; }

 protected:
  // source: the location name of the entries ("kmtvxe" for exports, "apiwrapper" for operations).
  // Without a start entry the call neither takes the lock nor announces itself.
  CallFrame(const char* name, const char* source, int line, bool startEntry = true);
  ~CallFrame() = default;
  // The closing entry: the code's text (or message in its place) and the code; 0 with a success text.
  void closingEntry(int code, int line, const std::string& message);
  void finish() {
    finished_ = true;
    lock_.release();
  }

 private:
  std::string name_;
  const char* source_;
  ApiLock lock_{ApiLock::Deferred{}};
  bool finished_ = false;
};

// The frame of an operation: fail() returns the code, succeed() 0, for the caller to pass on.
class OpCall : public CallFrame {
 public:
  OpCall(const char* name, int line) : CallFrame(name, "apiwrapper", line) {}
  int fail(int code, int line, const std::string& message = std::string());
  int succeed(const char* message, int line);
};

// The success entry of an operation that runs inside another's frame and has no frame of its own.
void logOperationSuccess(const char* name, const char* message, int line);
// The entry with which an operation that has no closing entry announces itself (the slot watcher).
void logOperationEntry(const char* name, int line);

}  // namespace kmtvxe

// Ends the call with a code or its success, logging the caller's line.
#define KX_FAIL(call, code) return (call).fail((code), __LINE__)
#define KX_SUCCEED(call, msg) return (call).succeed((msg), __LINE__)
