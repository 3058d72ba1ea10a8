// The library frame: the process lock, the started flag and the pattern every export follows
// (lock, start entry, checks, work, error or success entry, status, unlock).
#pragma once
#include <new>
#include <string>

namespace kmtvxe {

// The process-wide recursive lock. Statically initialised: it exists before any code runs.
void lockApiMutex();
void unlockApiMutex();

// Holds apiMutex for a scope; may give it up early and take it again.
class ApiLock {
 public:
  ApiLock() { acquire(); }
  ~ApiLock() {
    if (held_) unlockApiMutex();
  }
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;
  void acquire() {
    if (!held_) {
      lockApiMutex();
      held_ = true;
    }
  }
  void release() {
    if (held_) {
      unlockApiMutex();
      held_ = false;
    }
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Releases a held lock for a scope and takes it back afterwards.
class ApiUnlockScope {
 public:
  explicit ApiUnlockScope(ApiLock& l) : lock_(l), was_(l.held()) { lock_.release(); }
  ~ApiUnlockScope() {
    if (was_) lock_.acquire();
  }
  ApiUnlockScope(const ApiUnlockScope&) = delete;
  ApiUnlockScope& operator=(const ApiUnlockScope&) = delete;

 private:
  ApiLock& lock_;
  bool was_;
};

bool libraryStarted();
void setLibraryStarted();

// One call of an export. Construction takes the lock and writes the start entry; fail() and succeed()
// write the closing entry, set the status (never through a null pointer) and release the lock.
class ExportCall {
 public:
  ExportCall(const char* name, int* status, int line);
  ~ExportCall();
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

  // Error entry with the code's text, or with `message` in its place when given.
  int fail(int code, int line, const std::string& message = std::string());
  // Success entry; a null message uses the text of status 0.
  int succeed(const char* message, int line);
  // Ends the call with status 0 without any entry.
  int quietSuccess();

  ApiLock& lock() { return lock_; }
  bool finished() const { return finished_; }

 private:
  void finish(int code);
  ApiLock lock_;
  std::string name_;
  int* status_;
  bool finished_ = false;
};

// Runs an export body so that no exception leaves it: memory exhaustion reports 504, anything
// else the general failure 5.
template <typename Body>
int guardedExport(ExportCall& call, int line, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (!call.finished()) return call.fail(504, line);
  } catch (...) {
    if (!call.finished()) return call.fail(5, line);
  }
  return 0;
}

}  // namespace kmtvxe

// Ends an export with a code or its success, logging the caller's line.
#define KX_FAIL(call, code) return (call).fail((code), __LINE__)
#define KX_SUCCEED(call, msg) return (call).succeed((msg), __LINE__)
