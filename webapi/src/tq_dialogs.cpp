/*
 * Builds the login, certificate, signature and wait panels as plain descriptions and supplies the
 * handlers that react while a panel is open. runPanel joins the two: panelSpec lays out the
 * controls in the dialog language, panelHandlers picks the callbacks, and plat::runDialog drives
 * them. Handlers hand nothing back directly; they leave code, message, certificate and signature
 * in app().signSession. They read the rows that the last token or certificate walk left in
 * app().entries, so a caller fills those before opening a panel and reads the session after it.
 */
#include "tq_dialogs.h"

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_flows.h"
#include "tq_tokens.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

using plat::ControlKind;
using plat::DialogControl;

// Control ids tie a layout in panelSpec to the handlers, which compare the id given to onCommand
// with them. Several panels share ids such as kListCaption and kPin, so only within one panel must
// they be distinct.
enum Ids {
  kRefreshTokens = 8,
  kSignerList = 1003,
  kSignButton = 1004,
  kPin = 1005,
  kListCaption = 1006,
  kPinCaption = 1007,
  kSelectButton = 1012,
  kDataPanel = 1014,
  kRefreshCerts = 1018,
  kLoginButton = 1020,
  kTokenList = 1021,
  kCloseLogin = 1022,
  kClosePanel = 1023,
  kChoiceFrame = 1025,
  kDataFrame = 1026,
  kWaitText = 1027,
  kLoginFrame = 1,
  kSelectFrame = 2,
};

// One text in both languages. The brace lists in panelSpec rely on the English text standing
// first.
struct Pair {
  const char* en;
  const char* fa;
};

// Indexed by the numeric value of Text, so the rows must keep the order of that enum:
// Text::EmptyPin is 5 and reads the sixth row. Adding a row to one and not to the other shifts the
// texts after it or reads past the end.
const Pair kTexts[] = {
    {"Please select your Token from the list...", "...لطفاً توکن خود را از لیست انتخاب نمائید"},
    {"Please select your certificate from the list...", "...لطفاً گواهی خود را از لیست انتخاب نمائید"},
    {"Please select your token from the list before the operation.",
     ".لطفاً قبل از عملیات، توکن خود را از لیست انتخاب نمائید"},
    {"Please select your certificate from the list before the operation.",
     ".لطفاً قبل از عملیات امضاء، گواهی خود را از لیست انتخاب نمائید"},
    {"Please select your certificate from the list...", ".لطفاً گواهی خود را از لیست انتخاب نمائید"},
    {"Please enter your token PIN.", ".لطفاً جهت ورود به توکن، پین کد خود را وارد نمائید"},
    {"The PIN is incorrect. The PIN is locked if you incorrectly enter the PIN several times.",
     "پینکد اشتباه است، در صورتیکه چند بار دیگر پینکد را اشتباه وارد نمائید، توکن قفل میگردد"},
    {"The pin code should be between 4 and 36 characters.", "پین کد باید بین 4 تا 36 کاراکتر باشد "},
    {"Are you sure to close the window?", "آیا از بستن پنجره اطمینان دارید؟ "},
    {"Signer Key ID", "شناسه کلید امضاء"},
    {"Valid Signer Certificate", "اطلاعات گواهی امضاء کننده معتبر"},
};

const char* pick(const Pair& p, bool en) { return en ? p.en : p.fa; }

// Fills the fields that the controls have in common. Rarer ones, such as hidden and flat, are set
// afterwards through the pointer that add returns in panelSpec.
DialogControl control(int id, ControlKind kind, const Pair& p, bool en, const char* name = "") {
  DialogControl c;
  c.id = id;
  c.kind = kind;
  c.text = pick(p, en);
  c.name = name;
  return c;
}

// Writes code and message together, so the message a caller reads after the panel belongs to the
// code beside it.
void setOutcome(int code) {
  SignSession& s = app().signSession;
  s.resultCode = code;
  s.statusMessage = resultMessage(code);
}

// Close, asked first.
void closeAction(plat::DialogView& v) {
  // Answering no returns before anything is recorded, so the session keeps its state and the panel
  // is not closed from here.
  if (!v.question("Close", text(Text::CloseQuestion))) return;
  app().signSession.dialogClosed = 1;
  setOutcome(kDialogClosed);
  v.close();
}

// Selects the prompt line (item data -1) when the list has one.
void selectPrompt(plat::DialogView& v, int list) {
  // A sorted list may put the prompt anywhere, so it is searched by its data. Data is read from
  // the selected line, hence each line is selected in turn until one reads -1.
  for (int i = 0; i < v.itemCount(list); ++i) {
    v.selectItem(list, i);
    if (v.selectedData(list) == -1) return;
  }
  // Without a prompt line the first line is chosen, or no line (-1) when the list is empty.
  v.selectItem(list, v.itemCount(list) > 0 ? 0 : -1);
}

