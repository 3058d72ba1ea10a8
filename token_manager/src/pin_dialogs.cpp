// Logging in and out, PIN changes, unblocking, clearing a token and the default user PIN.
#include <cstring>

#include "manager.h"

namespace tokman {

namespace {

// Dialog resources and their boxes.
constexpr int kDlgLogin = 113, kDlgChangePin = 105, kDlgClearToken = 104, kDlgUnblock = 106,
              kDlgChangeSoPin = 116;
// The same box number plays a different part in each dialog: 1003 holds the user PIN at login, the
// old PIN in both change dialogs and the SO PIN when clearing a token. Box 1008 is the SO PIN when
// unblocking, 1006 and 1007 are the new PIN and its confirmation, and 1004 is the token label.
constexpr int kBox1003 = 1003, kBox1004 = 1004, kBox1006 = 1006, kBox1007 = 1007, kBox1008 = 1008;
constexpr size_t kMaxPin = 32;
constexpr const char* kProposedLabel = "Ketro";

// A PIN box's text as the dialogs pass it: at most 32 characters.
std::string pinText(Form& form, int box) { return form.value(box).substr(0, kMaxPin); }

// The PKCS#11 calls take non-const pointers, hence the cast. The pointer refers to the string's
// own buffer, so the string must outlive the call, and the length has to be passed separately.
CK_UTF8CHAR_PTR bytes(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// Clears a PIN copy when it goes.
struct PinCopy {
  std::string text;
  // Being a destructor, this runs on every way out of a button handler, so the many early returns
  // need no clearing of their own.
  ~PinCopy() { std::fill(text.begin(), text.end(), '\0'); }
};

}  // namespace

// Works on dialogToken_ and not on a slot argument, so a caller must have had takeDialogToken()
// succeed first. The raw PKCS#11 result goes back unchanged because each command words its
// failures differently.
CK_RV TokenManager::loginAs(CK_USER_TYPE type, const std::string& pin) {
  return f_->C_Login(sessions_[dialogToken_], type, bytes(pin), pin.size());
}

// Shared frame of the PIN and password dialogs. The handlers capture locals of the calling command
// by reference, which holds because the form is finished before this returns. An early return
// added between runForm and wipe would leave the typed PINs in the form.
void TokenManager::runSecretForm(int resource, const char* caption, std::vector<FormField> fields,
                                 const FormHandlers& handlers) {
  Form form;
  form.resource = resource;
  form.caption = caption;
  form.fields = std::move(fields);
  view_.runForm(form, handlers);
  form.wipe();
}

// Ends a user login so that an SO login can follow, since a token cannot have both at once. An SO
// login is left alone. The result is the state after any logout, so callers can tell from it
// whether the SO is still logged in.
CK_STATE TokenManager::logoutUser(CK_SLOT_ID slot) {
  CK_STATE st = 0;
  if (sessionState(slot, st) && st == CKS_RW_USER_FUNCTIONS) {
    f_->C_Logout(sessions_[slot]);
    setLoginButton(slot);
    view_.setButtonText(kCmdLogin, "Login");
    // Read again because st still holds the user state from before the logout. If the state cannot
    // be read at the start, 0 is returned, which callers treat like any state other than SO.
    sessionState(slot, st);
  }
  return st;
}

// Used when a dialog is cancelled: an earlier try may have left the SO logged in. The display is
// refreshed even when there was nothing to log out.
void TokenManager::logoutSo(CK_SLOT_ID slot) {
  CK_STATE st = 0;
  if (sessionState(slot, st) && st == CKS_RW_SO_FUNCTIONS) f_->C_Logout(sessions_[slot]);
  setLoginButton(slot);
}

// Brings the buttons and the status cell in line with the session's real state. When that state
// cannot be read the buttons stay as they are, but the status cell is still told that it is
// unknown.
void TokenManager::setLoginButton(CK_SLOT_ID slot) {
  CK_STATE st = 0;
  bool known = sessionState(slot, st);
  if (known) updateButtonStates(slot, st);
  setLoginStatusCell(known, st, slot);
}

void TokenManager::loginCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  // The button's caption decides between logging in and logging out, so the strings "Log out" and
  // "Login" must stay identical wherever they are set, including in logoutUser and csrWorker.
  if (view_.buttonText(kCmdLogin) == "Log out") {
    f_->C_Logout(sessions_[slot]);
    view_.setButtonText(kCmdLogin, "Login");
    setLoginButton(slot);
    return;
  }
  FormHandlers h;
  h.onOpen = [](Form& fm) { fm.focus = kBox1003; };
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) return fm.end();
    CK_TOKEN_INFO info{};
    // Asked anew at each press of OK, because a wrong PIN in the previous try can be what raised
    // the final-try flag. If the token information cannot be read, the login goes ahead without
    // the warning.
    if (f_->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_USER_PIN_FINAL_TRY) &&
        !view_.question(
            "Warning",
            "Note: This is your last chance to login as user.\nThis time, if the entered pincode is "
            "wrong, the user pincode will be locked. Do you want to continue?\n\r"))
      return fm.end();
    PinCopy pin{pinText(fm, kBox1003)};
    // Three characters are refused and four are accepted. Checking here keeps an obviously short
    // entry from using up one of the token's tries.
    if (pin.text.size() <= 3) {
      view_.message("Login error", "The entered pincode is too short\r\n", Icon::Error);
      fm.focus = kBox1003;
      return;
    }
    CK_RV rv = loginAs(CKU_USER, pin.text);
    const char* title = "Login error";
    // Set before the switch so that each result which leaves the dialog open puts the user back in
    // the PIN box. Results that a new entry cannot cure, such as a locked PIN, end the dialog
    // instead.
    fm.focus = kBox1003;
    switch (rv) {
      case CKR_OK:
        view_.setButtonText(kCmdLogin, "Log out");
        setLoginButton(slot);
        return fm.end();
      case CKR_ARGUMENTS_BAD:
        return view_.message(
            title,
            "The specified pincode is either too long/short or it's doesn't satisfy pincode "
            "policy.\nPlease note that your system keyboard language should be english (EN).\n\r",
            Icon::Error);
      case CKR_PIN_INCORRECT:
        fm.text[kBox1003].clear();
        return view_.message(title, "The entered pincode is wrong\r\n", Icon::Error);
      case CKR_PIN_LEN_RANGE:
        return view_.message(
            title,
            "The specified pincode is too long or too short according to pincode policy.\nPlease "
            "note that your system keyboard language should be english (EN).\n\r",
            Icon::Error);
      case CKR_PIN_LOCKED:
        view_.message(title, "User pincode is locked.\r\n", Icon::Error);
        return fm.end();
      case CKR_USER_PIN_NOT_INITIALIZED:
        return view_.message(
            title,
            "User pincode is not initailized.\nYou should first login as SO and then initialize "
            "user pincode using Init Pin.\r\n",
            Icon::Error);
      default:
        view_.message(title, "An error occured.\r\n", Icon::Error);
        return fm.end();
    }
  };
  runSecretForm(kDlgLogin, "Login to token", {{kBox1003, FieldKind::Password, "Pincode:"}}, h);
}

