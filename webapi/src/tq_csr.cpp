// "TQ_GenCSR": a PKCS#10 request built and signed on the token.
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// The export receives the two lists as bare pointer arrays without a count, so both must have
// exactly these sizes.
constexpr int kSubjectTexts = 17, kAltNameTexts = 7;
constexpr size_t kKeyIdLimit = 1023, kElementLimit = 4095;
// Each request text the export writes: room for any key the token makes.
constexpr size_t kRequestText = 65536;

}  // namespace

// Uses the signing session that the program keeps for all requests: it clears the old signing
// state, logs in on the token, has the core build the request, replies, and then logs out as the
// page's flag asks.
void genCSRMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  SignSession& s = app().signSession;
  // Done before the request is even parsed, so a malformed one also drops the previous signer
  // certificate and signature.
  resetSharedState();
  s.signerCertificate.clear();
  s.signature.clear();
  s.resetSignMech = true;
  std::string csr, pem;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opCSR\": \"%s\",  \"tq_opX509CSR\": \"%s\" }", {csr, pem});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  const json_tok* keyIdTok = call.find("tq_ipKeyId");
  const json_tok* profileTok = call.find("tq_ipProfile");
  const json_tok* altTok = call.find("tq_ipSubAltName");
  const json_tok* lenTok = call.find("tq_ipKeyLen");
  const json_tok* x931Tok = call.find("tq_ipX931GenKey");
  const json_tok* extractTok = call.find("tq_ipExtractable");
  const json_tok* resetTok = call.find("tq_ipResetSignMechFlag");
  if (!keyIdTok || !profileTok || !altTok || !lenTok || !x931Tok || !extractTok)
    return finish(kBadInputJson, __LINE__);
  std::string keyId, subject[kSubjectTexts], altNames[kAltNameTexts];
  int count = 0, keyLen = 0, x931 = 0, extractable = 0, reset = 0;
  ParamBlock block;
  int rc = call.copyText(keyIdTok, keyId, kKeyIdLimit, true);
  // The array is looked up again by name; the token found above only proved that it is there.
  // Elements that are not filled stay empty strings and are still passed on.
  if (rc == 0) rc = call.textArray("tq_ipProfile", kSubjectTexts, kElementLimit, subject, count);
  if (rc == 0) rc = call.textArray("tq_ipSubAltName", kAltNameTexts, kElementLimit, altNames, count);
  if (rc == 0) rc = call.number(lenTok, keyLen, 0, kIntMax, kBadKeyLength);
  if (rc == 0) rc = call.number(x931Tok, x931, 0, 1, kBadRandomMech);
  if (rc == 0) rc = call.number(extractTok, extractable, 0, 1, kBadExtractable);
  if (rc == 0) {
    // The reset flag sits between the user type and the logout flag in the checking order.
    rc = call.textArray("tq_ipTokenFilterParams", 10, 4095, app().tokenFilterParams, count);
    if (rc == 0) rc = call.number(call.find("tq_ipLoginType"), block.loginType, 0, 1, kBadLoginType);
    if (rc == 0) rc = call.number(call.find("tq_ipLoginUserType"), block.loginUserType, 0, 1, kBadUserType);
    if (rc == 0) rc = call.number(resetTok, reset, 0, 1, kBadResetFlag);
    if (rc == 0)
      rc = call.number(call.find("tq_ipLogoutAfterSign"), block.logoutFlag, 0, kIntMax, kBadLogoutFlag);
  }
  // The request is signed with a key on the token, so the login must succeed before genCSR is
  // called. A failed login returns below without the logout step.
  if (rc == 0) rc = loginStep(call, block, -1);
  if (rc != 0) return finish(rc, __LINE__);
  const char* subjectFields[kSubjectTexts];
  const char* altNameFields[kAltNameTexts];
  // These pointers borrow from the strings above, which must stay unchanged until the export has
  // returned.
  for (int i = 0; i < kSubjectTexts; ++i) subjectFields[i] = subject[i].c_str();
  for (int i = 0; i < kAltNameTexts; ++i) altNameFields[i] = altNames[i].c_str();
  OutputBuffer csrOut, pemOut;
  if (!allocate(csrOut, kRequestText) || !allocate(pemOut, kRequestText)) {
    rc = kNoMemory;
  } else {
    auto fn = app().core.fn<genCSR_fn>("genCSR");
    // The export's rc is looked at only when the call itself succeeded, and the two texts are
    // taken only when rc is 0. An error reply therefore carries both members empty.
    if (!fn || fn(keyId.c_str(), subjectFields, altNameFields, keyLen, x931, extractable, reset,
                  csrOut.data(), pemOut.data(), &rc) != 0)
      rc = kNoCoreFunction;
    else if (rc == 0)
      csr = bufferText(csrOut), pem = bufferText(pemOut);
  }
  // The reply is made before the logout, so the code the page sees is that of the request, not of
  // the logout.
  finish(rc, __LINE__);
  // The logout step also runs after a failed genCSR and is given its code. Only kNoMemory skips
  // it, which leaves the login as it is.
  if (rc != kNoMemory) logoutStep(call, block.logoutFlag, rc);
}

}  // namespace webapi