// A single token leaves nothing to choose, so it is added and selected without a prompt. With
// several, the prompt line is added and left selected; with none, the cleared list stays empty.
void fillTokenList(plat::DialogView& v) {
  App& a = app();
  v.clearItems(kTokenList);
  if (a.tokenCount == 1) {
    v.addItem(kTokenList, a.entries[0].tokenText, 0);
    v.selectItem(kTokenList, 0);
    return;
  }
  if (a.tokenCount > 1) {
    v.addItem(kTokenList, text(Text::TokenPrompt), -1);
    // Item data carries the index into entries, because sorting and skipped rows make a line's
    // position useless for that. With texts in rows 0 and 2 only, the lines hold the data -1, 0
    // and 2.
    for (int i = 0; i < a.tokenCount && i < kMaxEntries; ++i)
      if (!a.entries[i].tokenText.empty()) v.addItem(kTokenList, a.entries[i].tokenText, i);
    selectPrompt(v, kTokenList);
  }
}

// Runs when a panel opens and again after a refresh, hence the clearing first. It goes by
// entryCount and displayText where the token list uses tokenCount and tokenText.
void fillCertificateList(plat::DialogView& v) {
  App& a = app();
  v.clearItems(kSignerList);
  if (a.entryCount == 1) {
    v.addItem(kSignerList, a.entries[0].displayText, 0);
    v.selectItem(kSignerList, 0);
    return;
  }
  if (a.entryCount > 1) {
    v.addItem(kSignerList, text(Text::CertificatePrompt), -1);
    for (int i = 0; i < a.entryCount && i < kMaxEntries; ++i)
      if (!a.entries[i].displayText.empty()) v.addItem(kSignerList, a.entries[i].displayText, i);
    selectPrompt(v, kSignerList);
  }
}

// The row a list line stands for: its item data. The prompt line of the token list stands for row 0
// (in both languages); an empty list for none.
int chosenRow(plat::DialogView& v, int list, bool promptMeansFirst) {
  if (v.selectedPosition(list) < 0) return -1;
  int row = v.selectedData(list);
  // Without promptMeansFirst the prompt's -1 is returned as it is, and the caller's test for row <
  // 0 turns it into a warning.
  if (row < 0 && promptMeansFirst) row = 0;
  return row;
}

// 0 logged in, 1 stay (the user was told), 2 failed (code in signSession).
int pinLogin(plat::DialogView& v, int row) {
  App& a = app();
  SignSession& s = a.signSession;
  std::string pin = v.text(kPin);
  // The limit counts bytes, not characters, and is applied before the PIN is stored or passed on.
  if (pin.size() > 127) pin.resize(127);
  if (pin.empty()) {
    v.warning("Warning", text(Text::EmptyPin));
    return 1;
  }
  CertificateEntry& entry = a.entries[row];
  // The row keeps the PIN because doSign reads entry.pin after this function has returned 0. The
  // failure paths below wipe it again.
  entry.pin = pin;
  s.loginEntry = row;
  auto login = a.core.fn<login_fn>("login");
  int status = 0;
  // The return value tells whether the call itself worked, and status what came of the login. A
  // missing function or a failed call ends the panel, since typing the PIN again would not help.
  if (!login || login(s.loginUserType, entry.slotId, pin.c_str(), &status) != 0) {
    wipe(entry.pin);
    wipe(pin);
    setOutcome(kNoCoreFunction);
    return 2;
  }
  if (status == 0) {
    // doRAGUISign later compares loggedSlot with the slot of its row to decide whether this login
    // can sign without another panel.
    s.loggedSlot = s.signerSlot = entry.slotId;
    s.loggedUserType = s.loginUserType;
    s.loginPin = pin;
    wipe(pin);
    setOutcome(0);
    return 0;
  }
  // The login did not succeed: the PIN leaves the row, the local copy and the edit field before
  // any message appears, so a new try starts with an empty field.
  wipe(entry.pin);
  wipe(pin);
  v.setText(kPin, "");
  // With capi set, every non-zero status gets the general wrong-PIN text and another try; the
  // particular codes below are not looked at.
  if (a.edition.capi) {
    v.warning("Warning", text(Text::WrongPin));
    return 1;
  }
  // Here the core is asked for the attempts left. The warning names the number only when that
  // query reports status 0, for example "3 more times" for a remaining of 3; otherwise the text
  // without a number is used.
  if (status == 160) {
    auto countDown = a.core.fn<loginCountDown_fn>("loginCountDown");
    int remaining = 0, cdStatus = 0;
    if (!countDown || countDown(entry.slotId, s.loginUserType, &remaining, &cdStatus) != 0) {
      setOutcome(kNoCoreFunction);
      return 2;
    }
    v.warning("Warning", cdStatus == 0 ? wrongPinText(remaining) : text(Text::WrongPin));
    return 1;
  }
  if (status == 162) {
    v.warning("Warning", text(Text::PinLength));
    return 1;
  }
  // Any other status becomes the outcome unchanged, and both callers close the panel on 2.
  setOutcome(status);
  return 2;
}