void TokenManager::changePinCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  FormHandlers h;
  h.onOpen = [](Form& fm) { fm.focus = kBox1003; };
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) return fm.end();
    PinCopy oldPin{pinText(fm, kBox1003)}, newPin{pinText(fm, kBox1006)}, confirm{pinText(fm, kBox1007)};
    // Both local checks come before C_SetPIN, so a typing slip does not count as a wrong PIN on
    // the token. The new PIN's length is not checked here; the token answers CKR_PIN_LEN_RANGE if
    // it objects.
    if (newPin.text != confirm.text)
      return view_.message("Pincode mismatch", "Pincode mismatch.\r\n", Icon::Error);
    if (oldPin.text.size() <= 3)
      return view_.message("Invalid user pincode", "The entered old pincode is too short.\r\n", Icon::Error);
    CK_STATE st = 0;
    sessionState(slot, st);
    // C_SetPIN has no argument for whose PIN it changes: that follows from the session's state. In
    // the SO state it is the SO PIN, otherwise the user PIN, so this flag picks the matching
    // messages. A failed state query leaves st at 0 and gives the user wording.
    bool so = st == CKS_RW_SO_FUNCTIONS;
    CK_RV rv = f_->C_SetPIN(sessions_[slot], bytes(oldPin.text), oldPin.text.size(), bytes(newPin.text),
                            newPin.text.size());
    switch (rv) {
      case CKR_OK:
        if (so)
          view_.message("", "SO pincode changed successfully.\r\n", Icon::Information);
        else
          view_.message("Successful change pin operation", "The user pincode changed successfully.\r\n",
                        Icon::Information);
        return fm.end();
      case CKR_FUNCTION_NOT_SUPPORTED:
        view_.message("problem in changing user pincode",
                      "To change user pincode, you should login to token.\r\n", Icon::Error);
        return fm.end();
      case CKR_PIN_INCORRECT:
        if (so) return view_.message("Wrong SO pincode", "The old SO pincode is wrong.\r\n", Icon::Error);
        return view_.message("Wrong user pincode", "The old user pincode is wrong.\r\n", Icon::Error);
      case CKR_PIN_LEN_RANGE:
        return view_.message("Invalid user pincode",
                             "The entered pincode is invalid due to the device pin policy.\r\n", Icon::Error);
      case CKR_PIN_LOCKED:
        if (so)
          view_.message("Locked SO pincode", "The SO pincode is locked.\r\n", Icon::Error);
        else
          view_.message("Locked user pincode", "The user pincode is locked.\r\n", Icon::Error);
        return fm.end();
      case CKR_USER_TYPE_INVALID:
        return view_.message("problem in changing user pincode",
                             "To change user pincode, you should login to token.\r\n", Icon::Error);
      default:
        return view_.message(
            "Invalid user pincode",
            "Changing pin failed. The pin might not meet the minimum pin complexity requirements "
            "of the device.\r\n",
            Icon::Error);
    }
  };
  runSecretForm(kDlgChangePin, "Change pincode",
                {{kBox1003, FieldKind::Password, "Old pincode:"},
                 {kBox1006, FieldKind::Password, "New pincode:"},
                 {kBox1007, FieldKind::Password, "Confirm new pincode:"}},
                h);
}

