/*
 * Builds, signs and checks certificate orders, and turns a finished one into readable text.
 * genOrderTBS and genReOrderTBS fill an order from plain text arrays and give two Base64 texts:
 * the data to be signed and the unsigned order. signOrderTbs signs the first with the current PIN,
 * and assembleOrder joins that signature with the second, verifies it against the RA certificate
 * and saves the signed order. The steps must run in that sequence with the same RA certificate.
 * The API lock is held only for short reads of shared state, not while orders are built or parsed.
 */
#include "ops/order.h"

#include <openssl/crypto.h>

#include <ctime>
#include <functional>
#include <vector>

#include "frame/call.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/codec.h"
#include "ops/sign.h"
#include "ops/sign_settings.h"
#include "ops/state.h"
#include "pki/asn1dump.h"
#include "pki/certificate.h"
#include "pki/csr.h"
#include "pki/order.h"
#include "pki/subject.h"

namespace kmtvxe {

// The constants for first-time orders. assemble takes its failure codes from such a table, so one
// body serves both kinds and callers can still tell which kind and which step failed.
const OrderKind kIssueOrder{"genCertIssueReq",
                            "TBS of certificate issue request has been run successfully.",
                            "genCertIssueReq has been run successfully.",
                            false,
                            kBadIssueOrder,
                            kBadIssueOrderTbs,
                            kPkiOrderSetSign,
                            kPkiInvalidInput,
                            kPkiOrderVerify,
                            kPkiOrderSave};
// Same layout as kIssueOrder, with the flag set that makes assembleOrder work on a PKI_ReOrder.
const OrderKind kReissueOrder{"genCertReReq",
                              "TBS of certificate re-request has been run successfully.",
                              "genCertReReq has been run successfully.",
                              true,
                              kBadReOrder,
                              kBadReOrderTbs,
                              kPkiReOrderSetSign,
                              kBadRaCertificate,
                              kPkiReOrderVerify,
                              kPkiReOrderSave};

namespace {

// The data to be signed and the unsigned order as Base64, with each step's own failure code.
template <typename Order>
int encodeOrder(Order& order, const std::string& tag, int tbsFailed, int saveFailed, std::string& tbs,
                std::string& orderText) {
  // Both texts come from the same order object without a change in between, so the signature made
  // over tbs fits the order it is later put into. tbs may already be filled when the save fails.
  int e = order.createTBS(tbs);
  if (e != 0) {
    logErrorCode(tag + ".createTBS", e);
    return tbsFailed;
  }
  PKI_Buf bytes;
  e = order.save(bytes, false);
  if (e != 0) {
    logErrorCode(tag + ".save", e);
    return saveFailed;
  }
  return derToBase64(bytes, orderText);
}

bool given(const char* text) { return text && *text; }

// Decimal text as the order's number fields take it: leading digits, 0 when there are none.
int decimal(const char* text) {
  // "12abc" gives 12, "-5" gives -5, "abc" gives 0 and "99999999999" gives 2147483647. text must
  // not be null.
  long v = 0;
  bool neg = false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Clamping after each digit keeps v below 22 thousand million at its highest, which a 64-bit
    // long holds, however many digits follow.
    if (v > 2147483647L) v = 2147483647L;  // clamp, never overflow
  }
  return static_cast<int>(neg ? -v : v);
}

// The RA certificate's serial number. 645, 1021, 1120, loadCode, 1004.
int raSerial(const char* raCert, int loadCode, std::string& serial) {
  // loadCode lets each caller name an unreadable certificate in its own way: kPkiCertLoad for a
  // new order, kBadRaCertificate for a re-order.
  if (!given(raCert)) return kExtensionsEmpty;
  PKI_Buf der;
  int rc = base64ToDer(raCert, der);
  if (rc != 0) return rc;
  PKI_Certificate cert;
  int e = cert.load(&der);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return loadCode;
  }
  e = cert.getSerialNo(serial);
  if (e != 0) {
    logErrorCode("PKI_Certificate.getSerialNo", e);
    return kPkiCertSerial;
  }
  return kOk;
}

}  // namespace

// Maps a position to a subject field, so the array order is part of the interface: buildIssueOrder
// reads entry 17 + i into field i, which makes 17 the country, 18 the common name and 31 the IP
// address. i must be 0 to 14; it is not checked. The reference points into s.
std::string& subjectEntry(SubjectFields& s, int i) {
  std::string* f[15] = {&s.countryName,
                        &s.commonName,
                        &s.organizationName,
                        &s.organizationalUnitName,
                        &s.stateOrProvinceName,
                        &s.localityName,
                        &s.emailAddress,
                        &s.givenName,
                        &s.serialNumber,
                        &s.surname,
                        &s.title,
                        &s.unstructuredAddress,
                        &s.unstructuredName,
                        &s.domainComponent,
                        &s.ipAddress};
  return *f[i];
}