// Whether the login panel's refresh walks the tokens only.
bool tokensOnlyWalk() {
  // True when the first field is empty, does not parse, or is 0, whatever the rest holds. With "1"
  // there, it is still true if field 2 reads as a single 0 and fields 4 and 5 are empty.
  // loginTokenMgr makes the same choice before the panel opens, so the two conditions have to be
  // changed together.
  const std::string* f = app().tokenFilterParams;
  int on = 0;
  if (f[0].empty() || str2int(f[0], on, 0, 1) != 0 || on == 0) return true;
  int kind = -1;
  // A field with a ';', such as "0;3", is never parsed and so counts as not zero.
  bool kindZero = f[2].find(';') == std::string::npos && str2int(f[2], kind, 0, 5) == 0 && kind == 0;
  return kindZero && f[4].empty() && f[5].empty();
}

plat::DialogHandlers loginHandlers() {
  plat::DialogHandlers h;
  h.onInit = fillTokenList;
  h.onCommand = [](plat::DialogView& v, int id) {
    App& a = app();
    if (id == kRefreshTokens) {
      v.setBusy(true);
      int on = 0, rc = 0;
      // An empty first field leaves rc at 0 and the walk goes ahead. One that does not parse gives
      // a non-zero code, which skips the walk and becomes the outcome.
      if (!a.tokenFilterParams[0].empty()) rc = str2int(a.tokenFilterParams[0], on, 0, 1);
      if (rc == 0)
        rc = tokensOnlyWalk() ? getTokensInfo(a.tokenFilterParams)
                              : getCertsInfo(a.tokenFilterParams, a.tokenFilterParams[4], false);
      v.setBusy(false);
      // A good walk keeps the panel open with the new rows; a failed one closes it with the walk's
      // code.
      if (rc == 0) return fillTokenList(v);
      setOutcome(rc);
      return v.close();
    }
    if (id == kLoginButton) {
      // The prompt line has become row 0 by the time of the check, so the warning is left for an
      // empty list or a row beyond tokenCount.
      int row = chosenRow(v, kTokenList, true);
      if (row < 0 || row >= a.tokenCount) {
        v.warning("Warning", text(Text::NoTokenChosen));
        return;
      }
      v.setBusy(true);
      int outcome = pinLogin(v, row);
      v.setBusy(false);
      if (outcome == 1) return;
      // pinLogin has already used this value and copied it to loggedUserType, so it can go back to
      // 1 for the next login.
      if (outcome == 0) a.signSession.loginUserType = 1;
      return v.close();
    }
    if (id == kCloseLogin) closeAction(v);
  };
  h.onCloseRequest = closeAction;
  return h;
}