void TokenManager::clearTokenCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  FormHandlers h;
  h.onOpen = [&](Form& fm) {
    // The question comes as the form opens, so declining it ends the dialog before any PIN is
    // entered.
    if (!view_.question("Warning",
                        "Initializing token removes all objects and closes all sessions.\nDo you want to "
                        "continue?\n\r"))
      return fm.end();
    fm.focus = kBox1003;
    fm.text[kBox1004] = kProposedLabel;
  };
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) return fm.end();
    PinCopy soPin{pinText(fm, kBox1003)};
    if (soPin.text.size() <= 3)
      return view_.message("Wrong pincode", "The entered SO pincode is too short.\r\n", Icon::Error);
    // The label as text followed by zero bytes to 32 bytes.
    std::string label = fm.value(kBox1004).substr(0, 32);
    // C_InitToken takes no label length and reads exactly 32 bytes, so a shorter string would be
    // read past its end. "Ketro" becomes 5 characters and 27 zero bytes.
    label.resize(32, '\0');
    // C_InitToken fails while any session with the token is open, so the program's own session has
    // to go first. This also ends any login on the token.
    f_->C_CloseAllSessions(slot);
    CK_RV rv = f_->C_InitToken(slot, bytes(soPin.text), soPin.text.size(), bytes(label));
    // Done before looking at rv, because the sessions are gone whether or not the token was
    // initialized, and the rest of the program needs sessions_[slot] to be usable again.
    openSession(slot);
    setLoginButton(slot);
    switch (rv) {
      case CKR_OK: {
        CK_TOKEN_INFO info{};
        // The label shown is read back from the token and not taken from the box, so the row shows
        // what was really stored.
        if (f_->C_GetTokenInfo(slot, &info) == CKR_OK) {
          setTokenRowLabel(info.label, slot, false);
          showTokenInfo(slot, info);
        }
        fm.end();
        return view_.message("", "Token initialized successfully.\r\n", Icon::Information);
      }
      case CKR_PIN_INCORRECT:
      case CKR_PIN_LEN_RANGE:
        // A PIN of impossible length cannot be the right one, so both results are handled as a
        // wrong PIN and the dialog stays open for another try.
        fm.text[kBox1003].clear();
        fm.focus = kBox1003;
        return view_.message("Wrong pincode", "The entered SO pincode is wrong.\r\n", Icon::Error);
      case CKR_PIN_LOCKED:
        view_.message("Locked pincode", "The SO pincode is locked.\r\n", Icon::Error);
        return fm.end();
      default:
        view_.message("Error", "An error occured.\r\n", Icon::Error);
        return fm.end();
    }
  };
  runSecretForm(
      kDlgClearToken, "Clear token",
      {{kBox1003, FieldKind::Password, "SO pincode:"}, {kBox1004, FieldKind::Text, "New token label:"}}, h);
}

