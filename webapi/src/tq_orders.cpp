// "TQ_GenCertIssueReq" and "TQ_GenCertReReq": certificate orders signed by the registration authority,
// on the token inside the export or in the signature panel between two calls.
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_flows.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// Builds a certificate order through an export and, for sign type 1, has the registration
// authority sign it in the panel. One routine serves both orders, steered by a small table of what
// differs. With sign type 0 one export call finishes the order; with sign type 1 a first call
// yields the data to be signed, the panel leaves a signature in the shared sign session, and a
// second call takes it through the same buffer. An issue order is then checked and its information
// logged. Once the parameters are accepted, each exit cleans up, replies and then runs the logout
// step.
constexpr size_t kTbsBuffer = 1000000, kOrderBuffer = 3000000, kOrderInfo = 1 << 20;
constexpr size_t kElementLimit = 4095;

// What tells the two orders apart. Member names that depend on issue alone are chosen in
// orderMethod; the records count sizes the array handed to the export.
struct OrderKind {
  bool issue;
  const char* arrayMember;
  int records;
  const char* orderMember;  // reply member of the order text
};

// 40 is also the size of the fields array in orderMethod, so a larger count here needs that array
// enlarged too.
const OrderKind kIssue = {true, "tq_ipAddInfo", 40, "tq_opCertIssueReq"};
const OrderKind kReissue = {false, "tq_ipParams", 15, "tq_opCertReReq"};

