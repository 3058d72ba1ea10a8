// "TQ_SetSignMech", "TQ_SelectCertificate" and "TQ_Sign".
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_dialogs.h"
#include "tq_flows.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "tq_tokens.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Chooses a signing mechanism, lets the user pick a certificate, and signs data in a panel or
// silently. The handlers share the sign session and the table of token entries: parameters go in,
// getCertsInfo fills the table, and the panel or doSign leaves certificate, signature and result
// code for the reply. Selection and signing begin by clearing the previous outcome here, before
// they tokenize, so even a malformed request cannot answer with old results. The slot logged in to
// is kept, because signing uses it to decide whether a session can be reused.
void resetForSigning() {
  SignSession& s = app().signSession;
  s.resultCode = 0;
  s.dialogClosed = 0;
  s.statusMessage.clear();
  s.signerCertificate.clear();
  clearTokenFilterParams();
}

// The row of the silent match: the first with the key ID on the token logged in to (on any token when
// none is), so that the certificate named is the one of the key that signs.
int matchKeyId(const std::string& keyId) {
  const App& a = app();
  // Entries are compared in upper case, so "0a1f" in a request finds "0A1F".
  const std::string wanted = toUpper(keyId);
  const int slot = a.signSession.loggedSlot;
  for (int i = 0; i < a.entryCount; ++i)
    if (a.entries[i].keyId == wanted && (slot == -1 || a.entries[i].slotId == slot)) return i;
  return -1;
}

}  // namespace

// Checks five numbers, records three in the session and passes them all to the export. The salt
// length and hash for the mask function go in a PssParams block.
void setSignMechMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyShort(code);
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* t[] = {call.find("tq_ipSignatureFormat"), call.find("tq_ipSignHashAlg"),
                         call.find("tq_ipSignMechanism"), call.find("tq_ipSaltLen"), call.find("tq_ipMgf")};
  // No member is optional here, including the two PSS values when another mechanism is chosen.
  for (const json_tok* tok : t)
    if (!tok) return finish(kBadInputJson, __LINE__);
  int format = 0, hash = 0, mech = 0;
  PssParams pss{0, 0};
  int rc = call.number(t[0], format, 0, 3, kBadSignFormat);
  if (rc == 0) rc = call.number(t[1], hash, 0, 5, kBadSignHashAlg);
  if (rc == 0) rc = call.number(t[2], mech, 0, 2, kBadSignMechanism);
  // Any int is accepted, negative ones included; judging the salt length is left to the export.
  if (rc == 0) rc = call.number(t[3], pss.saltLen, kIntMin, kIntMax, kBadSaltLength);
  if (rc == 0) rc = call.number(t[4], pss.mgfHashAlg, kIntMin, kIntMax, kBadMgf);
  if (rc != 0) return finish(rc, __LINE__);
  SignSession& s = app().signSession;
  // Stored before the export is looked up, so the session holds these values even if the call then
  // fails.
  s.signHashAlg = hash;
  s.signMechanism = mech;
  s.signFormat = format;
  auto setSignMech = app().core.fn<setSignMech_fn>("setSignMech");
  int status = 0;
  if (!setSignMech || setSignMech(format, hash, mech, &pss, &status) != 0)
    return finish(kNoCoreFunction, __LINE__);
  finish(status, __LINE__);
}

// Lists matching certificates, then opens the selection panel, which leaves its choice in
// s.signerCertificate.
void selectCertificateMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  App& a = app();
  SignSession& s = a.signSession;
  resetForSigning();
  auto finish = [&](int code, int line) {
    // The reply takes the certificate from the session, so it is cleared first on any failure.
    if (code != 0) s.signerCertificate.clear();
    call.logResult(code, line);
    call.reply(jsonFormat(
        "{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\",  \"tq_opCertificate\": \"%s\" }",
        {code, resultMessage(code), s.signerCertificate}));
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string usage;
  int count = 0;
  int rc = call.copyText(call.find("tq_ipUsage"), usage, 1023, true);
  if (rc == 0) rc = call.textArray("tq_ipTokenFilterParams", 10, 4095, a.tokenFilterParams, count);
  if (rc != 0) return finish(rc, __LINE__);
  {
    // The inner block ends the wait panel's life before the selection panel opens.
    auto wait = showWaitPanel();
    if (!wait) return finish(kDialogFailed, __LINE__);
    rc = getCertsInfo(a.tokenFilterParams, usage, false);
  }
  if (rc != 0) return finish(rc, __LINE__);
  // Set just before the panel runs, once the listing has succeeded.
  s.usage = usage;
  if ((rc = runPanel(Panel::SelectCertificate)) != 0) return finish(rc, __LINE__);
  if (s.dialogClosed || s.resultCode != 0) {
    s.signerCertificate.clear();
    // A result code from the panel takes precedence; closing it with code 0 is reported as
    // kDialogClosed.
    return finish(s.resultCode ? s.resultCode : kDialogClosed, __LINE__);
  }
  finish(0, __LINE__);
}

