// The login, select-certificate, signature and wait panels, in English and Persian.
#pragma once
#include <memory>
#include <string>

#include "plat/dialog.h"

namespace webapi {

enum class Panel { Login, SelectCertificate, Signature, Wait };

// English when the dialog language is "en", Persian otherwise.
bool englishDialogs();
plat::DialogSpec panelSpec(Panel panel, bool english);
// The handlers of a panel; the signature panel also gets the signer key ID and the text to show.
plat::DialogHandlers panelHandlers(Panel panel, const std::string& keyId = "",
                                   const std::string& display = "");

// Runs a panel until it closes; 0, or 2002 when it cannot be shown. The outcome is in signSession.
int runPanel(Panel panel, const std::string& keyId = "", const std::string& display = "");
// The wait panel with the wait cursor, for as long as the object lives (null when it cannot be shown).
std::unique_ptr<plat::WaitPanel> showWaitPanel();

// Fixed texts of the panels and their message boxes.
enum class Text {
  TokenPrompt,
  CertificatePrompt,
  NoTokenChosen,
  NoCertificateToSign,
  NoCertificateToSelect,
  EmptyPin,
  WrongPin,
  PinLength,
  CloseQuestion,
  SignerKeyId,
  ValidSignerCertificate,
};
std::string text(Text which);
// The wrong-PIN warning that names the attempts left.
std::string wrongPinText(int remaining);

}  // namespace webapi