// Serves two panels: without signature the opening step only fills the list, with it the signer is
// also preselected and the data shown. keyId and display are captured by value because the
// handlers run after this function has returned.
plat::DialogHandlers certificateHandlers(bool signature, const std::string& keyId,
                                         const std::string& display) {
  plat::DialogHandlers h;
  h.onInit = [signature, keyId, display](plat::DialogView& v) {
    fillCertificateList(v);
    if (!signature) return;
    App& a = app();
    // The row's key ID is compared with the upper-case form, so a caller's "ab12" finds the row
    // "AB12".
    std::string wanted = toUpper(keyId);
    // An empty key ID or "0" names no particular signer; a certificate is then taken only if it is
    // the single one.
    if (!keyId.empty() && keyId != "0") {
      // When no certificates were counted, the rows of the token walk are searched instead.
      int rows = a.entryCount > 0 ? a.entryCount : a.tokenCount;
      for (int i = 0; i < rows && i < kMaxEntries; ++i) {
        if (a.entries[i].keyId != wanted) continue;
        v.setText(kListCaption,
                  text(a.entries[i].displayText.empty() ? Text::SignerKeyId : Text::ValidSignerCertificate));
        a.signSession.signerCertificate = a.entries[i].certificate;
        // The matching line is chosen, so that Sign takes it.
        for (int p = 0; p < v.itemCount(kSignerList); ++p) {
          // The line is found by its data, not its position: with a prompt on top, row 0 stands at
          // position 1.
          v.selectItem(kSignerList, p);
          if (v.selectedData(kSignerList) == i) break;
        }
        break;
      }
      v.setFocus(kPin);
    } else if (a.entryCount == 1) {
      v.setText(kListCaption, text(Text::ValidSignerCertificate));
      a.signSession.signerCertificate = a.entries[0].certificate;
    }
    // panelSpec creates the signer list hidden in the signature layout, so it would stay invisible
    // without this step.
    v.showControl(kRefreshCerts, true);
    v.showControl(kSignerList, true);
    std::string shown;
    for (const std::string& piece : splitString(display, "\n")) shown += piece + "\n";
    v.setText(kDataPanel, shown);
  };
  h.onCommand = [](plat::DialogView& v, int id) {
    App& a = app();
    SignSession& s = a.signSession;
    if (id == kRefreshCerts) {
      // The certificate belongs to rows that are about to be replaced, so it is dropped before the
      // walk and stays empty if the walk fails.
      s.signerCertificate.clear();
      v.setBusy(true);
      int rc = getCertsInfo(a.tokenFilterParams, s.usage, false);
      v.setBusy(false);
      if (rc == 0) return fillCertificateList(v);
      setOutcome(rc);
      return v.close();
    }
    if (id == kSignButton) {
      // Cleared at each press, so that a code or signature of an earlier attempt is not taken for
      // this one's.
      s.resultCode = 0;
      s.statusMessage.clear();
      s.signature.clear();
      int row = chosenRow(v, kSignerList, false);
      if (row < 0 || row >= a.entryCount) {
        v.warning("Warning", text(Text::NoCertificateToSign));
        return;
      }
      v.setBusy(true);
      int outcome = pinLogin(v, row);
      if (outcome == 1) {
        v.setBusy(false);
        return;
      }
      // doSign needs the PIN that pinLogin has just put in the row, and it sets its own outcome.
      // On 2 the code is already in the session, so the panel closes in both cases.
      if (outcome == 0) doSign(row);
      v.setBusy(false);
      return v.close();
    }
    if (id == kSelectButton) {
      // Cleared before the check, so a press without a choice leaves no certificate from an
      // earlier one.
      s.signerCertificate.clear();
      int row = chosenRow(v, kSignerList, false);
      if (row < 0 || row >= a.entryCount) {
        v.warning("Warning", text(Text::NoCertificateToSelect));
        return;
      }
      // No login is made here; the certificate left in the session is what doGUISelectCertificate
      // gives its caller.
      s.signerCertificate = a.entries[row].certificate;
      return v.close();
    }
    if (id == kClosePanel) closeAction(v);
  };
  h.onCloseRequest = closeAction;
  return h;
}

}  // namespace

// The comparison is exact: "EN" gives Persian.
bool englishDialogs() { return app().dialogLanguage == "en"; }

std::string text(Text which) { return pick(kTexts[static_cast<int>(which)], englishDialogs()); }

std::string wrongPinText(int n) {
  if (englishDialogs())
    return "The PIN is incorrect. The PIN is locked if you incorrectly enter the PIN " + std::to_string(n) +
           " more times.";
  return " پینکد اشتباه است، در صورتیکه " + std::to_string(n) +
         " بار دیگر پینکد را اشتباه وارد نمائید، توکن قفل میگردد  ";
}