// Setting a user PIN without knowing the old one needs an SO login, so each try goes through three
// steps: end a user login, log in as SO, then call C_InitPIN. The SO login can outlast a failed
// try, which is why Cancel goes through logoutSo.
void TokenManager::unblockPinCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  FormHandlers h;
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) {
      logoutSo(slot);
      return fm.end();
    }
    PinCopy soPin{pinText(fm, kBox1008)}, userPin{pinText(fm, kBox1006)}, confirm{pinText(fm, kBox1007)};
    if (userPin.text != confirm.text)
      return view_.message("Pincode mismatch", "Pincode mismatch.\r\n", Icon::Error);
    if (userPin.text.size() <= 3)
      return view_.message("Invalid user pincode", "User pincode is too short.\r\n", Icon::Error);
    CK_STATE st = logoutUser(slot);
    // A user login has been ended by now, so that case arrives here as a public session and goes
    // on to the SO login. If an earlier try left the SO logged in, the login is skipped, because a
    // second one would be refused as already logged in.
    if (st != CKS_RW_SO_FUNCTIONS) {
      CK_RV rv = loginAs(CKU_SO, soPin.text);
      if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
        fm.focus = kBox1008;
        return view_.message("Wrong SO pincode", "The SO old pincode is wrong.\r\n", Icon::Error);
      }
      if (rv == CKR_PIN_LOCKED)
        return view_.message("Locked SO pincode", "The SO pincode is locked.\r\n", Icon::Error);
      if (rv != CKR_OK)
        return view_.message("SO login failure", "An error occured during SO login.\r\n", Icon::Error);
    }
    CK_RV rv = f_->C_InitPIN(sessions_[slot], bytes(userPin.text), userPin.text.size());
    if (rv == CKR_OK) {
      view_.message("", "User pincode initialized successfully.\r\n", Icon::Information);
      f_->C_Logout(sessions_[slot]);
      setLoginButton(slot);
      return fm.end();
    }
    // The SO stays logged in here, so the next press goes straight to C_InitPIN with the new
    // entry. Cancelling instead ends that login.
    if (rv == CKR_PIN_LEN_RANGE) {
      fm.focus = kBox1006;
      return view_.message("Invalid user pincode",
                           "Init pin failed. The pin does not meet the minimum pin length requiement of the "
                           "device.\r\n",
                           Icon::Error);
    }
    view_.message(
        "Initialize pin error",
        "Init pin failed. The pin might not meet the minimum pin complexity requirements of the device.\r\n",
        Icon::Error);
    // Unlike the length error above, this ends the SO login while the dialog stays open, so the
    // next try logs in again with the SO PIN box.
    f_->C_Logout(sessions_[slot]);
    setLoginButton(slot);
  };
  runSecretForm(kDlgUnblock, "Unblock user pincode",
                {{kBox1008, FieldKind::Password, "SO pincode:"},
                 {kBox1006, FieldKind::Password, "User pincode:"},
                 {kBox1007, FieldKind::Password, "Confirm User pincode:"}},
                h);
}

