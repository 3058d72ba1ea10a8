// Process-wide state of the operation layer: the binding, the slot sessions, the current slot and the
// engine. Everything here is read and written under apiMutex; none of it is ever reset.
#pragma once
#include <map>
#include <string>

#include <p11-kit/pkcs11.h>

namespace kmtvxe {

// Entries outside the standard list that a module may export.
using LoginAttemptFn = CK_RV (*)(int a1, int a2, int* remaining);
using FetchLastLogsFn = CK_RV (*)(int a1, int a2, int a3, char* buffer, int* length);

struct Binding {
  CK_FUNCTION_LIST_PTR functionList = nullptr;
  bool moduleBound = false;
  std::string boundModulePath;
  bool loginAttemptsSupported = false;
  // The address the module exports, called directly (the list has no standard slot for it).
  LoginAttemptFn loginAttemptEntry = nullptr;
  FetchLastLogsFn fetchLastLogsEntry = nullptr;
  bool reinitNeeded = false;
  CK_SLOT_ID reinitSlotId = static_cast<CK_SLOT_ID>(-1);
};

struct SlotSession {
  CK_SESSION_HANDLE sessionHandle = 0;
  bool loggedIn = false;
};

// The PIN of the current login. Kept as a copy and wiped whenever it is replaced or dropped.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  void set(const char* text);
  void clear();
  bool present() const { return present_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool present_ = false;
};

struct CurrentSlot {
  bool any = false;  // false until the first successful login
  CK_SLOT_ID slotId = 0;
  int slotIndex = -1;
  SecretText pin;
};

struct EngineState {
  void* engine = nullptr;  // ENGINE*
  bool loaded = false;
  std::string directory;
  bool inSystemDir = false;
};

struct LibState {
  Binding binding;
  // Keyed by slot ID: real modules hand out IDs far beyond any fixed table.
  std::map<CK_SLOT_ID, SlotSession> sessions;
  CurrentSlot current;
  EngineState engine;
};

LibState& state();

// The bound module's function list; null while none is bound.
inline CK_FUNCTION_LIST_PTR fl() { return state().binding.functionList; }

}  // namespace kmtvxe
