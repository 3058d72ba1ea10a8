/*
 * Runs the token manager between a view and the PKCS#11 module. start loads the module, opens a
 * session for each token it can and then starts a thread that waits for slot events. That thread
 * posts its work to the view, and handleSlotEvent, command and the selection handler take lock_
 * before they touch the shared sessions, token list and objects. Row numbers in the view's token
 * list double as slot IDs throughout. shutdown finalises the module to release the waiting thread,
 * and must run before the object goes away.
 */
#include "manager.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "plat/registry.h"

namespace tokman {

// start and disableAll switch these off as a group; updateButtonStates then turns them on one by
// one to suit the login state.
const int kUserButtons[8] = {kCmdLogin,  kCmdSetDefaultPin, kCmdChangePin, kCmdDisplayObjects,
                             kCmdDelete, kCmdImport,        kCmdExport,    kCmdGenerateCsr};
const int kAdminButtons[3] = {kCmdClearToken, kCmdUnblockPin, kCmdChangeSoPin};

// A command without a caption gives an empty string.
std::string buttonLabel(int command) {
  switch (command) {
    case kCmdLogin:
      return "Login";
    case kCmdSetDefaultPin:
      return "Set default user pincode";
    case kCmdChangePin:
      return "Change pincode";
    case kCmdDisplayObjects:
      return "Display objects";
    case kCmdDelete:
      return "Delete";
    case kCmdImport:
      return "Import Cert/PFX";
    case kCmdExport:
      return "Export certificate";
    case kCmdGenerateCsr:
      return "Generate CSR";
    case kCmdClearToken:
      return "Clear token";
    case kCmdUnblockPin:
      return "Unblock user pincode";
    case kCmdChangeSoPin:
      return "Change SO pincode";
  }
  return {};
}

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Tovelin\\Token Manager";
constexpr const char* kTitle = "Tovelin Token Manager v0.120 r960628_1";
constexpr const char* kAdminTitle = "Tovelin Token Manager Admin v0.120 r960628_1";
constexpr const char* kP11Error = "PKCS#11 error";

// A fixed-width token field with its trailing blanks (and NULs) removed.
std::string field(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // The length 2 is needed: without it the set would end at its NUL and hold just the blank. "AB
  // C" followed by 28 blanks becomes "AB C", since inner blanks stay, and a field of blanks alone
  // becomes empty.
  size_t end = s.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string version(const CK_VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

}  // namespace

// A value missing from the registry leaves the default of ManagerSettings in place.
ManagerSettings loadSettings() {
  ManagerSettings s;
  if (auto v = plat::registryGetValue(plat::RegistryHive::LocalMachine, kSettingsKey, "BuiltInSoPin"))
    s.builtInSoPin = *v;
  if (auto v = plat::registryGetValue(plat::RegistryHive::LocalMachine, kSettingsKey, "DefaultUserPin"))
    s.defaultUserPin = *v;
  return s;
}

TokenManager::TokenManager(ManagerView& view, ManagerSettings settings)
    : view_(view), settings_(std::move(settings)) {
  // Paths already set by the caller win; only empty ones point beside the program. The module
  // itself is not touched until start.
  if (settings_.modulePath.empty()) settings_.modulePath = programFolder() + kModuleFileName;
  if (settings_.corePath.empty()) settings_.corePath = programFolder() + kCoreFileName;
}

// A std::thread destroyed while still joinable ends the process, so the event thread is joined
// here at the latest.
TokenManager::~TokenManager() { shutdown(); }

// Only the read-write states count as logged in, which fits the read-write sessions openSession
// asks for. An unknown state gives a blank cell instead of a wrong claim.
std::string TokenManager::loginStatusText(bool known, CK_STATE state) {
  if (!known) return "";
  if (state == CKS_RW_USER_FUNCTIONS) return "Logged in";
  if (state == CKS_RW_SO_FUNCTIONS) return "SO logged in";
  return "Not logged in";
}

int TokenManager::start(const std::string& commandLine) {
  Lock g(lock_);
  admin_ = adminModeFrom(commandLine);
  view_.setAdminMode(admin_);
  view_.setTitle(admin_ ? kAdminTitle : kTitle);
  // Each fatal case also gets one line on standard error, for a user without the window or transcript.
  const char* path = settings_.modulePath.c_str();
  if (LoadResult lr = module_.load(settings_.modulePath); lr != kLoadOk) {
    view_.message("PKCS#11 loading Failed", "Error in loading PKCS#11 module\r\n", Icon::Error);
    if (lr == kLoadNoLibrary)
      std::fprintf(stderr,
                   "Tovelin_Token_Manager: cannot load the token module %s: put tovelin11.so beside "
                   "the program\n",
                   path);
    else
      std::fprintf(stderr,
                   "Tovelin_Token_Manager: the token module %s does not start (step %d failed): "
                   "check its configuration file and log beside it\n",
                   path, static_cast<int>(lr));
    return kStartModuleFailed;
  }
  f_ = module_.functions();
  // With a null list the call returns just the count, and CK_FALSE includes slots without a token.
  if (f_->C_GetSlotList(CK_FALSE, nullptr, &slotCount_) != CKR_OK) {
    view_.message("PKCS#11 loading Failed", "Error in commmunicating with tovelin slots\r\n", Icon::Error);
    std::fprintf(stderr,
                 "Tovelin_Token_Manager: the token module %s lists no slots: check its configuration "
                 "file and log beside it\n",
                 path);
    return kStartSlotsFailed;
  }
  readPresentList();

  // Every slot gets a row, filled or not, because later code turns a slot ID straight into a row
  // number and back. This holds while the module numbers its slots 0, 1, 2 and so on.
  for (CK_ULONG i = 0; i < slotCount_; ++i) view_.insertTokenRow(static_cast<int>(i), "", "");
  // Buttons are created disabled.
  for (int b : kUserButtons) view_.setButtonEnabled(b, false);
  for (int b : kAdminButtons) view_.setButtonEnabled(b, false);
  view_.setButtonText(kCmdLogin, "Login");
  view_.setObjectListEnabled(false);

  bool first = true;
  // Walks a copy, so a change to present_ during the loop cannot break the iteration.
  for (CK_SLOT_ID slot : std::vector<CK_SLOT_ID>(present_)) {
    CK_TOKEN_INFO info{};
    if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) {
      view_.message(kP11Error, "Can't retreive token's information\r\n", Icon::Error);
      first = false;
      continue;
    }
    if (!openSession(slot)) {
      view_.message(kP11Error, "Open session failed\r\n", Icon::Error);
      first = false;
      continue;
    }
    setTokenRowLabel(info.label, slot, false);
    view_.setTokenStatus(static_cast<int>(slot), "Not logged in");
    // Only the first present token can become the selection here. If its information or session
    // fails, the later tokens still get sessions and labels, but none is selected.
    if (first) {
      showTokenInfo(slot, info);
      view_.selectTokenRow(static_cast<int>(slot));
      currentToken_ = slot;
      view_.setObjectListEnabled(true);
      CK_STATE st;
      if (sessionState(slot, st)) updateButtonStates(slot, st);
      first = false;
    }
  }
  // Started last, when the rows and sessions that an event may change are in place. The early
  // returns above never reach it, which is why shutdown asks whether the thread is joinable.
  eventThread_ = std::thread([this] { eventLoop(); });
  return kStartOk;
}

void TokenManager::shutdown() {
  // True after a failed start and on a second call, so both return without finalising anything
  // here.
  if (!eventThread_.joinable()) return;
  // Set before C_Finalize, so that the error which ends the wait is taken as a normal stop and not
  // shown to the user.
  stopping_ = true;
  // The blocking wait answers "not initialised" once the module is finalised.
  if (f_) f_->C_Finalize(nullptr);
  eventThread_.join();
}

// Gives 0 for a slot outside the table.
CK_SESSION_HANDLE TokenManager::session(CK_SLOT_ID slot) {
  Lock g(lock_);
  return slot < kMaxSlots ? sessions_[slot] : 0;
}

void TokenManager::readPresentList() {
  CK_SLOT_ID list[kMaxSlots] = {};
  CK_ULONG count = kMaxSlots;
  present_.clear();
  // Any error leaves present_ empty, including the one for more tokens than the list can hold, and
  // callers then act as if no token were present.
  if (f_->C_GetSlotList(CK_TRUE, list, &count) != CKR_OK) return;
  for (CK_ULONG i = 0; i < count && i < kMaxSlots; ++i) present_.push_back(list[i]);
}

// The stored handle changes only on success. PKCS#11 requires the serial flag, and the read-write
// flag yields the session states that the login checks compare with.
bool TokenManager::openSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = 0;
  if (slot >= kMaxSlots ||
      f_->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
    return false;
  sessions_[slot] = h;
  return true;
}

// On failure state keeps its old value, so callers must look at the result first.
bool TokenManager::sessionState(CK_SLOT_ID slot, CK_STATE& state) {
  CK_SESSION_INFO info{};
  if (slot >= kMaxSlots || f_->C_GetSessionInfo(sessions_[slot], &info) != CKR_OK) return false;
  state = info.state;
  return true;
}

void TokenManager::updateButtonStates(CK_SLOT_ID, CK_STATE state) {
  if (admin_)
    for (int b : kAdminButtons) view_.setButtonEnabled(b, true);
  // At most one of the two is true. A user login gives "Log out" with Delete on and the default
  // PIN off; an SO login turns Delete, Import, Export and the request off; with neither, Delete is
  // off and the default PIN on.
  bool user = state == CKS_RW_USER_FUNCTIONS, so = state == CKS_RW_SO_FUNCTIONS;
  view_.setButtonText(kCmdLogin, user || so ? "Log out" : "Login");
  view_.setButtonEnabled(kCmdLogin, true);
  view_.setButtonEnabled(kCmdChangePin, true);
  if (!so) view_.setButtonEnabled(kCmdDisplayObjects, true);
  view_.setButtonEnabled(kCmdDelete, user);
  view_.setButtonEnabled(kCmdImport, !so);
  // Export is only ever switched off here, never on.
  if (so) view_.setButtonEnabled(kCmdExport, false);
  view_.setButtonEnabled(kCmdGenerateCsr, !so);
  // The default-PIN command logs the SO in itself: it can work only while nobody is logged in.
  view_.setButtonEnabled(kCmdSetDefaultPin, !user && !so);
}

void TokenManager::refreshButtons(CK_SLOT_ID slot) {
  CK_STATE st;
  if (sessionState(slot, st)) updateButtonStates(slot, st);
}

// A null label blanks the name, which is how handleSlotEvent clears the row of a removed token.
// The row itself stays, so the other rows keep matching their slot IDs.
void TokenManager::setTokenRowLabel(const unsigned char* label, CK_SLOT_ID slot, bool insert) {
  // Each byte of the label is one character.
  std::string name = label ? bytesAsText(field(label, 32)) : std::string();
  if (insert)
    view_.insertTokenRow(static_cast<int>(slot), name, "");
  else
    view_.setTokenName(static_cast<int>(slot), name);
}

void TokenManager::setLoginStatusCell(bool known, CK_STATE state, CK_SLOT_ID slot) {
  view_.setTokenStatus(static_cast<int>(slot), loginStatusText(known, state));
}

void TokenManager::refreshStatusCell(CK_SLOT_ID slot) {
  CK_STATE st = 0;
  bool known = sessionState(slot, st);
  setLoginStatusCell(known, st, slot);
}

void TokenManager::showTokenInfo(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  // These fields are padded to a fixed width with no closing NUL, so each length must match its
  // array in CK_TOKEN_INFO.
  view_.setInfoRows({{"Slot ID:", std::to_string(slot)},
                     {"Manufacturer:", field(info.manufacturerID, 32)},
                     {"Serial:", field(info.serialNumber, 16)},
                     {"Model:", field(info.model, 16)},
                     {"HW Version:", version(info.hardwareVersion)},
                     {"FW Version:", version(info.firmwareVersion)}});
}

void TokenManager::disableAll() {
  view_.setInfoRows({});
  for (int b : kUserButtons) view_.setButtonEnabled(b, false);
  if (admin_)
    for (int b : kAdminButtons) view_.setButtonEnabled(b, false);
  view_.setObjectListEnabled(false);
}

void TokenManager::tokenSelectionChanged() {
  Lock g(lock_);
  // Raised on every selection event, even when the same token is picked again.
  publicWarningPending_ = true;
  int row = view_.selectedTokenRow();
  // Choosing the current token again keeps its object list. For another token the view's rows and
  // objects_ are emptied together, so that neither describes the previous token.
  if (row >= 0 && static_cast<CK_SLOT_ID>(row) != currentToken_) {
    view_.clearObjects();
    objects_.clear();
    currentToken_ = static_cast<CK_SLOT_ID>(row);
  }
  CK_TOKEN_INFO info{};
  // The row check comes first because -1, meaning no selection, would turn into a huge slot ID in
  // the cast.
  if (row < 0 || f_->C_GetTokenInfo(static_cast<CK_SLOT_ID>(row), &info) != CKR_OK) {
    disableAll();
    return;
  }
  showTokenInfo(static_cast<CK_SLOT_ID>(row), info);
  refreshButtons(static_cast<CK_SLOT_ID>(row));
  view_.setObjectListEnabled(true);
}

std::string TokenManager::serialForCopy() {
  Lock g(lock_);
  CK_TOKEN_INFO info{};
  int row = view_.selectedTokenRow();
  if (row < 0 || f_->C_GetTokenInfo(static_cast<CK_SLOT_ID>(row), &info) != CKR_OK) return {};
  return field(info.serialNumber, 16).substr(0, 17);
}

// Keeps the dialog's token apart from currentToken_, which a slot event can change. When no usable
// row is selected the result is false and dialogToken_ keeps its old value.
bool TokenManager::takeDialogToken() {
  int row = view_.selectedTokenRow();
  if (row < 0 || static_cast<size_t>(row) >= kMaxSlots) return false;
  dialogToken_ = static_cast<CK_SLOT_ID>(row);
  return true;
}

void TokenManager::command(int id) {
  Lock g(lock_);
  // f_ stays null until start has loaded the module, so earlier commands do nothing. The lock is
  // held until the command returns, and a slot event handled on another thread waits for that.
  if (!f_) return;
  switch (id) {
    case kCmdLogin:
      return loginCommand();
    case kCmdSetDefaultPin:
      return setDefaultPinCommand();
    case kCmdChangePin:
      return changePinCommand();
    case kCmdDisplayObjects:
      return displayCommand();
    case kCmdDelete:
      return deleteCommand();
    case kCmdImport:
      return importCommand();
    case kCmdExport:
      return exportCommand();
    case kCmdGenerateCsr:
      return csrCommand();
    case kCmdClearToken:
      return clearTokenCommand();
    case kCmdUnblockPin:
      return unblockPinCommand();
    case kCmdChangeSoPin:
      return changeSoPinCommand();
    default:
      return;
  }
}

// The event names only the slot, so asking for the token's information tells the two cases apart:
// an answer means inserted, an error means removed.
void TokenManager::handleSlotEvent(CK_SLOT_ID s) {
  Lock g(lock_);
  if (s >= slotCount_ || s >= kMaxSlots) return;
  CK_TOKEN_INFO info{};
  if (f_->C_GetTokenInfo(s, &info) != CKR_OK) {
    // Removed.
    setTokenRowLabel(nullptr, s, false);
    view_.setTokenStatus(static_cast<int>(s), "");
    readPresentList();
    if (present_.empty()) {
      disableAll();
      view_.clearObjects();
      objects_.clear();
      return;
    }
    // When something is selected, the selection moves to the first token still present, with its
    // details and buttons, whichever slot was emptied.
    if (view_.selectedTokenRow() >= 0) {
      CK_SLOT_ID first = present_.front();
      view_.selectTokenRow(static_cast<int>(first));
      currentToken_ = first;
      CK_TOKEN_INFO firstInfo{};
      if (f_->C_GetTokenInfo(first, &firstInfo) == CKR_OK) showTokenInfo(first, firstInfo);
      refreshButtons(first);
    }
    return;
  }
  // Inserted.
  setTokenRowLabel(info.label, s, false);
  readPresentList();
  showTokenInfo(s, info);
  view_.selectTokenRow(static_cast<int>(s));
  currentToken_ = s;
  view_.clearObjects();
  objects_.clear();
  // Must come before sessionState, which asks about the handle stored for this slot; the handle
  // from an earlier token says nothing about the new one.
  if (!openSession(s)) view_.message(kP11Error, "Open session failed\r\n", Icon::Error);
  CK_STATE st = 0;
  bool known = sessionState(s, st);
  if (known) updateButtonStates(s, st);
  setLoginStatusCell(known, st, s);
  view_.setObjectListEnabled(true);
}

// Runs on its own thread and never takes lock_ itself; whatever touches the view or the sessions
// goes through post.
void TokenManager::eventLoop() {
  auto finish = [this] {
    // The end is flagged under eventsLock_ and announced, so a waitEvents caller wakes at once
    // instead of sitting out its timeout.
    std::lock_guard<std::mutex> g(eventsLock_);
    eventThreadEnded_ = true;
    eventsCv_.notify_all();
  };
  auto fail = [this, &finish](const char* text) {
    if (!stopping_) {
      // The closure may run after this function has returned, so it carries its own copy of the
      // text.
      std::string t = text;
      view_.post([this, t] { view_.message(kP11Error, t, Icon::Error); });
    }
    finish();
  };
  for (;;) {
    CK_SLOT_ID slot = 0;
    CK_RV rv = f_->C_WaitForSlotEvent(0, &slot, nullptr);
    // A module that cannot block is polled instead: ask without blocking, sleep 15 ms when there
    // is no event, and look at stopping_ on each such turn, since no blocked call exists for
    // C_Finalize to release.
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
      rv = f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
      if (rv == CKR_FUNCTION_NOT_SUPPORTED) return fail("Wait for slot is not supported by the cryptoki");
      if (rv == CKR_NO_EVENT) {
        if (stopping_) return finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        continue;
      }
      if (rv != CKR_OK) return fail("Wait for slot is failed with unkown error");
    } else if (rv != CKR_OK) {
      return fail("Wait for slot is failed with unkown error");
    }
    if (stopping_) return finish();
    view_.post([this, slot] {
      handleSlotEvent(slot);
      // Counted after handleSlotEvent has finished and released lock_, so whoever sees the new
      // count also finds the event's changes made.
      std::lock_guard<std::mutex> g(eventsLock_);
      ++eventsHandled_;
      eventsCv_.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// n is the total since the start, not the number of further events: with 2 handled so far, waiting
// for one more means passing 3. The result is also true once the event thread has ended, even if
// fewer were handled; false means the time ran out.
bool TokenManager::waitEvents(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(eventsLock_);
  return eventsCv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return eventsHandled_ >= n || eventThreadEnded_; });
}

size_t TokenManager::eventsHandled() {
  std::lock_guard<std::mutex> g(eventsLock_);
  return eventsHandled_;
}

// Lets a caller look at the shared state while no command or slot event on another thread can
// change it.
void TokenManager::inspect(const std::function<void()>& fn) {
  Lock g(lock_);
  fn();
}

// The view decides how the work runs; the default in ManagerView uses a separate thread and waits
// for it.
void TokenManager::runWorker(const std::function<void()>& fn) { view_.runWork(fn); }

}  // namespace tokman
