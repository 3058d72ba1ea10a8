// The token manager: its binding of the token module, the program-wide state, the main window's
// lists and buttons, the commands behind the buttons and the thread that follows token insertion and
// removal. The window is a ManagerView; the logic here never touches a toolkit.
//
// Every entry point (start, command, the list notifications) and the event thread's handling run
// under one lock, so the present list, the current token and the session table are always seen
// whole. Workers (listing, deleting, requests) run on their own thread while the entry point that
// started them waits, holding that lock for them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_binding.h"
#include "module.h"
#include "object_list.h"
#include "view.h"

namespace tokman {

constexpr size_t kMaxSlots = 64;

// Program settings that stand for built-in values (kept in the registry stand-in).
struct ManagerSettings {
  std::string builtInSoPin = "lodverm";
  std::string defaultUserPin = "9517";
  // Where the token module and the core library are loaded from; empty: beside the program.
  std::string modulePath;
  std::string corePath;
  // Temporary folder for certificates opened in the viewer; empty: TMPDIR or /tmp.
  std::string tempDir;
};

// Reads the two PIN settings from the registry stand-in, with their defaults when absent.
ManagerSettings loadSettings();

// Start-up results that end the program (exit codes).
enum StartResult : int { kStartOk = 0, kStartModuleFailed = 1, kStartSlotsFailed = 2 };

class TokenManager {
 public:
  TokenManager(ManagerView& view, ManagerSettings settings);
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // Start-up up to the message loop: mode, title, module, slots, rows, sessions, event thread.
  int start(const std::string& commandLine);
  // Ends the event thread (finalising the module wakes its wait).
  void shutdown();

  // Window events.
  void command(int id);
  void tokenSelectionChanged();
  void objectSelectionChanged();
  void objectDoubleClicked();
  // The serial text that the copy box over the "Serial:" value shows (at most 17 characters).
  std::string serialForCopy();

  bool admin() const { return admin_; }
  bool busy() const { return busy_; }
  CK_FUNCTION_LIST* functions() const { return f_; }
  CK_SESSION_HANDLE session(CK_SLOT_ID slot);
  // Handles an event the way the event thread does (tests drive it without a thread).
  void handleSlotEvent(CK_SLOT_ID slot);
  // Blocks until the event thread has handled n events in total (or has ended); false on timeout.
  bool waitEvents(size_t n, int timeoutMs = 10000);
  size_t eventsHandled();
  // Runs fn under the state lock, so that what the window shows is seen whole.
  void inspect(const std::function<void()>& fn);

  static std::string loginStatusText(bool known, CK_STATE state);
  // The core library's token position of a slot: its index in the present list, else the slot ID.
  static int tokenPosition(const std::vector<CK_SLOT_ID>& present, CK_SLOT_ID slot);
  static bool adminModeFrom(const std::string& commandLine) {
    return commandLine.find('1') != std::string::npos;
  }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Frame.
  void updateButtonStates(CK_SLOT_ID slot, CK_STATE state);
  void refreshButtons(CK_SLOT_ID slot);  // from the session state, when it can be read
  void setTokenRowLabel(const unsigned char* label, CK_SLOT_ID slot, bool insert);
  void setLoginStatusCell(bool known, CK_STATE state, CK_SLOT_ID slot);
  void refreshStatusCell(CK_SLOT_ID slot);
  void showTokenInfo(CK_SLOT_ID slot, const CK_TOKEN_INFO& info);
  void disableAll();
  void readPresentList();
  bool sessionState(CK_SLOT_ID slot, CK_STATE& state);
  bool openSession(CK_SLOT_ID slot);
  void eventLoop();
  // The selected row as a dialog token; false (and nothing done) without one.
  bool takeDialogToken();

  // PINs and tokens.
  void loginCommand();
  void changePinCommand();
  void clearTokenCommand();
  void unblockPinCommand();
  void changeSoPinCommand();
  void setDefaultPinCommand();
  void setLoginButton(CK_SLOT_ID slot);
  // Runs a form whose boxes hold secrets, and wipes them when it ends.
  void runSecretForm(int resource, const char* caption, std::vector<FormField> fields,
                     const FormHandlers& handlers);
  // Logs the SO out when logged in, and shows the state.
  void logoutSo(CK_SLOT_ID slot);
  // Logs the user out when logged in (the SO dialogs need the slot free); the state afterwards.
  CK_STATE logoutUser(CK_SLOT_ID slot);
  CK_RV loginAs(CK_USER_TYPE type, const std::string& pin);

  // Objects.
  void displayCommand();
  void deleteCommand();
  void exportCommand();
  void runListing(CK_SLOT_ID slot);
  void fillObjectList(CK_SLOT_ID slot);
  int showCertificate(CK_SLOT_ID slot, int row);

  // Requests and imports.
  void csrCommand();
  void csrWorker(CK_SLOT_ID slot, const CsrInputs& inputs, bool& endDialog);
  void importCommand();
  void pfxDialog(CK_SLOT_ID slot, const std::string& path);

  void runWorker(const std::function<void()>& fn);

  ManagerView& view_;
  ManagerSettings settings_;
  Pkcs11Module module_;
  CK_FUNCTION_LIST* f_ = nullptr;
  CoreLibrary core_;

  std::recursive_mutex lock_;
  CK_ULONG slotCount_ = 0;
  std::vector<CK_SLOT_ID> present_;
  std::array<CK_SESSION_HANDLE, kMaxSlots> sessions_{};
  CK_SLOT_ID currentToken_ = 0;
  CK_SLOT_ID dialogToken_ = 0;
  bool admin_ = false;
  std::atomic<bool> busy_{false};
  bool publicWarningPending_ = false;
  std::vector<ObjectRow> objects_;

  std::thread eventThread_;
  std::atomic<bool> stopping_{false};
  std::mutex eventsLock_;
  std::condition_variable eventsCv_;
  size_t eventsHandled_ = 0;
  bool eventThreadEnded_ = false;
};

}  // namespace tokman
