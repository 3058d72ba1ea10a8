// Certificate issue and re-issue orders signed by the registration authority, on the token or by an
// external signer in two calls, and the readable dump of an issue order.
#include <cstring>
#include <functional>
#include <string>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/order.h"
#include "ops/state.h"

using namespace kmtvxe;

namespace {

// Texts passed in must leave a terminator in their working areas.
constexpr size_t kMaxSignatureText = 16391;
constexpr size_t kMaxOrderText = 999999;

using OrderBuild = std::function<int(std::string& tbs, std::string& order)>;

// The flow both order exports share; build runs the kind's own builder.
int orderExport(const OrderKind& k, int phase, int slot, const char* raCert, char* tbsBuffer, int* tbsLength,
                char* orderBuffer, int* orderLength, int* status, const OrderBuild& build) {
  // The call frame takes its name from the order kind, so the log shows which of the two exports
  // was called.
  ExportCall call(k.name, status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    if (!raCert || !*raCert) KX_FAIL(call, kCertificateEmpty);
    if (!orderBuffer || !tbsLength || !orderLength) KX_FAIL(call, kNullOutput);

    std::string orderText, signatureText, tbs;
    // The lengths choose the path, so they must be set even on a first call. With 0 and 0 the
    // order is built; phase 0 then returns, say, an order length of 1201 and a TBS length of 300.
    // For the second call the external signer's caller puts the signature text into tbsBuffer and
    // its length into tbsLength, keeps the order, and both being non-zero leads to assembly.
    const bool passedIn = *tbsLength != 0 && *orderLength != 0;
    if (passedIn) {
      if (*tbsLength < 0 || *orderLength < 0 || !tbsBuffer) KX_FAIL(call, kPkiInvalidInput);
      // The order length counts the terminator, hence the extra one: 1000000 is accepted for
      // 999999 characters. The signature length below is compared without it.
      if (static_cast<size_t>(*orderLength) > kMaxOrderText + 1) KX_FAIL(call, k.badOrder);
      if (static_cast<size_t>(*tbsLength) > kMaxSignatureText) KX_FAIL(call, k.badSignature);
      // The order text ends at its terminator, which its length counts.
      orderText.assign(orderBuffer, strnlen(orderBuffer, static_cast<size_t>(*orderLength)));
      // In this path tbsBuffer carries the signature, not a TBS. Reading stops at the first zero
      // byte or at the given length, so a terminator is optional.
      signatureText.assign(tbsBuffer, strnlen(tbsBuffer, static_cast<size_t>(*tbsLength)));
    } else {
      int rc = build(tbs, orderText);
      if (rc != kOk) KX_FAIL(call, rc);
      // Both sizes are checked before any output changes. The TBS gets no terminator and may fill
      // its room exactly, while the order text needs one byte more.
      if (tbs.size() > kRoomOrderTbs || orderText.size() + 1 > kRoomOrderText) KX_FAIL(call, kBufferTooSmall);
      *orderLength = static_cast<int>(orderText.size() + 1);
      *tbsLength = static_cast<int>(tbs.size());
      // Phase 0 stops here and hands both texts to the external signer. In other phases the
      // buffers stay untouched until the signed order is ready, though the two lengths have
      // already been set.
      if (phase == 0) {
        if (!tbsBuffer) KX_FAIL(call, kNullOutput);
        std::memcpy(orderBuffer, orderText.c_str(), orderText.size() + 1);
        std::memcpy(tbsBuffer, tbs.data(), tbs.size());
        KX_SUCCEED(call, k.tbsDone);
      }
    }

    // Other phases sign on the token. Phase 0 gets this far only with passed-in texts, when
    // signatureText already holds the signature.
    if (phase != 0) {
      // Passed-in texts leave nothing to sign: the signing step refuses the empty TBS.
      int rc = signOrderTbs(slot, raCert, tbs, signatureText);
      if (rc != kOk) KX_FAIL(call, rc);
    }

    // The signed order is assembled apart from orderBuffer, so the text there survives if assembly
    // fails or the result does not fit.
    std::string signedText;
    int rc = assembleOrder(k, orderText, signatureText, raCert, signedText);
    if (rc != kOk) KX_FAIL(call, rc);
    if (signedText.size() + 1 > kRoomOrderText) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(orderBuffer, signedText.c_str(), signedText.size() + 1);
    KX_SUCCEED(call, k.done);
  });
}

}  // namespace

extern "C" {

KMTVXE_API int genCertIssueReq(int phase, const char* const* applicantFields, const char* csrText,
                               const char* usage, int duration, int slot, const char* raCert, char* tbsBuffer,
                               int* tbsLength, char* orderBuffer, int* orderLength, int* status) {
  // The builder captures by reference, which holds because orderExport runs it before returning.
  // It is not run when texts are passed in, so the applicant fields, request, usage and duration
  // play no part in the second call.
  return orderExport(kIssueOrder, phase, slot, raCert, tbsBuffer, tbsLength, orderBuffer, orderLength, status,
                     [&](std::string& tbs, std::string& order) {
                       return genOrderTBS(applicantFields, csrText, usage, duration, raCert, tbs, order);
                     });
}

KMTVXE_API int genCertReReq(int phase, const char* const* reOrderParams, int requestType,
                            const char* revokeReason, int duration, const char* password, int slot,
                            const char* raCert, char* tbsBuffer, int* tbsLength, char* orderBuffer,
                            int* orderLength, int* status) {
  (void)duration;  // the re-issue order carries no duration
  return orderExport(kReissueOrder, phase, slot, raCert, tbsBuffer, tbsLength, orderBuffer, orderLength,
                     status, [&](std::string& tbs, std::string& order) {
                       // Here raCert comes before password, the reverse of the export's own
                       // parameter list.
                       return genReOrderTBS(reOrderParams, requestType, revokeReason, raCert, password, tbs,
                                            order);
                     });
}

KMTVXE_API int checkOrder(const char* orderText, char* orderInfo, int* status) {
  ExportCall call("checkOrder", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Reads shared state, so it has to stay ahead of the release below; the rest works on the
    // caller's text alone. The condition is a bound module, not just a started library.
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    call.lock().release();
    if (!orderText) KX_FAIL(call, kPkiInvalidInput);
    std::string info;
    int rc = getOrderInfo(orderText, info);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!orderInfo) KX_FAIL(call, kNullOutput);
    // No terminator is written, so the text ends properly only if the caller zero-filled the
    // buffer.
    if (!copyWithoutNul(orderInfo, info, kRoomOrderInfo)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, nullptr);
  });
}

}  // extern "C"
