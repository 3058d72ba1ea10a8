// "TQ_InitializeToken", "TQ_InitializeUserPIN", "TQ_Login", "TQ_Logout", "TQ_CheckToken",
// "TQ_GetSlotCount", "TQ_GetSlotInfo", "TQ_ChangePIN" and "TQ_GetTokenSessionInfo".
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_flows.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "tq_tokens.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

// Turns web requests about tokens into calls of the core library and sends the outcome back as
// JSON. A handler wraps the connection in a MethodCall and, where it takes input, tokenizes the
// request, looks up its members and range-checks them before taking an export by name. Two results
// are kept apart: a missing export or a nonzero return becomes kNoCoreFunction, while the status
// the export writes through its last pointer is the code the page sees. Login, logout and session
// info also use the state held in app(), such as signSession, the filter entries and the token
// rows.
constexpr size_t kShortPinLimit = 99, kPinCodeLimit = 1023, kChangePinLimit = 255;

// Gives 0 or a nonzero code the caller must stop on. The upper bound is kIntMax, so a slot beyond
// the number present passes here and is left for the core to judge.
int readSlot(const MethodCall& call, const json_tok* t, int& slot) {
  return call.number(t, slot, 0, kIntMax, kBadSlot);
}

// "TQ_InitializeToken" and "TQ_InitializeUserPIN": slot, one text, the SO PIN.
template <class Fn>
void initializeMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, const char* textMember,
                      const char* exportName, bool originOnly) {
  MethodCall call(nc, hm, m.name);
  // Wiping a token is for pages the configuration names, never for any page.
  if (originOnly && !app().config.originCheck) return call.finish(kOriginRefused, __LINE__);
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  const json_tok* textTok = call.find(textMember);
  const json_tok* soTok = call.find("tq_ipSOPIN");
  if (!slotTok || !textTok || !soTok) return call.finish(kBadInputJson, __LINE__);
  int slot = 0;
  std::string text, soPin;
  int rc = readSlot(call, slotTok, slot);
  // Each step runs only while rc is 0, so the first failure is the code reported and the core is
  // not called with half-read input.
  if (rc == 0) rc = call.copyText(textTok, text, kShortPinLimit, true);
  if (rc == 0) rc = call.copyText(soTok, soPin, kShortPinLimit, true);
  if (rc == 0) {
    // rc is 0 on entry and the export overwrites it with its own status; kNoCoreFunction replaces
    // that status when the call itself did not go through.
    auto fn = app().core.fn<Fn>(exportName);
    if (!fn || fn(slot, text.c_str(), soPin.c_str(), &rc) != 0) rc = kNoCoreFunction;
  }
  // Reached by good and failed reads alike, since no return stands between the first copy and this
  // point; the core has finished with c_str() by now.
  wipe(soPin);
  // The shared text is a label for one method and a PIN for the other, and only the PIN needs
  // erasing.
  if (std::string(textMember) == "tq_ipUserPIN") wipe(text);
  call.finish(rc, __LINE__);
}

}  // namespace

void initializeTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  initializeMethod<initializeToken_fn>(nc, hm, m, "tq_ipLabel", "initializeToken", true);
}

// Passes false for originOnly, so this method works even when the configuration has no origin
// check, unlike token initialization.
void initializeUserPINMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  initializeMethod<initializeUserPIN_fn>(nc, hm, m, "tq_ipUserPIN", "initializeUserPIN", false);
}

void loginMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  App& a = app();
  // Runs before the request is parsed, so even a malformed login resets the shared state.
  resetSharedState();
  // The nested object is opened once but closed by two braces: the second ends the reply itself,
  // as the single brace does in the other formats here.
  auto reply = [&](int code, int slotId, const std::string& tokenText) {
    call.replyMembers(code, " \"tq_opTokenInfo\": { \"tq_opSlotId\": %d , \"tq_opTokenInfo\": \"%s\"}}",
                      {slotId, tokenText});
  };
  // Keeps the reply's shape on failure. Slot 0 is also a valid slot number, so a page has to look
  // at the code and not at the slot.
  auto fail = [&](int code, int line) {
    call.logResult(code, line);
    reply(code, 0, "");
  };
  if (!call.tokenize()) return fail(kBadInputJson, __LINE__);
  const json_tok* loginTypeTok = call.find("tq_ipLoginType");
  const json_tok* userTok = call.find("tq_ipUserType");
  const json_tok* slotTok = call.find("tq_ipSlotId");
  const json_tok* pinTok = call.find("tq_ipPincode");
  // The login type is not among the members required here; a null token for it goes on to
  // call.number, which decides the outcome.
  if (!userTok || !slotTok || !pinTok) return fail(kBadInputJson, __LINE__);
  int userType = 0, slot = 0, loginType = 0, count = 0;
  std::string pin;
  int rc = call.number(userTok, userType, 0, 1, kBadUserType);
  if (rc == 0) rc = readSlot(call, slotTok, slot);
  if (rc == 0) rc = call.copyText(pinTok, pin, kPinCodeLimit, true);
  if (rc == 0) rc = call.number(loginTypeTok, loginType, 0, 1, kBadLoginType);
  // The filter is optional: without the member, the shared entries stay as they were after the
  // reset above.
  if (rc == 0 && call.find("tq_ipTokenFilterParams"))
    rc = call.textArray("tq_ipTokenFilterParams", 10, 4095, a.tokenFilterParams, count);
  if (rc != 0) {
    wipe(pin);
    return fail(rc, __LINE__);
  }
  rc = loginTokenMgr(loginType, userType, slot, pin);
  wipe(pin);
  a.signSession.loginUserType = 1;
  // Logged before the next step changes rc, so the log keeps kAlreadyLoggedIn while the page is
  // told 0.
  std::string where = call.where(__LINE__);
  writeLog(rc, kRecordError, resultMessage(rc, &where));
  if (rc == kAlreadyLoggedIn) rc = 0;
  int entry = a.signSession.loginEntry;
  // loginEntry indexes the entries table, so it is bounds-checked first. With rc 0 and an entry of
  // -1, the page gets code 0, slot 0 and an empty text.
  if (rc != 0 || entry < 0 || entry >= kMaxEntries) return reply(rc, 0, "");
  reply(rc, a.entries[entry].slotId, a.entries[entry].tokenText);
}

void logoutMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  if (!slotTok) return call.finish(kBadInputJson, __LINE__);
  int slot = 0;
  int rc = readSlot(call, slotTok, slot);
  if (rc == 0) {
    auto logout = app().core.fn<logout_fn>("logout");
    if (!logout || logout(slot, &rc) != 0) rc = kNoCoreFunction;
    // The page ended its login of that slot: nothing is kept to sign with it or to log it in again.
    SignSession& s = app().signSession;
    // Depends on the call having gone through, not on its status: a nonzero status from the core
    // still drops the login, but kNoCoreFunction keeps it. Logging out another slot leaves it
    // alone.
    if (rc != kNoCoreFunction && slot == s.loggedSlot) {
      // readSlot accepts nothing below 0, so -1 matches no slot, and getCertsInfo then lists no
      // token keys for any slot.
      s.loggedSlot = -1;
      wipe(s.loginPin);
    }
  }
  call.finish(rc, __LINE__);
}

void checkTokenMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int present = 0;
  // Captures present by reference, so the reply carries its value at the time of the call: 0 for
  // input errors, the core's answer later.
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opPresent\": %d  }", {present});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  if (!slotTok) return finish(kBadInputJson, __LINE__);
  int slot = 0;
  if (int rc = readSlot(call, slotTok, slot)) return finish(rc, __LINE__);
  auto checkToken = app().core.fn<checkToken_fn>("checkToken");
  int rc = 0;
  if (!checkToken || checkToken(slot, &present, &rc) != 0) {
    // A call that failed may already have written present, so it is put back to 0.
    present = 0;
    rc = kNoCoreFunction;
  }
  finish(rc, __LINE__);
}

void getSlotCountMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  int count = 0, rc = 0;
  auto getSlotCount = app().core.fn<getSlotCount_fn>("getSlotCount");
  if (!getSlotCount || getSlotCount(&count, &rc) != 0) rc = kNoCoreFunction;
  // A successful count of zero is reported as kNoToken. The next line then clears the count for
  // any error, so a status of failure with a count of 3 goes out as 0.
  if (rc == 0 && count == 0) rc = kNoToken;
  if (rc != 0) count = 0;
  call.logResult(rc, __LINE__);
  call.replyMembers(rc, " \"tq_opSlotCount\": %d  }", {count});
}

void getSlotInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string texts[4];
  // The texts are still empty on the early exits, so an error reply has all four members with
  // empty values.
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code,
                      " \"tq_opLabel\": \"%s\",  \"tq_opManufacturerID\": \"%s\",  \"tq_opModel\": \"%s\",  "
                      "\"tq_opSerialNumber\": \"%s\" }",
                      {texts[0], texts[1], texts[2], texts[3]});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  if (!slotTok) return finish(kBadInputJson, __LINE__);
  int slot = 0;
  if (int rc = readSlot(call, slotTok, slot)) return finish(rc, __LINE__);
  // The token's fields are at most 32 characters; the room beyond is a margin for any module.
  OutputBuffer out[4];
  for (auto& b : out)
    if (!allocate(b, 1024)) return finish(kNoMemory, __LINE__);
  auto getSlotInfo = app().core.fn<getSlotInfo_fn>("getSlotInfo");
  int rc = 0;
  if (!getSlotInfo || getSlotInfo(slot, out[0].data(), out[1].data(), out[2].data(), out[3].data(), &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  // Done whatever status rc holds, so texts the core wrote alongside an error are sent too.
  // Trimming turns a padded "ABC   " into "ABC".
  for (int i = 0; i < 4; ++i) texts[i] = trimWhite(bufferText(out[i]));
  finish(rc, __LINE__);
}

void changePINMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  resetSharedState();
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const json_tok* oldTok = call.find("tq_ipOldPIN");
  const json_tok* newTok = call.find("tq_ipNewPIN");
  if (!oldTok || !newTok) return call.finish(kBadInputJson, __LINE__);
  std::string oldPin, newPin;
  ParamBlock block;
  int rc = call.copyText(oldTok, oldPin, kChangePinLimit, true);
  if (rc == 0) rc = call.copyText(newTok, newPin, kChangePinLimit, true);
  if (rc == 0) rc = readParamBlock(call, block);
  // changePIN takes no slot, only the two PINs, so the login has to come first. A failure here
  // returns before logoutStep is reached.
  if (rc == 0) rc = loginStep(call, block, -1);
  if (rc != 0) {
    wipe(oldPin);
    wipe(newPin);
    return call.finish(rc, __LINE__);
  }
  auto changePIN = app().core.fn<changePIN_fn>("changePIN");
  if (!changePIN || changePIN(oldPin.c_str(), newPin.c_str(), &rc) != 0) rc = kNoCoreFunction;
  wipe(oldPin);
  wipe(newPin);
  call.finish(rc, __LINE__);
  // Comes after finish, so the page gets the result of the PIN change and not that of the logout.
  logoutStep(call, block.logoutFlag, rc);
}

void getTokenSessionInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  App& a = app();
  // The four values sent start at -1, which is what bad input or a failed filter returns; the
  // remaining elements are 0 and are not sent.
  int info[10] = {-1, -1, -1, -1};
  auto finish = [&](int code, int line) {
    // These two codes give zeros in place of -1, also when they come from the certificate walk and
    // not from the session call.
    if (code == kNoCoreFunction || code == kNoMemory) info[0] = info[1] = info[2] = info[3] = 0;
    call.logResult(code, line);
    call.replyMembers(
        code,
        " \"tq_opSlotID\": %d,  \"tq_opFlags\": %d,  \"tq_opState\": %d,  \"tq_opDeviceError\": "
        "%d  }",
        {info[0], info[1], info[2], info[3]});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotID");
  if (!slotTok) return finish(kBadInputJson, __LINE__);
  int slot = 0, count = 0;
  if (int rc = readSlot(call, slotTok, slot)) return finish(rc, __LINE__);
  if (int rc = call.textArray("tq_ipTokenFilterParams", 10, 4095, a.tokenFilterParams, count))
    return finish(rc, __LINE__);
  // An empty first entry counts as on for this check, though getCertsInfo treats the same empty
  // entry as no filter. "0" ends the call with kBadSlot.
  int on = 1;
  const std::string* f = a.tokenFilterParams;
  if (!f[0].empty() && str2int(f[0], on, 0, 1) != 0) return finish(kBadTokenFilter, __LINE__);
  if (on == 0) return finish(kBadSlot, __LINE__);
  // Rebuilds the shared rows from the filter, with entry 4 as the certificate usage; an empty
  // usage skips that test.
  if (int rc = getCertsInfo(f, f[4], false)) return finish(rc, __LINE__);
  // The first row supplies the slot for the core call below, so at least one must exist.
  if (a.entryCount == 0) return finish(kNoProperCertificate, __LINE__);
  auto getTokenSessionInfo = a.core.fn<getTokenSessionInfo_fn>("getTokenSessionInfo");
  // A separate buffer keeps whatever a failed call wrote out of the reply; the first four of its
  // ten values are copied once the call has gone through.
  int block[10] = {0};
  int rc = 0;
  if (!getTokenSessionInfo || getTokenSessionInfo(a.entries[0].slotId, block, &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  for (int i = 0; i < 4; ++i) info[i] = block[i];
  finish(rc, __LINE__);
}

}  // namespace webapi
