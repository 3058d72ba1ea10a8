// Certificate requests through the core library, and certificate and PFX import.
#include <algorithm>

#include "cert_import.h"
#include "fileio.h"
#include "manager.h"

namespace tokman {

namespace {

constexpr int kDlgCsr = 117, kDlgPfx = 112;
// The two statics are written by the handlers: one shows the selected key's ID or the note that a
// pair will be generated, the other the progress text while the worker runs.
constexpr int kBoxKeySize = 1017, kBoxCsrPin = 1024, kKeyIdStatic = 1040, kProgressStatic = 1041;
constexpr int kBoxPfxPassword = 1003, kCheckChain = 1009, kCheckExtractable = 1010;
constexpr const char* kCsrError = "CSR Generation Error";

// The message of a failed binding of the core library: its fixed text, and a line with the cause.
std::string bindFailureText(int rc, const CoreLibrary& core) {
  // Results other than the two named ones share the general text, and the library's own cause is
  // added on a second line in each case.
  const char* text = rc == kBindNoLibrary        ? "Can not load VXE dll"
                     : rc == kBindCryptokiFailed ? "Can not set cryptoki"
                                                 : "An error occured";
  return std::string(text) + "\r\n" + core.bindError();
}
constexpr const char* kNoKeyNote = "No Key ID is selected. An RSA key pair will be generated.";

// Text boxes and where their values go: subject entry (0-15) or alternative-name entry (100 + n).
const std::pair<int, int> kFieldPlacement[] = {
    {1003, 0}, {1004, 1}, {1005, 2},   {1006, 3},   {1010, 6},   {1008, 7},
    {1007, 8}, {1009, 9}, {1021, 100}, {1016, 103}, {1015, 104},
};
// The names are passed on as text, and the table's order fixes their order in the result.
const std::pair<int, const char*> kKeyUsage[] = {
    {1018, "digitalSignature"}, {1019, "nonRepudiation"}, {1025, "keyEncipherment"}, {1028, "cRLSign"}};
const std::pair<int, const char*> kExtendedKeyUsage[] = {
    {1031, "serverAuth"}, {1030, "clientAuth"}, {1032, "OCSPSigning"}, {1033, "timeStamping"}};
// Everything the user can operate in the CSR dialog, OK and Cancel included. The whole set is
// disabled while a request runs, so a new input control has to be added here too.
const int kCsrInputs[] = {1003, 1004, 1005, 1006,       1007,        1008,  1009,     1010,
                          1015, 1016, 1021, 1018,       1019,        1025,  1028,     1031,
                          1030, 1032, 1033, kBoxCsrPin, kBoxKeySize, kIdOk, kIdCancel};

// Joins the names of the checked boxes in table order. With 1018 and 1025 checked the result is
// "digitalSignature, keyEncipherment"; with none checked it is empty.
template <size_t N>
std::string usageText(const Form& form, const std::pair<int, const char*> (&names)[N]) {
  std::string out;
  for (const auto& [box, name] : names) {
    if (!form.isChecked(box)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

struct Secret {
  std::string text;
  ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

}  // namespace

// The core library is given a token's position among the present tokens, not its slot number. With
// present slots 3 and 7, slot 7 gives 1. A slot that is not in the list is passed on as its own
// number.
int TokenManager::tokenPosition(const std::vector<CK_SLOT_ID>& present, CK_SLOT_ID slot) {
  auto at = std::find(present.begin(), present.end(), slot);
  return at != present.end() ? static_cast<int>(at - present.begin()) : static_cast<int>(slot);
}

// Builds its form directly and not through runSecretForm, because it sets its own OK caption, so
// it must also wipe the form itself. Opening picks the key, OK checks the input and logs in
// through the core library, and csrWorker then makes the request.
void TokenManager::csrCommand() {
  Form form;
  form.resource = kDlgCsr;
  form.caption = "Generate CSR";
  form.okText = "Generate CSR";
  form.fields = {{1050, FieldKind::Static, "Generating CSR for key ID:"},
                 {kKeyIdStatic, FieldKind::Static, ""},
                 {kBoxKeySize, FieldKind::Choice, "RSA Key Length:", {"1024", "2048"}},
                 {1003, FieldKind::Text, "Country:"},
                 {1004, FieldKind::Text, "Common Name:"},
                 {1005, FieldKind::Text, "Organization:"},
                 {1006, FieldKind::Text, "Organization Unit:"},
                 {1007, FieldKind::Text, "Serial Number:"},
                 {1008, FieldKind::Text, "Given Name:"},
                 {1009, FieldKind::Text, "Sur Name:"},
                 {1010, FieldKind::Text, "Email Address:"},
                 {1015, FieldKind::Text, "User Principal Name:"},
                 {1016, FieldKind::Text, "Uniform Resource Identifier (URI):"},
                 {1021, FieldKind::Text, "DNS Name (Domain Name):"},
                 {1018, FieldKind::Check, "Digital Signature"},
                 {1019, FieldKind::Check, "Non Repudation"},
                 {1025, FieldKind::Check, "Key Encipherment"},
                 {1028, FieldKind::Check, "CRL Signing"},
                 {1031, FieldKind::Check, "Server Authentication"},
                 {1030, FieldKind::Check, "Client Authentication"},
                 {1032, FieldKind::Check, "OCSP Signing"},
                 {1033, FieldKind::Check, "Time Stamp"},
                 {kBoxCsrPin, FieldKind::Password, "Token Pincode:"},
                 {kProgressStatic, FieldKind::Static, ""}};
  // Shared by both handlers and the worker. The key ID is set once on opening and lasts through
  // all tries, while the other values are collected again at each press of OK.
  CsrInputs inputs;
  FormHandlers h;
  h.onOpen = [&](Form& fm) {
    fm.focus = 1003;
    fm.text[kBoxKeySize] = "2048";
    if (!takeDialogToken()) {
      view_.message("Warning", "No token is selected. Please select a token first", Icon::Warning);
      return fm.end();
    }
    std::vector<int> selected = view_.selectedObjectRows();
    std::string keyId;
    // The first selected row counts. Its key ID is empty when the object is not a key, and the
    // request then goes on as if nothing were selected.
    if (!selected.empty() && static_cast<size_t>(selected.front()) < objects_.size())
      keyId = objects_[selected.front()].keyId;
    if (!keyId.empty()) {
      inputs.keyId = keyId.substr(0, 299);
      fm.text[kKeyIdStatic] = inputs.keyId;
      // An existing key already has its length, so the choice applies only to a pair that is to be
      // generated.
      fm.disabled.insert(kBoxKeySize);
    } else {
      fm.text[kKeyIdStatic] = kNoKeyNote;
    }
  };
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) return fm.end();
    CK_SLOT_ID slot = dialogToken_;
    // Empty boxes are skipped below, so without this a value the user deleted after a failed try
    // would still go into the next request.
    inputs.subject.fill("");
    inputs.altNames.fill("");
    int rc = core_.bind(settings_.corePath, module_.path());
    if (rc != kBindOk) return view_.message(kCsrError, bindFailureText(rc, core_), Icon::Error);
    for (const auto& [box, target] : kFieldPlacement) {
      std::string value = fm.value(box).substr(0, 299);
      if (value.empty()) continue;
      // Targets from 100 up go to the alternative names: box 1016 has 103 and fills altNames[3],
      // while box 1008 has 7 and fills subject[7].
      if (target >= 100)
        inputs.altNames[target - 100] = value;
      else
        inputs.subject[target] = value;
    }
    Secret pin{fm.value(kBoxCsrPin).substr(0, 39)};
    // The limits differ from those of the other PIN dialogs: three characters are enough here, and
    // up to 39 are passed on.
    if (pin.text.size() <= 2)
      return view_.message("Token pincode invalid",
                           "The entered token pincode is too short. Please enter a valid pin", Icon::Error);
    inputs.keyUsage = usageText(fm, kKeyUsage);
    inputs.extendedKeyUsage = usageText(fm, kExtendedKeyUsage);
    // The library's status is compared with the PKCS#11 result codes. Results that a corrected PIN
    // or a later try may cure keep the dialog open; device errors, a missing token and unknown
    // codes end it.
    int status = core_.login(1, tokenPosition(present_, slot), pin.text);
    switch (status) {
      case 0:
        break;
      case CKR_GENERAL_ERROR:
      case CKR_DEVICE_ERROR:
        view_.message(kCsrError, "General device error occured", Icon::Error);
        return fm.end();
      case CKR_PIN_INCORRECT:
        return view_.message(kCsrError, "Token pin is wrong", Icon::Error);
      case CKR_PIN_LOCKED:
        return view_.message(kCsrError, "Token pin is locked", Icon::Error);
      case CKR_TOKEN_NOT_PRESENT:
        view_.message(kCsrError, "Token is not connected to the system", Icon::Error);
        return fm.end();
      case CKR_USER_PIN_NOT_INITIALIZED:
        return view_.message(kCsrError, "Token pin is not initalized", Icon::Error);
      default:
        view_.message(kCsrError, "An unknown error occured", Icon::Error);
        return fm.end();
    }
    inputs.keyBits = fm.value(kBoxKeySize) == "1024" ? 1024 : 2048;
    if (core_.setSignMech() != 0) return view_.message(kCsrError, "Error in Setting Sign mech", Icon::Error);
    for (int id : kCsrInputs) fm.disabled.insert(id);
    fm.text[kProgressStatic] = "Generating CSR, Please wait...";
    CK_STATE st = 0;
    // The library's login can change the state of the program's own session, so the status cell is
    // brought up to date before the long wait.
    if (sessionState(slot, st)) setLoginStatusCell(true, st, slot);
    view_.setBusy(true);
    bool end = false;
    // The worker has finished when this returns: inputs and end are locals passed by reference,
    // and end is read on the next line.
    runWorker([&] { csrWorker(slot, inputs, end); });
    if (end) return fm.end();
    // A failed request: the dialog takes another try.
    for (int id : kCsrInputs) fm.disabled.erase(id);
    // The loop above has enabled the key length as well, so it is locked again when a key was
    // selected.
    if (!inputs.keyId.empty()) fm.disabled.insert(kBoxKeySize);
    fm.text.erase(kProgressStatic);
  };
  view_.runForm(form, h);
  form.wipe();
}

// Creates the request and puts the program's session back in order afterwards. endDialog stays
// false in just one case, a failed exGenCsr, which lets the user correct the input and try again.
void TokenManager::csrWorker(CK_SLOT_ID slot, const CsrInputs& inputs, bool& endDialog) {
  // Each way out has to reset busy_ and the view's busy display. Both are cleared before the
  // result is reported, so the messages and the save dialog do not appear in the busy state.
  busy_ = true;
  int rc = core_.bind(settings_.corePath, module_.path());
  if (rc != kBindOk) {
    view_.message(kCsrError, bindFailureText(rc, core_), Icon::Error);
    view_.setBusy(false);
    busy_ = false;
    endDialog = true;
    return;
  }
  std::string base64, pem;
  int status = core_.exGenCsr(inputs, base64, pem);
  view_.setBusy(false);
  busy_ = false;
  if (status != 0) {
    view_.message("CSR Generation error", coreResultText(status), Icon::Error);
    // The next press of OK binds the library again, so a new try does not depend on this binding.
    core_.unload();
    return;
  }
  // The order matters: log out, test whether the session still exists, reopen it if not, and only
  // then read the state for the display.
  f_->C_Logout(sessions_[slot]);
  CK_SESSION_INFO info{};
  if (f_->C_GetSessionInfo(sessions_[slot], &info) != CKR_OK) {
    // The library's login closed the program's sessions of the token.
    f_->C_CloseAllSessions(slot);
    if (!openSession(slot)) view_.message("General error in opening session", "Error", Icon::Error);
  }
  CK_STATE st = 0;
  bool known = sessionState(slot, st);
  setLoginStatusCell(known, st, slot);
  // The login caption also steers loginCommand, so it must not remain at "Log out" once the user
  // login is gone.
  if (!(known && st == CKS_RW_USER_FUNCTIONS)) view_.setButtonText(kCmdLogin, "Login");
  refreshButtons(slot);
  core_.unload();
  auto path = view_.chooseSaveFile({"PEM file (*.pem)", "*.pem", "pem", ""});
  // Cancelling the file choice drops the request without a message. The dialog ends in either
  // case, and also when writing fails.
  if (path && !writeRegularFile(*path, pem))
    view_.message("CSR saving error", "saving CSR to the file failed", Icon::Error);
  endDialog = true;
}

void TokenManager::importCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  auto path = view_.chooseOpenFile({"Certficate & PFX files (*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12)",
                                    "*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12;*.pfx;*.p12", "", ""});
  if (!path) return;
  // The result carries two kinds of code in one number: small values describe the file, and values
  // above 10 are a PKCS#11 result plus 10. CKR_ARGUMENTS_BAD is 7 and arrives as 17;
  // CKR_DEVICE_MEMORY is 49 and arrives as 59.
  int rc = importCertificateFile(f_, sessions_[slot], *path);
  if (rc > 10) {
    if (rc == 10 + static_cast<int>(CKR_ARGUMENTS_BAD))
      view_.message("Certificate error", "Out of range argument supplied.\n\r", Icon::Error);
    else if (rc == 10 + static_cast<int>(CKR_DEVICE_MEMORY))
      view_.message("Device memory", "Insuffiecient device memory to store certificate.\n\r", Icon::Error);
    else
      view_.message("General error", "General error occured.\n\r", Icon::Error);
    return;
  }
  if (rc == kCertIsPfx) {
    CK_STATE st = 0;
    // A PFX brings a private key, which needs a user login to be stored. The state is read from
    // the session itself, not from the button caption.
    if (sessionState(slot, st) && st == CKS_RW_USER_FUNCTIONS)
      pfxDialog(slot, *path);
    else
      view_.message("Login required", "To import pfx you must login first.\n\r", Icon::Warning);
    return;
  }
  if (rc == kCertInvalid)
    return view_.message("Invalid file", "This is not a valid certificate or pfx file.\n\r", Icon::Error);
  // The list is emptied first because runListing reads the token's objects afresh; this way the
  // new certificate appears without old rows beside it.
  view_.clearObjects();
  runListing(slot);
}

void TokenManager::pfxDialog(CK_SLOT_ID slot, const std::string& path) {
  FormHandlers h;
  h.onOpen = [](Form& fm) {
    fm.text[kBoxPfxPassword].clear();
    fm.checked.clear();
    fm.focus = kBoxPfxPassword;
  };
  h.onButton = [&](Form& fm, int button) {
    if (button != kIdOk) return fm.end();
    Secret password{fm.value(kBoxPfxPassword).substr(0, 99)};
    // One character is refused, two are accepted, and at most 99 are passed on.
    if (password.text.size() < 2)
      return view_.message("Invalid password", "Please enter valid pfx password.\r\n", Icon::Warning);
    PfxOptions options;
    options.importChain = fm.isChecked(kCheckChain);
    options.extractable = fm.isChecked(kCheckExtractable);
    view_.setBusy(true);
    int rc = importPfxFile(f_, sessions_[slot], path, password.text, options);
    // Cleared before the result is looked at, so that every branch below, with its message or new
    // listing, runs outside the busy state.
    view_.setBusy(false);
    if (rc == 0) {
      view_.clearObjects();
      runListing(slot);
      return fm.end();
    }
    // The one import failure that keeps the dialog open, since another password may work. The
    // remaining failures concern the file or the token, so they fall through to the end of the
    // dialog.
    if (rc == kPfxWrongPassword)
      return view_.message("Wrong password", "The specified pfx password is incorrect\r", Icon::Error);
    if (rc == kPfxBadPath || rc == kPfxCannotOpen)
      view_.message("PFX error", "An internal error occured. Can't open PFX file.\r", Icon::Error);
    else if (rc == kPfxInvalid)
      view_.message("PFX error", "The pfx file is invalid.\r", Icon::Error);
    else if (rc == 10 + static_cast<int>(CKR_DEVICE_MEMORY))
      view_.message("Insufficient device memory", "Device memory is insufficient for importing pfx.\r",
                    Icon::Error);
    else if (rc > 10)
      view_.message("General error", "General error occured.\r", Icon::Error);
    fm.end();
  };
  runSecretForm(kDlgPfx, "Import pfx properties",
                {{kBoxPfxPassword, FieldKind::Password, "PFX Password: "},
                 {kCheckChain, FieldKind::Check, "Import chain certificates"},
                 {kCheckExtractable, FieldKind::Check, "Make private key extractable"}},
                h);
}

}  // namespace tokman