namespace {

void appendItem(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

// The text between the apostrophes that follow the first "[0] UTF8String" after the OID's content.
std::string otherNameValue(const std::string& dump, const char* oidContent) {
  // Each search starts where the last one hit, so the value found is one that follows this OID and
  // not an earlier one. If any landmark is absent the result is empty, which callers treat as no
  // such name.
  size_t at = dump.find(oidContent);
  if (at == std::string::npos) return std::string();
  at = dump.find("[0] UTF8String", at);
  if (at == std::string::npos) return std::string();
  size_t open = dump.find('\'', at);
  if (open == std::string::npos) return std::string();
  size_t close = dump.find('\'', open + 1);
  if (close == std::string::npos) return std::string();
  return dump.substr(open + 1, close - open - 1);
}

// Alternative names in the order of the order's lists.
enum { kDns, kIp, kEmail, kUri, kUpn, kGuid, kListCount };

// The request path of an issue order: subject, names, password and key length from a PKCS#10 request.
int fromRequest(const char* csrText, PKI_CertOrder& order, std::string (&lists)[kListCount],
                std::string& password, int& keyLen) {
  // Order of work: subject, alternative names, request text, password, key length. A failure can
  // leave order and lists partly filled, so the caller must drop them.
  PKI_Buf der;
  int rc = base64ToDer(csrText ? csrText : "", der);
  if (rc != 0) return rc;
  PKI_CSR csr;
  int e = csr.loadFromBuffer(der.start, der.len);
  if (e != 0) {
    logErrorCode("PKI_CSR.loadFromBuffer", e);
    return kPkiCsrLoad;
  }
  e = csr.getSubj(&order.subject);
  if (e != 0) {
    logErrorCode("PKI_CSR.getSubj", e);
    return kPkiCsrGetSubject;
  }
  std::string san;
  int critical = 0;
  // A request without alternative names is normal, so a failure here only means empty lists.
  if (csr.getExtension("subjectAltName", san, &critical, false) != 0) san.clear();
  // The position in this table is also the index into lists, so it must follow the first four
  // values of the enum above.
  static const char* const kPrefixes[4] = {"DNS:", "IP Address:", "email:", "URI:"};
  for (std::string part : tokenize(san, ",")) {
    trimBlanks(part);
    // The first prefix found wins and the rest are not tried. "DNS:one, DNS:two" is split into two
    // parts and gives "one,two" in lists[kDns]; a part with no known prefix is dropped.
    for (int k = 0; k < 4; ++k) {
      size_t at = part.find(kPrefixes[k]);
      if (at == std::string::npos) continue;
      appendItem(lists[k], part.substr(at + std::char_traits<char>::length(kPrefixes[k])));
      break;
    }
  }
  Asn1Dumper dumper;
  PKI_Buf dump;
  // UPN and GUID are picked out of a text dump of the whole request, as the prefix table above has
  // no entry for them. If the dump fails they stay empty and the order is still built.
  if (dumper.dump(&der, &dump, 2) == 0) {
    std::string text = dump.str();
    lists[kGuid] = otherNameValue(text, "06 01 04 01 82 37 19 01");
    lists[kUpn] = otherNameValue(text, "06 01 04 01 82 37 14 02 03");
  }
  order.csr = csrText;
  e = csr.getChgPass(password);
  if (e != 0) {
    logErrorCode("PKI_CSR.getChgPass", e);
    return kPkiCsrGetChallenge;
  }
  e = csr.getKeyLen(&keyLen);
  if (e != 0) {
    logErrorCode("PKI_CSR.getKeyLen", e);
    return kPkiCsrGetKeyLength;
  }
  return kOk;
}

// A non-null array needs at least 34 entries, each of which may be null: 0-6 personal data, 7
// version, 8 order id, 9 token id, 10 key length, 11-16 alternative names, 17-31 subject, 32
// password, 33 time. Entries 8 to 32 are read only for version 2.
int buildIssueOrder(const char* const* a, const char* csrText, const char* usage, int duration,
                    const char* raCert, std::string& tbs, std::string& orderText) {
  PKI_CertOrder order;
  // Emptied first, so a null entry ends as empty text whatever a new order starts with.
  for (std::string* f : {&order.fullName, &order.fatherName, &order.nationalId, &order.phoneNumber,
                         &order.birthDate, &order.addr, &order.personalId, &order.time, &order.csr})
    f->clear();
  if (a) {
    std::string* fields[7] = {&order.fullName,  &order.fatherName, &order.nationalId, &order.phoneNumber,
                              &order.birthDate, &order.addr,       &order.personalId};
    for (int i = 0; i < 7; ++i)
      if (a[i]) *fields[i] = a[i];
    if (a[33]) order.time = a[33];
    // Without a version text the order keeps the version it was created with, and that decides the
    // branch below.
    if (given(a[7])) order.version = decimal(a[7]);
  }

  std::string lists[kListCount];
  std::string password;
  int keyLen = 0;
  if (a && order.version == 2) {
    if (!given(a[8])) return kPkiOrderNoOrderId;
    order.orderId = a[8];
    if (!given(a[9])) return kPkiOrderNoTokenId;
    order.tokenId = a[9];
    for (int i = 0; i < 15; ++i) subjectEntry(order.subject, i) = a[17 + i] ? a[17 + i] : "";
    // Entries 11 to 16 follow the enum, so 11 is DNS and 16 is GUID; reordering the enum would
    // move the caller's data to other fields.
    for (int k = 0; k < kListCount; ++k)
      if (a[11 + k]) lists[k] = a[11 + k];
    // Only a null entry means 1024. An empty text goes through decimal and gives 0.
    keyLen = a[10] ? decimal(a[10]) : 1024;
    if (a[32]) password = a[32];
    // A version 2 order has no request behind it, but getOrderInfo rejects an order whose csr is
    // empty, so the field gets a fixed text.
    order.csr = "PKI_CSR";
  } else if (order.version == 0 || order.version == 1) {
    int rc = fromRequest(csrText, order, lists, password, keyLen);
    if (rc != 0) return rc;
  }
  // Other versions take neither the request nor the version-2 entries.

  order.dnsName = lists[kDns];
  order.ipAddr = lists[kIp];
  order.uri = lists[kUri];
  order.upn = lists[kUpn];
  order.rfc822Name = lists[kEmail];
  order.guidNum = lists[kGuid];
  order.profile.clear();
  order.requestParam.clear();
  order.ownerPw.clear();
  order.custId = 0;
  order.flag = 0;
  order.orderType = 0;
  order.suffix = "2";
  order.p12Pw = password;

  // The order names its RA by the serial number of the certificate, written straight into raId.
  int rc = raSerial(raCert, kPkiCertLoad, order.raId);
  if (rc != 0) return rc;
  order.usage = usage ? usage : "";
  order.duration = duration;
  order.keyLen = keyLen;

  return encodeOrder(order, "PKI_CertOrder", kPkiOrderTbs, kPkiOrderSave, tbs, orderText);
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 124 prints as 2024 and month
  // 0 as 01. The precision .2 pads with a zero, so the texts keep a fixed width.
  std::snprintf(text, sizeof text, "%d-%.2d-%.2d %.2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The RA certificate is checked before the parameters, so when both are bad its code is the one
// returned. p needs two entries, or five for version 2.
int buildReOrder(const char* const* p, int kind, const char* reason, const char* raCert, const char* password,
                 std::string& tbs, std::string& orderText) {
  PKI_ReOrder order;
  std::string serial;
  int rc = raSerial(raCert, kBadRaCertificate, serial);
  if (rc != 0) return rc;
  if (!p) return kParametersEmpty;
  if (!given(p[0])) return kSerialNumberEmpty;
  // The first parameter is stored as requestParam, but its absence is reported as a missing serial
  // number.
  order.requestParam = p[0];
  if (given(p[1])) order.version = decimal(p[1]);
  if (order.version == 2) {
    if (!given(p[2])) return kPkiReOrderNoOrderId;
    order.orderId = p[2];
    if (!given(p[3])) return kPkiReOrderNoTokenId;
    order.tokenId = p[3];
    if (p[4]) order.birthDate = p[4];
  }
  order.raId = serial;
  order.p12Pw = password ? password : "";
  order.reason = reason ? reason : "";
  order.time = utcNow();
  static const int kTypes[4] = {1, 2, 5, 3};
  // The range check must stay ahead of the table lookup. The table is not in plain order: kind 2
  // becomes type 5 and kind 3 becomes type 3.
  if (kind < 0 || kind > 3) return kBadReOrderType;
  order.orderType = kTypes[kind];

  return encodeOrder(order, "PKI_ReOrder", kPkiReOrderTbs, kPkiReOrderSave, tbs, orderText);
}

// Closes the brace that the label opens: "{ VERSION: " with "2" gives "{ VERSION: 2 }" and a line
// break.
void addLine(std::string& out, const char* label, const std::string& value) {
  out += label;
  out += value;
  out += " }\n";
}

// Wipes the copy of the PIN that the signing step receives.
struct PinCopy {
  std::string text;
  ~PinCopy() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // freed. Being in the destructor, it also runs when signing fails or throws.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

std::string tag(const OrderKind& k, const char* step) {
  return std::string(k.reissue ? "PKI_ReOrder" : "PKI_CertOrder") + "." + step;
}

// Works for both order types because they share the same method names. signedText is written only
// by the last step, after the signature has been verified.
template <typename Order>
int assemble(const OrderKind& k, const std::string& orderText, const std::string& signatureText,
             const char* raCert, std::string& signedText) {
  PKI_Buf der;
  int rc = base64ToDer(orderText.c_str(), der, k.badOrder);
  if (rc != kOk) return rc;
  Order order;
  int e = order.load(der, false);
  if (e != 0) {
    logErrorCode(tag(k, "load"), e);
    return k.badOrder;
  }

  PKI_Buf sig;
  rc = base64ToDer(signatureText.c_str(), sig, k.badSignature);
  if (rc != kOk) return rc;
  int hashAlg = 0;
  {
    // The lock covers just this read. Nothing in signatureText tells the hash, so the setting must
    // still be the one the signature was made under; setSign records the matching algorithm code
    // in the order.
    ApiLock lock;
    hashAlg = signMechSettings().signHashAlg;
  }
  int32_t code = 0;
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
      return kBadSignHash;
  }
  e = order.setSign(sig.start, sig.len, code);
  if (e != 0) {
    logErrorCode(tag(k, "setSign"), e);
    return k.setSignFailed;
  }

  PKI_Buf raDer;
  rc = base64ToDer(raCert, raDer, k.raCertTake);
  if (rc != kOk) return rc;
  PKI_Certificate cert;
  e = cert.load(&raDer);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kBadRaCertificate;
  }
  // A signature that does not belong to this order or this certificate stops here, before the
  // certificate is put in and the order saved.
  e = order.verify(&cert);
  if (e != 0) {
    logErrorCode(tag(k, "verify"), e);
    return k.verifyFailed;
  }
  PKI_Buf certDer;
  e = cert.writeToBuffer(&certDer, 0);
  if (e != 0) {
    logErrorCode("PKI_Certificate.writeToBuffer", e);
    return kPkiCertWrite;
  }
  // The order carries the certificate as encoded again from its parsed form, so differences in the
  // caller's Base64 layout do not get into it.
  rc = derToBase64(certDer, order.raCert);
  if (rc != kOk) return rc;
  PKI_Buf bytes;
  e = order.save(bytes, true);
  if (e != 0) {
    logErrorCode(tag(k, "save"), e);
    return k.saveFailed;
  }
  return derToBase64(bytes, signedText);
}

// The frame both order builders share: start entry, library check, the build outside the lock, result.
int runOrderBuild(const char* name, const std::function<int()>& build) {
  OpCall call(name, __LINE__);
  if (!libraryStarted()) KX_FAIL(call, kNotStarted);
  // The lock is needed for the start check only. The build works on its arguments and local
  // objects, so other calls need not wait for it.
  call.lock().release();
  int rc = build();
  if (rc != kOk) KX_FAIL(call, rc);
  return call.succeed((std::string(name) + " has been run successfully.").c_str(), __LINE__);
}

}  // namespace

int genOrderTBS(const char* const* applicant, const char* csrText, const char* usage, int duration,
                const char* raCert, std::string& tbs, std::string& order) {
  // The lambda captures by reference, which holds because runOrderBuild calls it before returning.
  return runOrderBuild("genOrderTBS", [&] {
    return buildIssueOrder(applicant, csrText, usage, duration, raCert, tbs, order);
  });
}

int genReOrderTBS(const char* const* params, int kind, const char* reason, const char* raCert,
                  const char* password, std::string& tbs, std::string& order) {
  return runOrderBuild("genReOrderTBS",
                       [&] { return buildReOrder(params, kind, reason, raCert, password, tbs, order); });
}

int signOrderTbs(int slot, const char* raCert, const std::string& tbs, std::string& signatureText) {
  PinCopy pin;
  {
    ApiLock lock;
    // The PIN is copied under the lock and used after it is released, so a logout in the meantime
    // cannot take the text away from inSign. With no PIN stored, inSign gets an empty text.
    if (state().current.pin.present()) pin.text = state().current.pin.text();
  }
  // Cleared first, so a signature from an earlier call is not left in place by this function.
  signatureText.clear();
  return inSign(slot, pin.text.c_str(), raCert, tbs.c_str(), signatureText);
}

int assembleOrder(const OrderKind& kind, const std::string& orderText, const std::string& signatureText,
                  const char* raCert, std::string& signedText) {
  return kind.reissue ? assemble<PKI_ReOrder>(kind, orderText, signatureText, raCert, signedText)
                      : assemble<PKI_CertOrder>(kind, orderText, signatureText, raCert, signedText);
}

// Reads first-time orders only, since it always parses a PKI_CertOrder. An empty order text counts
// as success and leaves info as it was.
int getOrderInfo(const char* orderText, std::string& info) {
  OpCall call("getOrderInfo", __LINE__);
  call.lock().release();  // only the start entry is written under the lock
  if (!orderText || !*orderText) KX_SUCCEED(call, nullptr);
  PKI_Buf der;
  int rc = base64ToDer(orderText, der, kBadIssueOrder);
  if (rc != kOk) KX_FAIL(call, rc);
  PKI_CertOrder order;
  int e = order.load(der, false);
  if (e != 0) {
    logErrorCode("PKI_CertOrder.load", e);
    KX_FAIL(call, kBadIssueOrder);
  }
  if (order.csr.empty()) KX_FAIL(call, kCsrEmpty);
  const SubjectFields& s = order.subject;
  // The text is collected apart and added to info at the very end, so a failure leaves info
  // unchanged. Whatever info held before stays in front.
  std::string out;
  addLine(out, "{ VERSION: ", std::to_string(order.version));
  addLine(out, "{ ORDER_ID: ", order.orderId);
  addLine(out, "{ TOKEN_ID: ", order.tokenId);
  out += "{ SUBJECT : { CN: " + s.commonName + ", countryName:" + s.countryName +
         ", domainComponent:" + s.domainComponent + ", emailAddress:" + s.emailAddress +
         ", givenName:" + s.givenName + ", ip:" + s.ipAddress + ", localityName:" + s.localityName +
         ", organizationName:" + s.organizationName + ", organizationUnitName:" + s.organizationalUnitName +
         ", serialNumber:" + s.serialNumber + ", stateOrProvinceName:" + s.stateOrProvinceName +
         ", surname:" + s.surname + ", title:" + s.title + ", unstructuredAddress:" + s.unstructuredAddress +
         ", unstructuredName:" + s.unstructuredName + "}\n";
  addLine(out, "{ ADDR: ", order.addr);
  addLine(out, "{ BIRTH_DATE: ", order.birthDate);
  addLine(out, "{ CSR: ", order.csr);
  addLine(out, "{ FULL_NAME: ", order.fullName);
  addLine(out, "{ CUST_ID: ", std::to_string(order.custId));
  addLine(out, "{ DIR_NAME: ", order.dirName);
  addLine(out, "{ DNS_NAME: ", order.dnsName);
  addLine(out, "{ FATHER_NAME: ", order.fatherName);
  addLine(out, "{ GUID_NUM: ", order.guidNum);
  addLine(out, "{ IP_ADDR: ", order.ipAddr);
  addLine(out, "{ KEY_LEN: ", std::to_string(order.keyLen));
  addLine(out, "{ NATIONAL_ID: ", order.nationalId);
  // The text goes back to web pages and into logs: the two passwords are named, never shown.
  addLine(out, "{ OWNER_PW: ", std::string());
  addLine(out, "{ P12PW: ", std::string());
  addLine(out, "{ PERSONAL_ID: ", order.personalId);
  addLine(out, "{ PROFILE: ", order.profile);
  addLine(out, "{ RA_CERT: ", order.raCert);
  addLine(out, "{ RA_ID: ", order.raId);
  addLine(out, "{ RFC822NAME: ", order.rfc822Name);
  addLine(out, "{ PHONE_NUMBER: ", order.phoneNumber);
  addLine(out, "{ TIME: ", order.time);
  addLine(out, "{ UPN: ", order.upn);
  addLine(out, "{ URI: ", order.uri);
  addLine(out, "{ USAGE: ", order.usage);
  info += out;
  KX_SUCCEED(call, nullptr);
}

}  // namespace kmtvxe
