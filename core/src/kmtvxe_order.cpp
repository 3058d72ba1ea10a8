// Certificate issue and re-issue orders signed by the registration authority, on the token or by an
// external signer in two calls, and the readable dump of an issue order.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "apiwrapper_request.h"
#include "apiwrapper_sign.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/certificate.h"
#include "pki/order.h"
#include "resultcodes.h"
#include "state.h"

using namespace kmtvxe;

namespace {

// Texts passed in must leave a terminator in their working areas.
constexpr size_t kMaxSignatureText = 16391;
// The order's length counts its terminator, so the largest length accepted is 1,000,000. The
// signature's length is compared without that extra one.
constexpr size_t kMaxOrderText = 999999;

// The codes and texts by which the two kinds of order differ.
struct OrderKind {
  // The name labels the call, tbsDone is the text for a call that ends with the unsigned order,
  // and done the text for a signed one.
  const char* name;
  const char* tbsDone;
  const char* done;
  const char* tag;  // "PKI_CertOrder" / "PKI_ReOrder"
  // The two tables below fill these codes by position, so a code added here needs its value at the
  // same place in both. For kIssue, badOrder is 620, badSignature 619 and raCertTake 1021.
  int badOrder, badSignature, setSignFailed, raCertTake, verifyFailed, saveFailed;
};
const OrderKind kIssue{"genCertIssueReq",
                       "TBS of certificate issue request has been run successfully.",
                       "genCertIssueReq has been run successfully.",
                       "PKI_CertOrder",
                       620,
                       619,
                       1060,
                       1021,
                       1061,
                       1062};
const OrderKind kReissue{"genCertReReq",
                         "TBS of certificate re-request has been run successfully.",
                         "genCertReReq has been run successfully.",
                         "PKI_ReOrder",
                         622,
                         621,
                         1040,
                         623,
                         1041,
                         1042};

// Wipes the copy of the PIN that the signing step receives.
struct PinCopy {
  std::string text;
  ~PinCopy() {
    // Runs on every way out of the signing block, failures included. OPENSSL_cleanse is used
    // because a plain memset before destruction may be optimised away.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

// Names the failed step for the log, for example "PKI_CertOrder.load".
std::string tag(const OrderKind& k, const char* step) { return std::string(k.tag) + "." + step; }

// Adds the signature and the RA certificate to the unsigned order and serialises it as Base64.
template <typename Order>
int assemble(const OrderKind& k, const std::string& orderText, const std::string& signatureText,
             const char* raCert, std::string& signedText) {
  // Decodes the order, the signature and the RA certificate in turn, joins them and checks the
  // signature before anything is saved. signedText is assigned only at the very end, so a failure
  // leaves it untouched.
  PKI_Buf in, der;
  int e = in.init(orderText);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return k.badOrder;
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  Order order;
  // The order is loaded with false because it has no signature yet; save below passes true once it
  // has one.
  e = order.load(der, false);
  if (e != 0) {
    logErrorCode(tag(k, "load"), e);
    return k.badOrder;
  }

  PKI_Buf sigText, sig;
  e = sigText.init(signatureText);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return k.badSignature;
  }
  e = PKI_Convert::pem2Der(&sigText, &sig);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  int hashAlg = 0;
  {
    // The caller has released the export's lock, so it is taken again just long enough to copy the
    // shared setting.
    ApiLock lock;
    hashAlg = signMechSettings().signHashAlg;
  }
  int32_t code = 0;
  // The algorithm comes from the current setting, not from the signature. An external signer must
  // therefore use the same hash: with setting 3, SHA-256, a signature made over SHA-1 does not
  // pass verify below. Values other than 1 to 3 end with 544.
  switch (hashAlg) {
    case 1:
      code = PKI_SIG_MD5_RSA;
      break;
    case 2:
      code = PKI_SIG_SHA1_RSA;
      break;
    case 3:
      code = PKI_SIG_SHA256_RSA;
      break;
    default:
      return 544;
  }
  e = order.setSign(sig.start, sig.len, code);
  if (e != 0) {
    logErrorCode(tag(k, "setSign"), e);
    return k.setSignFailed;
  }

  PKI_Buf raText, raDer;
  e = raText.init(raCert);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return k.raCertTake;
  }
  e = PKI_Convert::pem2Der(&raText, &raDer);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  PKI_Certificate cert;
  e = cert.load(&raDer);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    // Both kinds return 623 when the certificate does not load; raCertTake covers only taking in
    // its text.
    return 623;
  }
  // Must follow setSign. It stops a signature that does not belong to this RA certificate before
  // an order is handed out.
  e = order.verify(&cert);
  if (e != 0) {
    logErrorCode(tag(k, "verify"), e);
    return k.verifyFailed;
  }
  PKI_Buf certDer, certB64;
  // The order receives the certificate encoded anew from its parsed form, not the caller's text.
  e = cert.writeToBuffer(&certDer, 0);
  if (e != 0) {
    logErrorCode("PKI_Certificate.writeToBuffer", e);
    return kPkiCertWrite;
  }
  e = PKI_Convert::der2Pem(&certDer, &certB64, false);
  if (e != 0) {
    logErrorCode("PKI_Convert.der2Pem", e);
    return kPkiBase64;
  }
  e = certB64.asString(order.raCert);
  if (e != 0) {
    logErrorCode("PKI_Buf.asString", e);
    return 1020;
  }
  PKI_Buf bytes, b64;
  // Saved last, since the signature and raCert must both be in the order by now.
  e = order.save(bytes, true);
  if (e != 0) {
    logErrorCode(tag(k, "save"), e);
    return k.saveFailed;
  }
  e = PKI_Convert::der2Pem(&bytes, &b64, false);
  if (e != 0) {
    logErrorCode("PKI_Convert.der2Pem", e);
    return kPkiBase64;
  }
  signedText = b64.str();
  return 0;
}

