// The process-wide recursive lock that every export takes, and the started flag of initVXE.
#pragma once

namespace kmtvxe {

// Statically initialised: it exists before any code runs.
void lockApiMutex();
void unlockApiMutex();

// Holds apiMutex for a scope; may give it up early and take it again.
class ApiLock {
 public:
  ApiLock() { acquire(); }
  // A lock not yet taken.
  struct Deferred {};
  explicit ApiLock(Deferred) {}
  ~ApiLock() { release(); }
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

}  // namespace kmtvxe