// Reads no application state, so the same arguments give the same layout; the language has to be
// passed in by the caller.
plat::DialogSpec panelSpec(Panel panel, bool en) {
  plat::DialogSpec s;
  s.rightToLeft = !en;
  s.fontFamily = en ? "DejaVu Sans" : "Noto Sans Arabic";
  s.fontPointSize = 9;
  const Pair refresh{"Refresh", "بروزرساني"}, pin{"PIN", "پین کد"}, close{"Close", "خروج"};
  // Use the returned pointer at once, as the lines setting flat and hidden do: the next push_back
  // may move the controls.
  auto add = [&](DialogControl c) {
    s.controls.push_back(c);
    return &s.controls.back();
  };
  switch (panel) {
    case Panel::Login:
      s.title = en ? "Mirabex Web API Secure Login Panel  v1.4 " : "پنل ورود امن Mirabex نسخه 1.4";
      add(control(kLoginFrame, ControlKind::GroupBox, {"Secure Login Panel", "پنل ورود امن به توکن"}, en));
      add(control(kListCaption, ControlKind::Label, {"Tokens List", "لیست توکنهای متصل به سیستم"}, en));
      add(control(kTokenList, ControlKind::SortedDropDown, {"", ""}, en));
      add(control(kRefreshTokens, ControlKind::Button, refresh, en, "refresh"));
      add(control(kPinCaption, ControlKind::Label, pin, en));
      add(control(kPin, ControlKind::PasswordEdit, {"", ""}, en));
      add(control(kLoginButton, ControlKind::Button, {"Login", "ورود به توکن"}, en, "login"))->flat = !en;
      add(control(kCloseLogin, ControlKind::Button, close, en, "close"))->flat = !en;
      s.enterButton = kLoginButton;
      break;
    case Panel::SelectCertificate:
      s.title = en ? "Mirabex Web API Select Certificate Panel  v1.4 " : "پنل انتخاب گواهي Mirabex نسخه 1.4";
      add(control(kSelectFrame, ControlKind::GroupBox, {"Select Certificates Panel", "پنل انتخاب گواهی"},
                  en));
      add(control(kListCaption, ControlKind::Label, {"Certificates List", "لیست گواهی توکنها"}, en));
      add(control(kSignerList, ControlKind::SortedDropDown, {"", ""}, en));
      add(control(kRefreshCerts, ControlKind::Button, refresh, en, "refresh"));
      add(control(kSelectButton, ControlKind::Button, {"Select ", "انتخاب گواهی"}, en, "select"));
      add(control(kClosePanel, ControlKind::Button, close, en, "close"));
      break;
    case Panel::Signature:
      s.title = en ? "Mirabex Web API Digital Signature Panel v1.4  " : "پنل امضای دیجیتال Mirabex نسخه 1.4";
      add(control(kDataFrame, ControlKind::GroupBox, {"Data To Be Sign Panel", "متن امضاء"}, en));
      add(control(kDataPanel, ControlKind::TextPanel, {"", ""}, en));
      add(control(kChoiceFrame, ControlKind::GroupBox,
                  {"Digital Signature Panel", "انتخاب گواهی و امضاي دیجیتال"}, en));
      add(control(kListCaption, ControlKind::Label, {"Certificates List", "لیست گواهی توكنها"}, en));
      add(control(kSignerList, ControlKind::DropDown, {"", ""}, en))->hidden = true;
      add(control(kRefreshCerts, ControlKind::Button, refresh, en, "refresh"));
      add(control(kPinCaption, ControlKind::Label, pin, en));
      add(control(kPin, ControlKind::PasswordEdit, {"", ""}, en));
      add(control(kSignButton, ControlKind::Button, {"Sign", "امضاء"}, en, "sign"));
      add(control(kClosePanel, ControlKind::Button, close, en, "close"));
      s.enterButton = kSignButton;
      break;
    case Panel::Wait:
      s.title = "";
      s.fontFamily = en ? "DejaVu Serif" : "Noto Sans Arabic";
      s.fontPointSize = en ? 12 : 11;
      add(control(kWaitText, ControlKind::Label,
                  {"Operations in progress, please wait ...", "... در حال انجام عملیات؛ لطفاً منتظر بمانید"},
                  en));
      break;
  }
  return s;
}

// The certificate panel reuses the signature panel's handlers with the flag off and ignores keyId
// and display. The wait panel has no commands to answer and gets empty handlers.
plat::DialogHandlers panelHandlers(Panel panel, const std::string& keyId, const std::string& display) {
  switch (panel) {
    case Panel::Login:
      return loginHandlers();
    case Panel::SelectCertificate:
      return certificateHandlers(false, "", "");
    case Panel::Signature:
      return certificateHandlers(true, keyId, display);
    case Panel::Wait:
      break;
  }
  return {};
}

// A refused login or a panel closed by the user also gives 0, so callers have to test the
// session's resultCode next, as loginTokenMgr does.
int runPanel(Panel panel, const std::string& keyId, const std::string& display) {
  plat::DialogSpec spec = panelSpec(panel, englishDialogs());
  plat::DialogHandlers handlers = panelHandlers(panel, keyId, display);
  return plat::runDialog(spec, handlers) ? 0 : static_cast<int>(kDialogFailed);
}

// Callers hold the result in an inner block, so the wait panel is gone before the next panel
// opens.
std::unique_ptr<plat::WaitPanel> showWaitPanel() {
  return plat::showWaitPanel(panelSpec(Panel::Wait, englishDialogs()));
}

}  // namespace webapi
