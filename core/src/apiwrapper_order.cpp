// Issue and re-issue orders: filling them from the caller's data, their to-be-signed texts and the
// readable dump of an issue order.
#include <ctime>
#include <vector>

#include "apiwrapper_certs.h"
#include "apiwrapper_request.h"
#include "configlog.h"
#include "frame.h"
#include "pki/asn1dump.h"
#include "pki/csr.h"
#include "pki/order.h"
#include "pki/subject.h"
#include "resultcodes.h"

namespace kmtvxe {

namespace {

// The data to be signed and the unsigned order as Base64, with each step's own failure code.
template <typename Order>
int encodeOrder(Order& order, const std::string& tag, int tbsFailed, int saveFailed, std::string& tbs,
                std::string& orderText) {
  // The text to be signed is made first and lands in tbs even if a later step fails. The builders
  // are run by runOrderBuild on local strings, so such a partial result never reaches the outside
  // caller.
  int e = order.createTBS(tbs);
  if (e != 0) {
    logErrorCode(tag + ".createTBS", e);
    return tbsFailed;
  }
  PKI_Buf bytes, b64;
  e = order.save(bytes, false);
  if (e != 0) {
    logErrorCode(tag + ".save", e);
    return saveFailed;
  }
  e = PKI_Convert::der2Pem(&bytes, &b64, false);
  if (e != 0) {
    logErrorCode("PKI_Convert.der2Pem", e);
    return kPkiBase64;
  }
  orderText = b64.str();
  return 0;
}

// Null and empty text both count as not supplied. Code that tests only the pointer, such as the
// one for the key length, treats the two differently.
bool given(const char* text) { return text && *text; }

// Decimal text as the order's number fields take it: leading digits, 0 when there are none.
int decimal(const char* text) {
  // The text must not be null; callers test it first. Blanks and one sign may lead, and reading
  // stops at the first character that is not a digit: "12ab" gives 12, "abc" gives 0, and "+-5"
  // gives 0 because only one sign is taken.
  long v = 0;
  bool neg = false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  for (; *p >= '0' && *p <= '9'; ++p) {
    // v is at most 2147483647 before this step, so with a 64-bit long the result stays below
    // 21474836480 and cannot overflow. The clamp then brings it back: "3000000000" gives
    // 2147483647, and the same text with a minus sign gives -2147483647.
    v = v * 10 + (*p - '0');
    if (v > 2147483647L) v = 2147483647L;  // clamp, never overflow
  }
  return static_cast<int>(neg ? -v : v);
}

// Base64 (or PEM) text to DER. 0, or the code given for a text that cannot be taken, or 1120.
int decodeText(const char* text, PKI_Buf& der, int takeCode) {
  // A text that the buffer does not accept and a text that does not decode give different codes,
  // so callers can tell the two apart.
  PKI_Buf in;
  int e = in.init(text);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return takeCode;
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  return 0;
}

// The RA certificate's serial number. 645, 1021, 1120, loadCode, 1004.
int raSerial(const char* raCert, int loadCode, std::string& serial) {
  // A missing certificate has its own code, distinct from one that cannot be decoded. loadCode
  // differs by caller: issue orders pass kPkiCertLoad, re-issue orders 623.
  if (!given(raCert)) return 645;
  PKI_Buf der;
  int rc = decodeText(raCert, der, 1021);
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
  return 0;
}

}  // namespace

// i must be 0 to 14; it is not checked. The order of this table is a contract with callers:
// buildIssueOrder fills it from entries 17 to 31 of its array and inGenCSR from entries 0 to 14 of
// its subject, so moving a line here would put the caller's data into the wrong fields. The
// reference points into s and is valid only as long as s is.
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
  // The comma goes in only between items: "a" followed by "b" gives "a,b", with none at the start.
  if (!list.empty()) list += ',';
  list += item;
}