// The flow both order exports share; build() runs the kind's own builder.
template <typename Order, typename Build>
int orderExport(const OrderKind& k, int phase, int slot, const char* raCert, char* tbsBuffer, int* tbsLength,
                char* orderBuffer, int* orderLength, int* status, Build build) {
  // There are three ways through. With both lengths nonzero the caller brings an order and its
  // signature, which are joined. Otherwise the order is built; phase 0 then returns it with its
  // TBS for an external signer, and another phase signs it on the token and joins the result.
  ExportCall call(k.name, status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    // The start check needs the lock, but building and signing run without it so that other
    // exports are not held up. Shared state is read under a short lock of its own further down.
    call.lock().release();
    if (!raCert || !*raCert) KX_FAIL(call, 671);
    if (!orderBuffer || !tbsLength || !orderLength) KX_FAIL(call, kNullOutput);

    std::string orderText, signatureText, tbs;
    // The lengths are inputs as well as outputs. The first call must set at least one of them to
    // 0. The second passes back the order in orderBuffer and puts the signature in tbsBuffer, each
    // with its length.
    const bool passedIn = *tbsLength != 0 && *orderLength != 0;
    if (passedIn) {
      // Negative lengths are refused before the casts below, where -1 would become a huge size.
      if (*tbsLength < 0 || *orderLength < 0 || !tbsBuffer) KX_FAIL(call, 1021);
      if (static_cast<size_t>(*orderLength) > kMaxOrderText + 1) KX_FAIL(call, k.badOrder);
      if (static_cast<size_t>(*tbsLength) > kMaxSignatureText) KX_FAIL(call, k.badSignature);
      // The order text ends at its terminator, which its length counts.
      orderText.assign(orderBuffer, strnlen(orderBuffer, static_cast<size_t>(*orderLength)));
      // strnlen keeps the read within the stated length, so a signature without a terminator is
      // accepted too.
      signatureText.assign(tbsBuffer, strnlen(tbsBuffer, static_cast<size_t>(*tbsLength)));
    } else {
      int rc = 0;
      build(tbs, orderText, rc);
      if (rc != 0) KX_FAIL(call, rc);
      // Only the order text is measured with a terminator: an order of 5000 characters and a TBS
      // of 300 give lengths of 5001 and 300.
      if (tbs.size() > kRoomOrderTbs || orderText.size() + 1 > kRoomOrderText) KX_FAIL(call, kBufferTooSmall);
      *orderLength = static_cast<int>(orderText.size() + 1);
      *tbsLength = static_cast<int>(tbs.size());
      if (phase == 0) {
        // The TBS buffer is needed only when the TBS is handed out, so a caller who signs on the
        // token may pass null.
        if (!tbsBuffer) KX_FAIL(call, kNullOutput);
        std::memcpy(orderBuffer, orderText.c_str(), orderText.size() + 1);
        // No terminator is written after the TBS; the caller must go by tbsLength.
        std::memcpy(tbsBuffer, tbs.data(), tbs.size());
        KX_SUCCEED(call, k.tbsDone);
      }
    }

    if (phase != 0) {
      PinCopy pin;
      {
        ApiLock lock;
        // Copied under the lock because login and logout can change the kept PIN meanwhile. When
        // none is kept, the signing step gets an empty text.
        if (state().current.pin.present()) pin.text = state().current.pin.text();
      }
      // Passed-in texts leave nothing to sign: the signing step refuses the empty TBS.
      int rc = 0;
      signatureText.clear();
      inSign(slot, pin.text.c_str(), raCert, tbs.c_str(), signatureText, rc);
      if (rc != 0) KX_FAIL(call, rc);
    }

    std::string signedText;
    int rc = assemble<Order>(k, orderText, signatureText, raCert, signedText);
    if (rc != 0) KX_FAIL(call, rc);
    // Checked again because the signature and the certificate make the order longer than the
    // unsigned text that fitted before. On failure orderBuffer is not overwritten with the signed
    // text.
    if (signedText.size() + 1 > kRoomOrderText) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(orderBuffer, signedText.c_str(), signedText.size() + 1);
    KX_SUCCEED(call, k.done);
  });
}

}  // namespace