// Has two ways out: fail until the parameters are accepted, and end afterwards. Use end for a new
// return after that point, or the copy of the data, the password and the logout are left behind.
void orderMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m, const OrderKind& kind) {
  MethodCall call(nc, hm, m.name);
  App& a = app();
  SignSession& s = a.signSession;
  std::string raCert, orderText;
  // Built before tokenizing, because even the reply to unreadable input must name the order member
  // of this kind.
  const std::string members =
      std::string(" \"tq_opRACertificate\": \"%s\",  \"") + kind.orderMember + "\": \"%s\" }";
  auto reply = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, members.c_str(), {raCert, orderText});
  };
  // Failures before the export ran: empty texts and no logout.
  auto fail = [&](int code, int line) {
    raCert.clear();
    orderText.clear();
    reply(code, line);
  };
  resetSharedState();
  s.signature.clear();
  // A reissue leaves the signer certificate of an earlier request in the session; an issue order
  // drops it.
  if (kind.issue) s.signerCertificate.clear();
  s.resetSignMech = true;
  if (!call.tokenize()) return fail(kBadInputJson, __LINE__);
  const json_tok* arrayTok = call.find(kind.arrayMember);
  // The second and third parameters change meaning with the kind: request text and usage for an
  // issue order, request type and revoke reason for a reissue.
  const json_tok* secondTok = call.find(kind.issue ? "tq_ipCSR" : "tq_ipReqType");
  const json_tok* thirdTok = call.find(kind.issue ? "tq_ipUsage" : "tq_ipRevokeReason");
  const json_tok* durationTok = call.find("tq_ipDuration");
  const json_tok* passTok = kind.issue ? nullptr : call.find("tq_ipPass");
  const json_tok* slotTok = call.find("tq_ipSlotId");
  const json_tok* raUsageTok = call.find("tq_ipRACertUsage");
  const json_tok* raCertTok = call.find("tq_ipRACert");
  const json_tok* userTok = call.find("tq_ipTokenUserType");
  const json_tok* signTypeTok = call.find("tq_ipSignType");
  const json_tok* tbsTypeTok = call.find(kind.issue ? "tq_ipCertIssueReqTbsType" : "tq_ipCertReqTbsType");
  const json_tok* tbsHashTok =
      call.find(kind.issue ? "tq_ipCertIssueReqTbsHashAlg" : "tq_ipCertReqTbsHashAlg");
  const json_tok* normalizeTok = call.find("tq_ipDoNormalize");
  const json_tok* resetTok = call.find("tq_ipResetSignMechFlag");
  const json_tok* logoutTok = call.find("tq_ipLogoutAfterSign");
  // tq_ipPass is demanded for a reissue alone, since passTok is null by design for an issue order.
  // The members not tested here keep the defaults set below.
  if (!arrayTok || !secondTok || !thirdTok || !durationTok || (!kind.issue && !passTok) || !slotTok ||
      !raCertTok)
    return fail(kBadInputJson, __LINE__);

  std::vector<std::string> records(static_cast<size_t>(kind.records));
  int count = 0;
  // Records the request does not fill stay empty strings, so the export still gets a valid pointer
  // in each place.
  int rc = call.textArray(kind.arrayMember, kind.records, kElementLimit, records.data(), count);
  OutputBuffer tbs, order;
  // The extra byte leaves room for a closing zero after a text that fills the whole limit.
  if (rc == 0 && (!allocate(order, kOrderBuffer + 1) || !allocate(tbs, kTbsBuffer + 1))) rc = kNoMemory;
  std::string request, usage, password, raUsage;
  int requestType = 0, duration = 0, slot = 0, userType = 1, signType = 0, tbsType = 0, tbsHash = 0,
      normalize = 0, reset = 1, logoutFlag = 0;
  if (kind.issue) {
    if (rc == 0) rc = call.copyText(secondTok, request, 4095, true);
    if (rc == 0) rc = call.copyText(thirdTok, usage, 255, true);
    if (rc == 0) rc = call.copyText(raCertTok, raCert, 8195, true);
  } else {
    if (rc == 0) rc = call.copyText(thirdTok, usage, 99, true);  // the revoke reason
    if (rc == 0) rc = call.copyText(passTok, password, 4095, true);
    if (rc == 0) rc = call.copyText(raCertTok, raCert, 4095, true);
    if (rc == 0) rc = call.number(secondTok, requestType, 0, 3, kBadRequestType);
  }
  if (rc == 0) rc = call.number(durationTok, duration, 0, kIntMax, kBadDuration);
  if (rc == 0) rc = call.number(slotTok, slot, 0, kIntMax, kBadSlot);
  if (rc == 0) rc = call.textArray("tq_ipRATokenFilterParams", 10, 4095, a.tokenFilterParams, count);
  if (rc == 0) rc = call.number(userTok, userType, 0, 1, kBadUserType);
  if (rc == 0) rc = call.number(signTypeTok, signType, 0, 1, kBadSignType);
  if (rc == 0) rc = call.copyText(raUsageTok, raUsage, 4095, false);
  if (rc == 0) rc = call.number(tbsTypeTok, tbsType, 0, 4, kBadTbsType);
  if (rc == 0) rc = call.number(tbsHashTok, tbsHash, 0, 5, kBadTbsHashAlg);
  if (rc == 0) rc = call.number(normalizeTok, normalize, 0, 1, kBadNormalize);
  // resetSignMech was set to true above and is turned off only by a valid 0, so a bad flag leaves
  // it on.
  if (rc == 0 && (rc = call.number(resetTok, reset, 0, 1, kBadResetFlag)) == 0 && reset == 0)
    s.resetSignMech = false;
  if (rc == 0) rc = call.number(logoutTok, logoutFlag, 0, kIntMax, kBadLogoutFlag);
  if (rc != 0) {
    wipe(password);
    return fail(rc, __LINE__);
  }

  // From here every reply is followed by the logout step, and no copy of a file outlives the request.
  int status = 0;
  // logoutStep gets status, captured by reference, and not code. That is why callers write
  // end(status = kNoCoreFunction, ...): the assignment happens before the body runs, so the logout
  // step sees the same failure as the reply.
  auto end = [&](int code, int line, bool keepTexts) {
    removeTbsCopy();
    wipe(password);
    if (!keepTexts) raCert.clear(), orderText.clear();
    reply(code, line);
    logoutStep(call, logoutFlag, status);
  };
  // Without a panel there is nobody to choose a certificate, so sign type 0 needs one in the
  // request; sign type 1 opens the selection and fills raCert.
  if (raCert.empty()) {
    if (signType == 0) return end(kEmptyCertificate, __LINE__, false);
    status = doGUISelectCertificate(raUsage, raCert);
    if (status != 0) return end(status, __LINE__, false);
    if (s.dialogClosed && s.resultCode != 0) return end(status = s.resultCode, __LINE__, false);
  }
  // Sign type 0 gives phase 1 and sign type 1 gives phase 0. It is const, so both calls of the
  // panel route pass 0.
  const int phase = signType == 0 ? 1 : 0;
  int tbsLength = 0, orderLength = 0;
  const char* fields[40];
  // The pointers refer into records, which must not be changed while callExport may still run.
  for (int i = 0; i < kind.records; ++i) fields[i] = records[static_cast<size_t>(i)].c_str();
  // Returns -1 when the export is absent, which callers treat like a nonzero return; the order's
  // own result is in status. It captures by reference, so the second call sees the new tbs content
  // and length.
  auto callExport = [&]() {
    if (kind.issue) {
      auto fn = a.core.fn<genCertIssueReq_fn>("genCertIssueReq");
      return fn ? fn(phase, fields, request.c_str(), usage.c_str(), duration, slot, raCert.c_str(),
                     tbs.data(), &tbsLength, order.data(), &orderLength, &status)
                : -1;
    }
    auto fn = a.core.fn<genCertReReq_fn>("genCertReReq");
    return fn ? fn(phase, fields, requestType, usage.c_str(), duration, password.c_str(), slot,
                   raCert.c_str(), tbs.data(), &tbsLength, order.data(), &orderLength, &status)
              : -1;
  };
  // The export writes lengths it was not given: hold them to its buffers.
  auto orderSoFar = [&]() {
    // Forces an end at the last byte, so the text cannot run past the buffer even if the export
    // filled it completely.
    order[kOrderBuffer] = 0;
    return bufferText(order);
  };
  if (callExport() != 0) return end(status = kNoCoreFunction, __LINE__, false);
  orderText = orderSoFar();
  // An error reported by the export itself keeps the texts in the reply, while a failed call
  // clears them.
  if (status != 0) return end(status, __LINE__, true);
  if (signType == 1) {
    s.loginUserType = userType;
    s.signature.clear();
    // A length outside 0 to 1000000 is treated as no data, because it sizes the string built for
    // the panel.
    if (tbsLength < 0 || static_cast<size_t>(tbsLength) > kTbsBuffer) tbsLength = 0;
    int signedSlot = -1;
    status = doRAGUISign(tbsType, raUsage, tbsHash, normalize == 1, std::string(tbs.data(), tbsLength),
                         raCert, signedSlot);
    // Set back to 1 before the status is tested, so a failed signature does not leave this
    // request's user type to later ones.
    s.loginUserType = 1;
    if (status != 0) return end(status, __LINE__, false);
    // Must precede the copy: a signature longer than 1000000 characters would not fit the buffer.
    if (s.signature.size() > kTbsBuffer) return end(status = kNoMemory, __LINE__, false);
    // The second call reads the unsigned order back from the buffer the first call filled.
    std::fill(tbs.begin(), tbs.end(), 0);
    std::copy(s.signature.begin(), s.signature.end(), tbs.begin());
    tbsLength = static_cast<int>(s.signature.size());
    if (callExport() != 0) return end(status = kNoCoreFunction, __LINE__, false);
    orderText = orderSoFar();
    if (status != 0) return end(status, __LINE__, true);
  }
  if (kind.issue) {
    OutputBuffer info;
    if (!allocate(info, kOrderInfo)) return end(status = kNoMemory, __LINE__, false);
    auto check = a.core.fn<checkOrder_fn>("checkOrder");
    if (!check || check(orderText.c_str(), info.data(), &status) != 0)
      return end(status = kNoCoreFunction, __LINE__, false);
    // The order is still sent when checkOrder rejects it, together with the code.
    if (status != 0) return end(status, __LINE__, true);
    writeLog(0, kRecordInformation, "Information Of The Order :: \n" + bufferText(info));
  }
  end(status, __LINE__, true);
}

}  // namespace

// Supplies the issue table entry: 40 records from tq_ipAddInfo, with checkOrder at the end.
void genCertIssueReqMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  orderMethod(nc, hm, m, kIssue);
}
// Supplies the reissue entry: 15 records from tq_ipParams, and no checkOrder call.
void genCertReReqMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  orderMethod(nc, hm, m, kReissue);
}

}  // namespace webapi