// The text between the apostrophes that follow the first "[0] UTF8String" after the OID's content.
std::string otherNameValue(const std::string& dump, const char* oidContent) {
  // Each search starts where the previous one ended, so the value found lies behind the
  // identifier. If any step finds nothing the result is empty, which the caller cannot tell from
  // an empty value. oidContent must have the spacing and letter case that the dumper prints.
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
  // Fills the order's subject and request text directly, and hands the name lists, password and
  // key length back through its parameters. A failure part way leaves some of these filled;
  // buildIssueOrder then returns at once and drops them.
  PKI_Buf der;
  int rc = decodeText(csrText ? csrText : "", der, 1021);
  if (rc != 0) return rc;
  PKI_CSR csr;
  int e = csr.loadFromBuffer(der.start, der.len);
  if (e != 0) {
    logErrorCode("PKI_CSR.loadFromBuffer", e);
    return 1086;
  }
  e = csr.getSubj(&order.subject);
  if (e != 0) {
    logErrorCode("PKI_CSR.getSubj", e);
    return 1087;
  }
  std::string san;
  int critical = 0;
  // A request without alternative names is normal, so a failure here just leaves the lists empty.
  if (csr.getExtension("subjectAltName", san, &critical, false) != 0) san.clear();
  // The order must match the first four list constants, because k picks both the prefix and the
  // list. "DNS:a, DNS:b, email:c" gives "a,b" in lists[kDns] and "c" in lists[kEmail].
  static const char* const kPrefixes[4] = {"DNS:", "IP Address:", "email:", "URI:"};
  for (std::string part : tokenize(san, ",")) {
    trimBlanks(part);
    for (int k = 0; k < 4; ++k) {
      size_t at = part.find(kPrefixes[k]);
      if (at == std::string::npos) continue;
      appendItem(lists[k], part.substr(at + std::char_traits<char>::length(kPrefixes[k])));
      break;
    }
  }
  Asn1Dumper dumper;
  PKI_Buf dump;
  // These two names are taken from a text dump of the whole request, since the four prefixes above
  // do not cover them. A failing dump is not an error: both lists stay empty.
  if (dumper.dump(&der, &dump, 2) == 0) {
    std::string text = dump.str();
    lists[kGuid] = otherNameValue(text, "06 01 04 01 82 37 19 01");
    lists[kUpn] = otherNameValue(text, "06 01 04 01 82 37 14 02 03");
  }
  order.csr = csrText;
  e = csr.getChgPass(password);
  if (e != 0) {
    logErrorCode("PKI_CSR.getChgPass", e);
    return 1090;
  }
  e = csr.getKeyLen(&keyLen);
  if (e != 0) {
    logErrorCode("PKI_CSR.getKeyLen", e);
    return 1089;
  }
  return 0;
}

