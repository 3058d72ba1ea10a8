// "TQ_CheckCertUsage", "TQ_GetCertInfo", "TQ_GetCN" and "TQ_GetInfoCertificate".
#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_frame.h"
#include "tq_methods.h"
#include "webapi/resultcodes.h"

namespace webapi {
namespace {

// kCertShort bounds the certificate in the two methods without a selector, kCertLong in the two
// with one.
constexpr size_t kCertShort = 4095, kCertLong = 8195, kUsageLimit = 1023;
// The exports take no capacity; these hold any certificate's fields with room to spare.
constexpr size_t kFieldText = 65536, kInfoText = 1 << 20;

// A certificate named by its path is read from the user's disk: only for pages the configuration names.
int checkSelector(int selector) { return selector == 0 && !app().config.originCheck ? kFileAccess : 0; }

// "tq_ipCertificate" and "tq_ipSel", both required: the text and its selector (0 a file path).
int readCertificateAndSelector(const MethodCall& call, int maxSelector, std::string& cert, int& selector) {
  // Both tokens are tested before either value is read, so a request that lacks the selector
  // answers kBadInputJson even when its certificate text would be refused too.
  const json_tok* certTok = call.find("tq_ipCertificate");
  const json_tok* selTok = call.find("tq_ipSel");
  if (!certTok || !selTok) return kBadInputJson;
  int rc = call.copyText(certTok, cert, kCertLong, true);
  if (rc == 0) rc = call.number(selTok, selector, 0, maxSelector, kBadInputType);
  // The file rule comes last because it needs the parsed selector. With the origin check off,
  // selector 0 ends here as kFileAccess, before the callers reach the core, while selector 1
  // passes with 0.
  return rc == 0 ? checkSelector(selector) : rc;
}

}  // namespace

// The only answer is a result code, so there is no output buffer and no reply of its own: the
// export writes its verdict into rc and call.finish sends it.
void checkCertUsageMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  if (!call.tokenize()) return call.finish(kBadInputJson, __LINE__);
  const json_tok* certTok = call.find("tq_ipCertificate");
  const json_tok* usageTok = call.find("tq_ipUsage");
  if (!certTok || !usageTok) return call.finish(kBadInputJson, __LINE__);
  std::string cert, usage;
  int rc = call.copyText(certTok, cert, kCertShort, true);
  if (rc == 0) rc = call.copyText(usageTok, usage, kUsageLimit, true);
  if (rc == 0) {
    auto fn = app().core.fn<checkCertUsage_fn>("checkCertUsage");
    // Two results come back: the return value, where anything but 0 counts as a failed call, and
    // rc, the core's own code. A failed call or an absent export replaces whatever rc held.
    if (!fn || fn(cert.c_str(), usage.c_str(), &rc) != 0) rc = kNoCoreFunction;
  }
  call.finish(rc, __LINE__);
}

void getCertInfoMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string subject, pubKey, keyId;
  // The lambda reads the three texts by reference. A refusal before the core call therefore
  // replies with the same members, all empty, and the last call replies with what was filled in by
  // then.
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opSubject\": \"%s\",  \"tq_opPubKey\": \"%s\",  \"tq_opKeyId\": \"%s\" }",
                      {subject, pubKey, keyId});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string cert;
  int selector = 0;
  // Only selectors 0 and 1 are taken here, whereas getInfoCertificateMethod leaves the upper end
  // open and lets the core judge the value.
  int rc = readCertificateAndSelector(call, 1, cert, selector);
  if (rc != 0) return finish(rc, __LINE__);
  OutputBuffer subjectOut, keyOut, idOut;
  if (!allocate(subjectOut, kFieldText) || !allocate(keyOut, kFieldText) || !allocate(idOut, kFieldText))
    return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<getCertData_fn>("getCertData");
  if (!fn || fn(cert.c_str(), selector, subjectOut.data(), keyOut.data(), idOut.data(), &rc) != 0)
    return finish(kNoCoreFunction, __LINE__);
  // The texts are taken whatever rc says, so a reply with a core error code also carries what the
  // export left in the buffers.
  subject = bufferText(subjectOut);
  pubKey = bufferText(keyOut);
  keyId = bufferText(idOut);
  finish(rc, __LINE__);
}

// Works as getCertInfoMethod does, but takes the certificate without a selector, so the file
// access rule of checkSelector does not come into play and the shorter length limit applies.
void getCNMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string cn;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opCN\": \"%s\" }", {cn});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string cert;
  if (int rc = call.copyText(call.find("tq_ipCertificate"), cert, kCertShort, true))
    return finish(rc, __LINE__);
  OutputBuffer out;
  if (!allocate(out, kFieldText)) return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<getCN_fn>("getCN");
  int rc = 0;
  if (!fn || fn(cert.c_str(), out.data(), &rc) != 0) return finish(kNoCoreFunction, __LINE__);
  cn = bufferText(out);
  finish(rc, __LINE__);
}

void getInfoCertificateMethod(hs_conn* nc, hs_http_msg* hm, const WebMethod& m) {
  MethodCall call(nc, hm, m.name);
  std::string info;
  auto finish = [&](int code, int line) {
    call.logResult(code, line);
    call.replyMembers(code, " \"tq_opInfo\": \"%s\" }", {info});
  };
  if (!call.tokenize()) return finish(kBadInputJson, __LINE__);
  std::string cert;
  int selector = 0;
  // kIntMax bounds the selector only to what fits an int. Selector 0 still meets the file access
  // rule inside the helper.
  int rc = readCertificateAndSelector(call, kIntMax, cert, selector);
  if (rc != 0) return finish(rc, __LINE__);
  OutputBuffer out;
  // One text holds the whole description here, hence a buffer of 1 MiB instead of the 64 KiB given
  // to a single field.
  if (!allocate(out, kInfoText)) return finish(kNoMemory, __LINE__);
  auto fn = app().core.fn<getInfoCertificate_fn>("getInfoCertificate");
  if (!fn || fn(cert.c_str(), selector, out.data(), &rc) != 0) return finish(kNoCoreFunction, __LINE__);
  info = bufferText(out);
  finish(rc, __LINE__);
}

}  // namespace webapi