extern "C" {

// The builder runs only when no texts are passed in, so the applicant fields, request text, usage
// and duration have no effect on the call that brings the signature.
KMTVXE_API int genCertIssueReq(int phase, const char* const* applicantFields, const char* csrText,
                               const char* usage, int duration, int slot, const char* raCert, char* tbsBuffer,
                               int* tbsLength, char* orderBuffer, int* orderLength, int* status) {
  return orderExport<PKI_CertOrder>(kIssue, phase, slot, raCert, tbsBuffer, tbsLength, orderBuffer,
                                    orderLength, status, [&](std::string& tbs, std::string& order, int& rc) {
                                      // The references captured here stay valid because
                                      // orderExport runs the builder before it returns and does
                                      // not keep it.
                                      genOrderTBS(applicantFields, csrText, usage, duration, raCert, tbs,
                                                  order, rc);
                                    });
}

KMTVXE_API int genCertReReq(int phase, const char* const* reOrderParams, int requestType,
                            const char* revokeReason, int duration, const char* password, int slot,
                            const char* raCert, char* tbsBuffer, int* tbsLength, char* orderBuffer,
                            int* orderLength, int* status) {
  (void)duration;  // the re-issue order carries no duration
  return orderExport<PKI_ReOrder>(kReissue, phase, slot, raCert, tbsBuffer, tbsLength, orderBuffer,
                                  orderLength, status, [&](std::string& tbs, std::string& order, int& rc) {
                                    // As with the issue order, these parameters count only when
                                    // the order is built.
                                    genReOrderTBS(reOrderParams, requestType, revokeReason, raCert, password,
                                                  tbs, order, rc);
                                  });
}

KMTVXE_API int checkOrder(const char* orderText, char* orderInfo, int* status) {
  ExportCall call("checkOrder", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Needs a bound module only; unlike the order exports it does not ask whether the library has
    // been started.
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    call.lock().release();
    if (!orderText) KX_FAIL(call, 1021);
    std::string info;
    // The order is read before the output pointer is tested, so a faulty order is reported ahead
    // of a null output.
    int rc = getOrderInfo(orderText, info);
    if (rc != 0) KX_FAIL(call, rc);
    if (!orderInfo) KX_FAIL(call, kNullOutput);
    if (info.size() + 1 > kRoomOrderInfo) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(orderInfo, info.data(), info.size());
    KX_SUCCEED(call, nullptr);
  });
}

}  // extern "C"