// The array a is positional: 0 to 6 personal data, 7 version, 8 order id, 9 token id, 10 key
// length, 11 to 16 name lists, 17 to 31 subject, 32 password, 33 time. Entries 8 to 32 are read
// for version 2 only, but 33 is read whenever a is not null, so the array always needs 34 entries.
int buildIssueOrder(const char* const* a, const char* csrText, const char* usage, int duration,
                    const char* raCert, std::string& tbs, std::string& orderText) {
  PKI_CertOrder order;
  for (std::string* f : {&order.fullName, &order.fatherName, &order.nationalId, &order.phoneNumber,
                         &order.birthDate, &order.addr, &order.personalId, &order.time, &order.csr})
    f->clear();
  if (a) {
    std::string* fields[7] = {&order.fullName,  &order.fatherName, &order.nationalId, &order.phoneNumber,
                              &order.birthDate, &order.addr,       &order.personalId};
    for (int i = 0; i < 7; ++i)
      if (a[i]) *fields[i] = a[i];
    if (a[33]) order.time = a[33];
    // Without a version entry the order keeps the version it was constructed with, and that value
    // then picks the branch below.
    if (given(a[7])) order.version = decimal(a[7]);
  }

  std::string lists[kListCount];
  std::string password;
  int keyLen = 0;
  // Version 2 takes everything from the array and never looks at csrText. Order id and token id
  // are mandatory, each with its own code.
  if (a && order.version == 2) {
    if (!given(a[8])) return 1063;
    order.orderId = a[8];
    if (!given(a[9])) return 1064;
    order.tokenId = a[9];
    for (int i = 0; i < 15; ++i) subjectEntry(order.subject, i) = a[17 + i] ? a[17 + i] : "";
    // The entries follow the list constants, so a[11] holds the DNS names, a[13] the e-mail
    // addresses and a[16] the GUID.
    for (int k = 0; k < kListCount; ++k)
      if (a[11 + k]) lists[k] = a[11 + k];
    // Only a null entry gives the default of 1024; an empty text is parsed and gives 0.
    keyLen = a[10] ? decimal(a[10]) : 1024;
    if (a[32]) password = a[32];
    // There is no request in this version, but getOrderInfo rejects an order whose csr is empty
    // with 678, so the field must hold some text.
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
  // The password comes from entry 32 for version 2, or from the request's challenge password for
  // versions 0 and 1.
  order.p12Pw = password;

  // The RA certificate is read after the applicant's data, so when both are faulty the applicant's
  // error is reported. buildReOrder does it the other way round.
  int rc = raSerial(raCert, kPkiCertLoad, order.raId);
  if (rc != 0) return rc;
  order.usage = usage ? usage : "";
  order.duration = duration;
  order.keyLen = keyLen;

  return encodeOrder(order, "PKI_CertOrder", 1065, 1062, tbs, orderText);
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm instead of a shared static one, which matters because builds run
  // outside the library lock. tm_mon counts from 0, so 2 is printed as 03.
  gmtime_r(&now, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%.2d-%.2d %.2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// p is positional: 0 request parameter, 1 version, 2 order id, 3 token id, 4 birth date. Entries 2
// to 4 are read for version 2 only; 0 is always required.
int buildReOrder(const char* const* p, int kind, const char* reason, const char* raCert, const char* password,
                 std::string& tbs, std::string& orderText) {
  PKI_ReOrder order;
  std::string serial;
  int rc = raSerial(raCert, 623, serial);
  if (rc != 0) return rc;
  if (!p) return 669;
  if (!given(p[0])) return 668;
  order.requestParam = p[0];
  if (given(p[1])) order.version = decimal(p[1]);
  if (order.version == 2) {
    if (!given(p[2])) return 1043;
    order.orderId = p[2];
    if (!given(p[3])) return 1044;
    order.tokenId = p[3];
    if (p[4]) order.birthDate = p[4];
  }
  order.raId = serial;
  order.p12Pw = password ? password : "";
  order.reason = reason ? reason : "";
  order.time = utcNow();
  // The caller's kind is an index, not the stored type: 0, 1, 2 and 3 become 1, 2, 5 and 3. The
  // range test has to stay ahead of the lookup.
  static const int kTypes[4] = {1, 2, 5, 3};
  if (kind < 0 || kind > 3) return 670;
  order.orderType = kTypes[kind];

  return encodeOrder(order, "PKI_ReOrder", 1045, 1042, tbs, orderText);
}

// The label brings the opening brace and this adds the closing one: "{ ADDR: " with "x" gives "{
// ADDR: x }" and a line end.
void addLine(std::string& out, const char* label, const std::string& value) {
  out += label;
  out += value;
  out += " }\n";
}

}  // namespace

namespace {

// The frame both order builders share: start entry, library check, the build outside the lock, result.
template <typename Build>
void runOrderBuild(const char* name, Build build, std::string& tbs, std::string& order, int& result) {
  ApiLock lock;
  logOperation(("kmtvxe_ls " + std::string(name)).c_str(), "", "", __LINE__);
  if (!libraryStarted()) {
    logOperationResult(name, kNotStarted, __LINE__);
    result = kNotStarted;
    return;
  }
  // The start check needs the lock, but the build works on the caller's arguments and its own
  // locals, so other calls need not wait for it.
  lock.release();
  std::string t, o;
  int rc = build(t, o);
  if (rc != 0) {
    logOperationResult(name, rc, __LINE__);
    result = rc;
    return;
  }
  // The caller's strings are replaced only after the whole build succeeded; on failure they keep
  // their old content and only result changes.
  tbs.swap(t);
  order.swap(o);
  logOperation(name, std::string(name) + " has been run successfully.", "0", __LINE__);
  result = 0;
}

}  // namespace

void genOrderTBS(const char* const* applicant, const char* csrText, const char* usage, int duration,
                 const char* raCert, std::string& tbs, std::string& order, int& result) {
  // Capturing by reference is fine here because the build runs before runOrderBuild returns. The
  // same holds for genReOrderTBS.
  runOrderBuild(
      "genOrderTBS",
      [&](std::string& t, std::string& o) {
        return buildIssueOrder(applicant, csrText, usage, duration, raCert, t, o);
      },
      tbs, order, result);
}

void genReOrderTBS(const char* const* params, int kind, const char* reason, const char* raCert,
                   const char* password, std::string& tbs, std::string& order, int& result) {
  runOrderBuild(
      "genReOrderTBS",
      [&](std::string& t, std::string& o) {
        return buildReOrder(params, kind, reason, raCert, password, t, o);
      },
      tbs, order, result);
}

int getOrderInfo(const char* orderText, std::string& info) {
  const char* kName = "getOrderInfo";
  {
    // The lock covers only the log entry. There is no check that the library was started, so
    // orders can be shown before that.
    ApiLock lock;
    logOperation("kmtvxe_ls getOrderInfo", "", "", __LINE__);
  }
  // Empty input counts as success: info stays unchanged and no result is logged.
  if (!orderText || !*orderText) return 0;
  PKI_Buf der;
  int rc = decodeText(orderText, der, 620);
  if (rc != 0) {
    logOperationResult(kName, rc, __LINE__);
    return rc;
  }
  PKI_CertOrder order;
  // The false flag matches the one encodeOrder passes to save, so the orders built here can be
  // read back.
  int e = order.load(der, false);
  if (e != 0) {
    logErrorCode("PKI_CertOrder.load", e);
    logOperationResult(kName, 620, __LINE__);
    return 620;
  }
  if (order.csr.empty()) {
    logOperationResult(kName, 678, __LINE__);
    return 678;
  }
  const SubjectFields& s = order.subject;
  // The text is collected locally and appended to info at the end, so a failure adds nothing and
  // earlier content of info is kept.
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
  return 0;
}

}  // namespace kmtvxe
