// "TQ_InjectCert", "TQ_Import", "TQ_DeleteObject", "TQ_GenSymmetricKey" and "TQ_GenKeyPair".
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_flows.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// Handles requests that write, create or delete objects through exports of the core library. Each
// handler tokenizes the request, checks its values one after another until the first error, calls
// one export and replies with the result code and its outputs. An export reports twice: a nonzero
// return value becomes kNoCoreFunction, while its own result arrives through the last pointer
// argument. Import and key pair generation also take a parameter block, log in before the export
// and run the logout step after the reply, using the slot kept in the shared sign session.
constexpr size_t kObjectLimit = 8195, kPasswordLimit = 255, kKeyIdLimit = 255, kLabelLimit = 99;
// The exports take no capacity: room for any information text or key ID they write.
constexpr size_t kOutputText = 65536;

// Object handles travel as 32-bit numbers, as the module's handles do on the original platform.
unsigned long handleOf(int value) { return static_cast<unsigned long>(static_cast<unsigned int>(value)); }

}  // namespace

// Passes the certificate text to the export and returns the information text it writes. That text
// is sent even when the export's own result is an error.
void injectCertMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string info;
  // Captures info by reference, so an early return replies with an empty text and the last call
  // with what the export wrote.
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opInformation\": \"%s\" }", {info});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string cert;
  if (int rc = call.copyText(call.find("tq_ipCertificate"), cert, kObjectLimit, true))
    return finish(rc, __LINE__);
  OutputBuffer out;
  // The buffer must exist before the export runs, since the export is given a bare pointer and no
  // size.
  if (!allocate(out, kOutputText)) return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<injectCert_fn>("injectCert");
  int rc = 0;
  if (!fn || fn(cert.c_str(), out.data(), &rc) != 0) return finish(kNoCoreFunction, __LINE__);
  info = bufferText(out);
  finish(rc, __LINE__);
}

// Imports an object of type 0 to 3 and replies with its key ID and the length of that ID. The
// login belongs to the parameter block, so the slot may change between reading the request and
// calling the export.
void importMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  SignSession& s = app().signSession;
  std::string keyId;
  int keyIdLength = 0;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opKeyID\": \"%s\",  \"tq_opKeyIDLen\": %d }", {keyId, keyIdLength});
  };
  // Unlike the other methods of the parameter block, the shared state of earlier requests stays.
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* slotTok = call.find("tq_ipSlotId");
  const json_tok* sessionTok = call.find("tq_ipSessionType");
  const json_tok* typeTok = call.find("tq_ipObjectType");
  const json_tok* objectTok = call.find("tq_ipObject");
  const json_tok* passTok = call.find("tq_ipPKCS12Pass");
  // The five members must be present whatever the object type, so a request without a password
  // still has to send tq_ipPKCS12Pass.
  if (!slotTok || !sessionTok || !typeTok || !objectTok || !passTok) return finish(kBadInputJson, __LINE__);
  int slot = 0, session = 0, type = 0;
  std::string object, password;
  ParamBlock block;
  // Each check runs only while rc is 0, so the first bad value decides the code that is reported
  // and later ones are not looked at.
  int rc = call.number(slotTok, slot, 0, kIntMax, kBadSlot);
  if (rc == 0) rc = call.number(sessionTok, session, 0, 1, kBadSessionType);
  if (rc == 0) rc = call.number(typeTok, type, 0, 3, kBadObjectType);
  if (rc == 0) rc = call.copyText(objectTok, object, kObjectLimit, true);
  if (rc == 0) rc = call.copyText(passTok, password, kPasswordLimit, true);
  // A PKCS#12 file is read from the user's disk: only for pages the configuration names.
  if (rc == 0 && type == 3 && !app().config.originCheck) rc = kFileAccess;
  if (rc == 0) rc = readParamBlock(call, block);
  // Login comes last in the chain, so a request with a bad value never reaches the token.
  if (rc == 0) rc = loginStep(call, block, s.loggedSlot);
  if (rc != 0) {
    // The password is wiped on this early return as well as on the normal path; a new return after
    // it is copied needs the same.
    wipe(password);
    return finish(rc, __LINE__);
  }
  // After a login the object goes to the slot logged in to, not the one named in the request; with
  // loginType 0 the request's slot stands.
  if (block.loginType != 0) slot = s.loggedSlot;
  OutputBuffer out;
  // A failure from here on sets rc instead of returning, because the logout step at the end must
  // still follow the login.
  if (!allocate(out, kOutputText)) {
    rc = kNoMemory;
  } else {
    auto fn = app().core.fn<import_fn>("import");
    int length = 0;
    if (!fn || fn(slot, session, type, object.c_str(), password.c_str(), out.data(), &length, &rc) != 0) {
      rc = kNoCoreFunction;
    } else {
      keyId = bufferText(out);
      // Holds the reported length to the text in hand: for a 40-character ID, a length of -1 or 70
      // becomes 40, while 20 stays 20.
      keyIdLength =
          length < 0 || static_cast<size_t>(length) > keyId.size() ? static_cast<int>(keyId.size()) : length;
    }
  }
  wipe(password);
  finish(rc, __LINE__);
  // Runs after the reply, so its outcome cannot change the answer already sent; rc tells it how
  // the import ended.
  logoutStep(call, block.logoutFlag, rc);
}