// Runs in stages: parameters, data to be signed, reuse of a session or login, listing, signature,
// logout, reply. Failures up to the choice of the key leave through fail; after a signature was
// tried, the common end handles both outcomes.
void signMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  App& a = app();
  SignSession& s = a.signSession;
  resetForSigning();
  s.resetSignMech = true;
  s.signature.clear();
  auto reply = [&](int code, int line) {
    std::string tokenText;
    // The index is tested because loginEntry may name no entry; the token text is then empty.
    if (s.loginEntry >= 0 && s.loginEntry < kMaxEntries) tokenText = a.entries[s.loginEntry].tokenText;
    call.logResult(code, line, code == 0 ? "" : s.statusMessage);
    call.reply(
        jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\",  \"tq_opSignerCertificate\": "
                   "\"%s\",  \"tq_opSignature\": \"%s\" , \"tq_opTokenInfo\": { \"tq_opSlotId\": %d , "
                   "\"tq_opTokenInfo\": \"%s\"}}",
                   {code, code == 0 ? resultMessage(0) : resultMessage(code), s.signerCertificate,
                    s.signature, s.signerSlot, tokenText}));
  };
  // Failures before a signature was tried: empty outputs, slot -1, no logout.
  auto fail = [&](int code, int line) {
    removeTbsCopy();
    s.signerCertificate.clear();
    s.signature.clear();
    call.logResult(code, line);
    call.reply(
        jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\",  \"tq_opSignerCertificate\": "
                   "\"\",  \"tq_opSignature\": \"\" , \"tq_opTokenInfo\": { \"tq_opSlotId\": -1 , "
                   "\"tq_opTokenInfo\": \"\"}}",
                   {code, resultMessage(code)}));
  };
  // fail and reply both read the shared session, so the outputs must be final before either is
  // called.
  if (!call.tokenize()) return fail(kBadInputJson, __LINE__);
  const json_tok* kindTok = call.find("tq_ipSignMethodType");
  const json_tok* logoutTok = call.find("tq_ipLogoutAfterSign");
  const json_tok* resetTok = call.find("tq_ipResetSignMechFlag");
  const json_tok* typeTok = call.find("tq_ipTbsType");
  const json_tok* hashTok = call.find("tq_ipTbsHashAlg");
  const json_tok* tbsTok = call.find("tq_ipTbs");
  const json_tok* usageTok = call.find("tq_ipUsage");
  const json_tok* userTok = call.find("tq_ipUserType");
  const json_tok* keyTok = call.find("tq_ipSignerKeyId");
  // The reset flag and user type are not required: they start at 1 and 0.
  if (!kindTok || !logoutTok || !typeTok || !hashTok || !tbsTok || !usageTok || !keyTok)
    return fail(kBadInputJson, __LINE__);
  int reset = 1, kind = 0, logoutFlag = 0, tbsType = 0, tbsHash = 0, userType = 0, count = 0;
  std::string usage, keyId;
  int rc = call.number(resetTok, reset, 0, 1, kBadResetFlag);
  if (rc == 0 && reset == 0) s.resetSignMech = false;
  if (rc == 0) rc = call.textArray("tq_ipTokenFilterParams", 10, 4095, a.tokenFilterParams, count);
  if (rc == 0) rc = call.number(kindTok, kind, kIntMin, kIntMax, kBadSignType);
  if (rc == 0) rc = call.number(logoutTok, logoutFlag, 0, 1, kBadLogoutAfterSign);
  if (rc == 0) rc = call.number(typeTok, tbsType, 0, 4, kBadTbsType);
  if (rc == 0) rc = call.number(hashTok, tbsHash, 0, 5, kBadTbsHashAlg);
  if (rc == 0) rc = call.number(userTok, userType, 0, 1, kBadUserType);
  if (rc == 0) rc = call.copyText(usageTok, usage, 1023, true);
  if (rc == 0) rc = call.copyText(keyTok, keyId, 4095, true);
  if (rc != 0) return fail(rc, __LINE__);
  // Recorded once all the parameters have passed, so a rejected request does not change them.
  s.tbsType = tbsType;
  s.tbsHashAlg = tbsHash;

  std::string display;
  // Prepares the data before any login or panel, so unusable data is refused early; display
  // receives the text handed to doGUISign.
  if ((rc = setTBS(false, tbsType, tbsHash, kind, MethodCall::text(tbsTok), display)) != 0)
    return fail(rc, __LINE__);

  // Keys without certificate are listed when the filter is off ("0") or its entry 5 asks for them.
  bool listKeys = false;
  const std::string* f = a.tokenFilterParams;
  int v = 0;
  if (!f[0].empty() && str2int(f[0], v, 0, 1) != 0) return fail(kBadTokenFilter, __LINE__);
  if (f[0] == "0") {
    listKeys = true;
  } else {
    // v must be cleared again: with entry 0 set to "1" it still holds 1, and an empty entry 5
    // would then switch the key listing on.
    v = 0;
    if (!f[5].empty() && str2int(f[5], v, 0, 1) != 0) return fail(kBadTokenFilter, __LINE__);
    listKeys = v == 1;
  }
  // Stays -1 if no slot is logged in to or the session query reports an error, so such a session
  // is not reused.
  int state = -1;
  if (s.loggedSlot != -1) {
    auto info = a.core.fn<getTokenSessionInfo_fn>("getTokenSessionInfo");
    int block[10] = {0};
    int status = 0;
    if (!info || info(s.loggedSlot, block, &status) != 0) return fail(kNoCoreFunction, __LINE__);
    if (status == 0) state = block[2];
  }
  // Reuse needs both the state read from the token and the configuration's consent.
  const bool kept = state == 3 && a.config.keepSession;
  const bool dialogKind = isDialogKind(kind);
  bool loggedIn = false;
  // Listing keys without certificates takes a login first here. A kept session already has one,
  // and a kind without a dialog must not open one.
  if (listKeys && !kept && dialogKind) {
    rc = loginTokenMgr(1, userType, s.loggedSlot, "");
    s.loginUserType = 1;
    // An existing login serves the listing just as well, so that code is not a failure.
    if (rc != 0 && rc != kAlreadyLoggedIn) return fail(rc, __LINE__);
    loggedIn = true;
  }
  {
    // Declared outside the condition so that the panel stays up during getCertsInfo and closes at
    // the end of this block.
    std::unique_ptr<plat::WaitPanel> wait;
    if (!kept && dialogKind && !loggedIn) {
      wait = showWaitPanel();
      if (!wait) return fail(kDialogFailed, __LINE__);
    }
    // In a kept session nothing the program did since the last walk changed the tokens.
    rc = getCertsInfo(f, usage, loggedIn, kept);
  }
  if (rc != 0) return fail(rc, __LINE__);
  s.usage = usage;
  if (isNormalizeKind(kind)) s.normalizeTbs = true;

  // After a login or in a kept session the signing panel is not needed, and the key is found by
  // its ID.
  bool silent = loggedIn || kept;
  if (!silent && dialogKind) {
    if ((rc = doGUISign(keyId, display)) != 0) return fail(rc, __LINE__);
  } else if (!silent) {
    // Without a dialog, signing goes ahead if the state is 3, sessions are kept or the kind is one
    // of the four listed; other requests end with kBadSignAction.
    if (state == 3 || a.config.keepSession || kind == 0 || kind == 2 || kind == 58085 || kind == 58086)
      silent = true;
    else
      return fail(kBadSignAction, __LINE__);
  }
  if (silent) {
    int row = matchKeyId(keyId);
    // A kept walk may be older than another process's change to the token: its row is confirmed, and
    // the tokens are read again when it no longer stands (or names no such key).
    if (kept && (row < 0 || !rowStillHeld(a.entries[row]))) {
      // The last argument is false this time, unlike the first call in a kept session. The row is
      // looked up again because the new listing may have moved it.
      if ((rc = getCertsInfo(f, usage, loggedIn, false)) != 0) return fail(rc, __LINE__);
      row = matchKeyId(keyId);
    }
    // Covers a key absent from the fresh listing too; an index of -1 must not reach the entries
    // array.
    if (row < 0) return fail(kNoKeyIdOnToken, __LINE__);
    CertificateEntry& entry = a.entries[row];
    s.signerCertificate = entry.certificate;
    // A PIN from the login replaces the entry's own before doSign; an empty one leaves the entry
    // as it is.
    if (!s.loginPin.empty()) entry.pin = s.loginPin;
    // The outcome comes back through the session's result code, which is tested after the logout.
    doSign(row);
  }
  // Comes after both ways of signing and gets the result code, so it runs for a failed signature
  // as well.
  int out = logoutToken(logoutFlag, s.resultCode);
  // Forgetting the slot matters: the next request would otherwise query a session that has ended.
  if (out == 0) s.loggedSlot = -1;
  // Two codes mean no logout was needed or wanted, so they are not logged; other logout errors are
  // logged but do not change the reply.
  if (out != 0 && out != kNoPrivateSession && out != kLogoutKept) call.logResult(out, __LINE__);
  removeTbsCopy();
  int code = 0;
  // A closed dialog or an error clears certificate and signature before the reply reads them from
  // the session.
  if (s.dialogClosed || s.resultCode != 0) {
    code = s.resultCode ? s.resultCode : kDialogClosed;
    s.signerCertificate.clear();
    s.signature.clear();
  }
  reply(code, __LINE__);
}

}  // namespace webapi