// Follows the same course as unblocking, but with C_SetPIN at the end: in the SO state that call
// changes the SO PIN. The old PIN therefore serves twice, once for the login and once as the proof
// C_SetPIN asks for.
void TokenManager::changeSoPinCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  FormHandlers h;
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) {
      logoutSo(slot);
      return fm.end();
    }
    PinCopy oldPin{pinText(fm, kBox1003)}, newPin{pinText(fm, kBox1006)}, confirm{pinText(fm, kBox1007)};
    if (newPin.text != confirm.text)
      return view_.message("Pincode mismatch", "Pincode mismatch.\r\n", Icon::Error);
    if (oldPin.text.size() <= 3)
      return view_.message("Invalid user pincode", "The entered old pincode is too short.\r\n", Icon::Error);
    CK_STATE st = logoutUser(slot);
    // For the results that finish the dialog after the SO login: logs out, refreshes the display
    // and closes. Results that return without it keep both the dialog and the SO login.
    auto logoutEnd = [&] {
      f_->C_Logout(sessions_[slot]);
      setLoginButton(slot);
      fm.end();
    };
    if (st != CKS_RW_SO_FUNCTIONS) {
      CK_RV rv = loginAs(CKU_SO, oldPin.text);
      if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
        fm.focus = kBox1003;
        return view_.message("Wrong SO pincode", "The old SO pincode is wrong.\r\n", Icon::Error);
      }
      if (rv == CKR_PIN_LOCKED) {
        view_.message("Locked SO pincode", "The SO pincode is locked.\r\n", Icon::Error);
        return fm.end();
      }
      if (rv != CKR_OK) {
        view_.message("SO login failure", "An error occured during SO login.\r\n", Icon::Error);
        return fm.end();
      }
    }
    CK_RV rv = f_->C_SetPIN(sessions_[slot], bytes(oldPin.text), oldPin.text.size(), bytes(newPin.text),
                            newPin.text.size());
    switch (rv) {
      case CKR_OK:
        view_.message("Successful change pin", "The SO pincode changed successfully.\r\n", Icon::Information);
        return logoutEnd();
      // Can come up when the SO was already logged in, because the typed old PIN was then not
      // tried by loginAs. The login is kept, so a corrected entry again goes directly to C_SetPIN.
      case CKR_PIN_INCORRECT:
        return view_.message("Wrong SO pincode", "The old SO pincode is wrong.\r\n", Icon::Error);
      case CKR_PIN_LEN_RANGE:
        return view_.message(
            "Invalid user pincode",
            "Changing SO pincode failed.\rThe enetered pin does not meet minimum length requirement "
            "of the device.\r\n",
            Icon::Error);
      case CKR_PIN_LOCKED:
        view_.message("Locked SO pincode", "The SO pincode is locked.\r\n", Icon::Error);
        return logoutEnd();
      default:
        view_.message(
            "Invalid user pincode",
            "Changing pin failed. The pin might not meet the minimum pin complexity requirements of the "
            "device.\r\n",
            Icon::Error);
        return logoutEnd();
    }
  };
  runSecretForm(kDlgChangeSoPin, "Change SO pincode",
                {{kBox1003, FieldKind::Password, "Old SO pincode:"},
                 {kBox1006, FieldKind::Password, "New SO pincode:"},
                 {kBox1007, FieldKind::Password, "Confirm New pincode:"}},
                h);
}

// Gives a token without a user PIN the default one from the settings, with no dialog. It works
// only while the token still has the SO PIN held in the settings.
void TokenManager::setDefaultPinCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  CK_TOKEN_INFO info{};
  if (f_->C_GetTokenInfo(slot, &info) != CKR_OK)
    return view_.message("Set default pincode error", "General error occured.\r\n", Icon::Error);
  // Checked before the SO login so that a PIN the user has already chosen is not replaced.
  if (info.flags & CKF_USER_PIN_INITIALIZED)
    return view_.message("Error in setting default pin", "User pin has been already set.\r\n", Icon::Error);
  CK_RV rv = loginAs(CKU_SO, settings_.builtInSoPin);
  if (rv != CKR_OK) {
    // A user login is not ended first, as the unblock dialog does, but reported. A wrong PIN here
    // means that the SO PIN no longer equals the one in the settings.
    const char* text = rv == CKR_PIN_INCORRECT ? "SO pincode is chagnged. Can't set pin.\r\n"
                       : rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                           ? "User is logged in. Can't set pin.\r\n"
                           : "General error occured. Can't set pin.\r\n";
    view_.message("Error in set pin", text, Icon::Error);
    return setLoginButton(slot);
  }
  const std::string& pin = settings_.defaultUserPin;
  if (f_->C_InitPIN(sessions_[slot], bytes(pin), pin.size()) != CKR_OK)
    view_.message("Error in set pin", "General error occured. Can't set pin.\r\n", Icon::Error);
  else
    view_.message("Successful set pin", "User pincode is set to " + pin, Icon::Information);
  // Reached after success and failure alike, so the SO login does not outlast this command.
  f_->C_Logout(sessions_[slot]);
  setLoginButton(slot);
}

}  // namespace tokman