// Deletes by type, key ID and handle, and replies with the code and message alone. It has no login
// step of its own.
void deleteObjectMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const json_tok* typeTok = call.find("tq_ipObjectType");
  const json_tok* keyIdTok = call.find("tq_ipObjectKeyID");
  const json_tok* handleTok = call.find("tq_ipObjectHandle");
  if (!typeTok || !keyIdTok || !handleTok) return call.finish(kBadInputJson, __LINE__);
  int type = 0, handle = 0;
  std::string keyId;
  int rc = call.number(typeTok, type, 0, 3, kBadObjectType);
  // The full int range is accepted because a handle above 2147483647 travels as a negative number:
  // -1 becomes 4294967295 in handleOf.
  if (rc == 0) rc = call.number(handleTok, handle, kIntMin, kIntMax, kBadObjectHandle);
  if (rc == 0) rc = call.copyText(keyIdTok, keyId, kKeyIdLimit, true);
  if (rc == 0) {
    auto fn = app().core.fn<deleteObj_fn>("deleteObj");
    if (!fn || fn(type, keyId.c_str(), handleOf(handle), &rc) != 0) rc = kNoCoreFunction;
  }
  call.finish(rc, __LINE__);
}

// Creates a secret key from mechanism, label, length and two flags, and replies with its handle.
void genSymmetricKeyMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  unsigned long handle = 0;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    // The handle is narrowed to an int for %d, so a large one appears negative, the form
    // deleteObjectMethod turns back with handleOf.
    call.replyMembers(code, " \"tq_opKeyHandle\": %d }", {static_cast<int>(code == 0 ? handle : 0)});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* mechTok = call.find("tq_ipKeyGenMech");
  const json_tok* labelTok = call.find("tq_ipKeyLabel");
  const json_tok* lenTok = call.find("tq_ipKeyLen");
  const json_tok* extractTok = call.find("tq_ipExtractable");
  const json_tok* sensitiveTok = call.find("tq_ipSensitive");
  if (!mechTok || !labelTok || !lenTok || !extractTok || !sensitiveTok)
    return finish(kBadInputJson, __LINE__);
  int mech = 0, length = 0, extractable = 0, sensitive = 0;
  std::string label;
  // Ranges are checked here; whether a length suits the mechanism is left to the export, as any
  // value from 0 up passes.
  int rc = call.number(mechTok, mech, 0, 2, kBadKeyGenMech);
  if (rc == 0) rc = call.number(lenTok, length, 0, kIntMax, kBadKeyLength);
  if (rc == 0) rc = call.number(extractTok, extractable, 0, 1, kBadExtractable);
  if (rc == 0) rc = call.number(sensitiveTok, sensitive, 0, 1, kBadExtractable);
  if (rc == 0) rc = call.copyText(labelTok, label, kLabelLimit, true);
  if (rc != 0) return finish(rc, __LINE__);
  auto fn = app().core.fn<genSymmetricKey_fn>("genSymmetricKey");
  if (!fn || fn(mech, label.c_str(), length, extractable, sensitive, &handle, &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  finish(rc, __LINE__);
}

// Creates a key pair on the token reached through the parameter block. fail covers errors before
// the export, where no logout follows; later errors fall through to the common reply and the
// logout step.
void genKeyPairMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  SignSession& s = app().signSession;
  // Comes before tokenizing, so even a malformed request clears what earlier requests left in the
  // shared state.
  resetSharedState();
  auto fail = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code,
                      " \"tq_opSlotId\": %d,  \"tq_opPrvKeyHandle\": %d,  \"tq_opPubKeyHandle\": %d,  "
                      "\"tq_opKeyId\": \"\"}",
                      {0, 0, 0});
  };
  if (!call.tokenize()) return fail(kBadInputJson, __LINE__);
  const json_tok* labelTok = call.find("tq_ipKeyLabel");
  const json_tok* lenTok = call.find("tq_ipKeyLen");
  const json_tok* x931Tok = call.find("tq_ipX931GenKey");
  const json_tok* extractTok = call.find("tq_ipExtractable");
  const json_tok* sensitiveTok = call.find("tq_ipSensitive");
  if (!labelTok || !lenTok || !x931Tok || !extractTok || !sensitiveTok) return fail(kBadInputJson, __LINE__);
  int length = 0, x931 = 0, extractable = 0, sensitive = 0;
  std::string label;
  ParamBlock block;
  int rc = call.number(lenTok, length, 0, kIntMax, kBadKeyLength);
  if (rc == 0) rc = call.number(x931Tok, x931, 0, 1, kBadRandomMech);
  if (rc == 0) rc = call.number(extractTok, extractable, 0, 1, kBadExtractable);
  if (rc == 0) rc = call.number(sensitiveTok, sensitive, 0, 1, kBadExtractable);
  if (rc == 0) rc = call.copyText(labelTok, label, kLabelLimit, true);
  if (rc == 0) rc = readParamBlock(call, block);
  if (rc == 0) rc = loginStep(call, block, s.loggedSlot);
  if (rc != 0) return fail(rc, __LINE__);
  unsigned long privateKey = 0, publicKey = 0;
  OutputBuffer keyIdOut;
  std::string keyId;
  // As in importMethod, running out of memory after the login must not skip the logout step, so it
  // is recorded in rc.
  if (!allocate(keyIdOut, kOutputText)) {
    rc = kNoMemory;
  } else {
    auto fn = app().core.fn<genKeyPair_fn>("genKeyPair");
    if (!fn || fn(label.c_str(), length, x931, extractable, sensitive, &privateKey, &publicKey,
                  keyIdOut.data(), &rc) != 0)
      rc = kNoCoreFunction;
    else
      keyId = bufferText(keyIdOut);
  }
  // The export may have written handles before it failed; clearing them keeps a failed reply from
  // naming keys.
  if (rc != 0) privateKey = publicKey = 0, keyId.clear();
  call.logResult(rc, __LINE__);
  call.replyMembers(rc,
                    " \"tq_opSlotId\": %d,  \"tq_opPrvKeyHandle\": %d,  \"tq_opPubKeyHandle\": %d,  "
                    "\"tq_opKeyId\": \"%s\"}",
                    {s.loggedSlot, static_cast<int>(privateKey), static_cast<int>(publicKey), keyId});
  logoutStep(call, block.logoutFlag, rc);
}

}  // namespace webapi
