#include "ops/usage.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

struct Item {
  const char* name;
  unsigned bit;
  int missing;  // 0: no code of its own (the CA rules below decide)
  int malformed;
};

// Key-usage positions 1 to 9 (index = position); KEY_CERT_SIGN and CRL_SIGN are left to the CA rules.
const Item kKeyUsage[10] = {
    {"C", 0, 0, kKeyUsageCriticalMalformed},
    {"DIGITAL_SIGNATURE", 0x0080, kDigitalSignatureMissing, kDigitalSignatureMalformed},
    {"NON_REPUDIATION", 0x0040, kNonRepudiationMissing, kNonRepudiationMalformed},
    {"KEY_ENCIPHERMENT", 0x0020, kKeyEnciphermentMissing, kKeyEnciphermentMalformed},
    {"DATA_ENCIPHERMENT", 0x0010, kDataEnciphermentMissing, kDataEnciphermentMalformed},
    {"KEY_AGREEMENT", 0x0008, kKeyAgreementMissing, kKeyAgreementMalformed},
    {"KEY_CERT_SIGN", 0x0004, 0, kKeyCertSignMalformed},
    {"CRL_SIGN", 0x0002, 0, kCrlSignMalformed},
    {"ENCIPHER_ONLY", 0x0001, kEncipherOnlyMissing, kEncipherOnlyMalformed},
    {"DECIPHER_ONLY", 0x8000, kDecipherOnlyMissing, kDecipherOnlyMalformed},
};
const int kKeyUsageOrder[9] = {1, 2, 3, 4, 5, 8, 9, 6, 7};

const Item kExtKeyUsage[8] = {
    {"C", 0, kExtKeyUsageNotCritical, kExtKeyUsageCriticalMalformed},
    {"SERVER_AUTH", 0x01, kServerAuthMissing, kServerAuthMalformed},
    {"CLIENT_AUTH", 0x02, kClientAuthMissing, kClientAuthMalformed},
    {"CODE_SIGN", 0x08, kCodeSigningMissing, kCodeSigningMalformed},
    {"EMAIL_PROTECTION", 0x04, kEmailProtectionMissing, kEmailProtectionMalformed},
    {"TIME_STAMPING", 0x40, kTimeStampingMissing, kTimeStampingMalformed},
    {"OCSP_SIGN", 0x20, kOcspSignMissing, kOcspSignMalformed},
    {"SMART_CARD_LOGIN", 0, kSmartCardLoginMissing, kSmartCardLoginMalformed},
};

const char kSmartCardLogonOid[] = "1.3.6.1.4.1.311.20.2.2";

enum class Demand { kAsked, kNone, kMalformed };

Demand demandOf(const std::vector<std::string>& list, size_t pos, const char* name) {
  // A list shorter than its positions reads the missing item as malformed.
  if (pos >= list.size()) return Demand::kMalformed;
  const std::string& item = list[pos];
  if (item == std::string(name) + "=T") return Demand::kAsked;
  if (item == std::string(name) + "=F") return Demand::kNone;
  return Demand::kMalformed;
}

bool hasSmartCardLogon(X509* x) {
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)),
      EXTENDED_KEY_USAGE_free);
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), i), 1) > 0 &&
        std::string(oid) == kSmartCardLogonOid)
      return true;
  }
  return false;
}

// The two item lists of a profile text "KeyUsage::" items ";" "ExtendedKeyUsage::" items; false for a
// text that is no profile (it asks nothing).
bool splitProfile(const char* profileText, std::vector<std::string>& ku, std::vector<std::string>& eku) {
  const std::string profile = profileText ? profileText : "";
  const std::string kKu = "KeyUsage::", kEku = "ExtendedKeyUsage::";
  if (profile.compare(0, kKu.size(), kKu) != 0) return false;
  const size_t ekuAt = profile.find(kEku, kKu.size());
  if (ekuAt == std::string::npos) return false;
  const size_t semi = profile.find(';');
  std::string kuText, ekuText;
  if (semi != std::string::npos) {
    kuText = profile.substr(kKu.size(), semi - kKu.size());
    size_t from = semi + 1 + kEku.size();
    if (from < profile.size()) ekuText = profile.substr(from);
  } else {
    // No separator: the key-usage list ends where the extended list's name begins.
    kuText = profile.substr(kKu.size(), ekuAt - kKu.size());
    ekuText = profile.substr(ekuAt + kEku.size());
  }
  ku = tokenize(kuText, ",");
  eku = tokenize(ekuText, ",");
  return true;
}

// What the certificate carries, as the checks read it.
struct Usages {
  X509* x = nullptr;
  int caKind = 0;  // X509_check_ca
  bool hasKu = false, hasEku = false;
  uint32_t kuMask = 0, ekuMask = 0;  // 0 when the extension is absent
  bool kuCritical = false, ekuCritical = false;
};

int readUsages(const PKI_Certificate& cert, X509* x, Usages& u) {
  u.x = x;
  // X509_check_ca caches the extensions first, so the flags and masks below are valid.
  u.caKind = X509_check_ca(x);
  const uint32_t flags = X509_get_extension_flags(x);
  u.hasKu = (flags & EXFLAG_KUSAGE) != 0;
  u.hasEku = (flags & EXFLAG_XKUSAGE) != 0;
  // OpenSSL reports every bit when an extension is absent; the check wants none.
  u.kuMask = u.hasKu ? (X509_get_key_usage(x) & 0xFFFF) : 0;
  u.ekuMask = u.hasEku ? X509_get_extended_key_usage(x) : 0;
  std::string printed;
  unsigned char critical = 0;
  int ge = cert.getExtension("keyUsage", printed, &critical);
  if (ge != 0 && ge != 4) {
    logErrorCode("PKI_Certificate.getExtension", ge);
    return kPkiCertExtension;
  }
  int kuIndex = X509_get_ext_by_NID(x, NID_key_usage, -1);
  u.kuCritical = kuIndex >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, kuIndex));
  critical = 0;
  cert.getExtension("extendedKeyUsage", printed, &critical);
  u.ekuCritical = critical != 0;
  return kOk;
}

// The key-usage section; asked[pos] records the items the profile asks for.
int checkKeyUsage(const std::vector<std::string>& ku, const Usages& u, bool (&asked)[10]) {
  switch (demandOf(ku, 0, "C")) {
    case Demand::kAsked:
      if (!u.hasKu) return kKeyUsageMissing;
      if (!u.kuCritical) return kKeyUsageNotCritical;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return kKeyUsageCriticalMalformed;
  }
  for (int pos : kKeyUsageOrder) {
    const Item& it = kKeyUsage[pos];
    switch (demandOf(ku, static_cast<size_t>(pos), it.name)) {
      case Demand::kAsked:
        if (u.kuMask == 0) return kKeyUsageMissing;
        asked[pos] = true;
        if (it.missing && u.hasKu && !(u.kuMask & it.bit)) return it.missing;
        break;
      case Demand::kNone:
        break;
      case Demand::kMalformed:
        return it.malformed;
    }
  }
  return kOk;
}

// The extended-key-usage section; asked[pos] records the purposes the profile asks for.
int checkExtendedKeyUsage(const std::vector<std::string>& eku, const Usages& u, bool (&asked)[8]) {
  switch (demandOf(eku, 0, "C")) {
    case Demand::kAsked:
      if (!u.ekuCritical) return kExtKeyUsageNotCritical;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return kExtKeyUsageCriticalMalformed;
  }
  for (size_t pos = 1; pos <= 6; ++pos) {
    const Item& it = kExtKeyUsage[pos];
    switch (demandOf(eku, pos, it.name)) {
      case Demand::kAsked:
        if (u.ekuMask == 0) return kExtKeyUsageMissing;
        asked[pos] = true;
        if (u.hasEku && !(u.ekuMask & it.bit)) return it.missing;
        break;
      case Demand::kNone:
        break;
      case Demand::kMalformed:
        return it.malformed;
    }
  }
  // The smart-card logon purpose has no bit of its own: look for its identifier anywhere.
  switch (demandOf(eku, 7, kExtKeyUsage[7].name)) {
    case Demand::kAsked:
      if (!hasSmartCardLogon(u.x)) return kSmartCardLoginMissing;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return kSmartCardLoginMalformed;
  }
  return kOk;
}

// Signing purposes exclude encipherment; an end entity signs no certificates or CRLs, a CA does both.
int checkCaRules(const Usages& u, const bool (&ku)[10], const bool (&eku)[8]) {
  const bool signingPurpose = eku[3] || eku[5] || eku[6] || u.caKind == 1;
  const bool encipherment = ku[3] || ku[4] || ku[8];
  if (signingPurpose && encipherment) return kSigningWithEncipherment;
  if (u.caKind == 0) {
    if (ku[6]) return kEndEntityKeyCertSign;
    if (ku[7]) return kEndEntityCrlSign;
    if (u.kuMask & 0x0004) return kEndEntityKeyCertSign;
    if (u.kuMask & 0x0002) return kEndEntityCrlSign;
    return kOk;
  }
  if (!ku[6]) return kCaWithoutKeyCertSign;
  if (!ku[7]) return kCaWithoutCrlSign;
  if (u.kuMask != 0) {
    if (!(u.kuMask & 0x0004)) return kCaWithoutKeyCertSign;
    if (!(u.kuMask & 0x0002)) return kCaWithoutCrlSign;
  }
  return kOk;
}

int check(const PKI_Certificate& cert, const char* profileText) {
  PKI_X509Ptr x;
  if (duplicateCert(cert, x) != kOk) return kPkiCertCopy;
  Usages u;
  std::vector<std::string> ku, eku;
  if (!splitProfile(profileText, ku, eku)) return kOk;
  int rc = readUsages(cert, x.get(), u);
  if (rc != kOk) return rc;
  bool kuAsked[10] = {}, ekuAsked[8] = {};
  rc = checkKeyUsage(ku, u, kuAsked);
  if (rc != kOk) return rc;
  rc = checkExtendedKeyUsage(eku, u, ekuAsked);
  if (rc != kOk) return rc;
  return checkCaRules(u, kuAsked, ekuAsked);
}

}  // namespace

int inCheckUsage(const PKI_Certificate& cert, const char* profile) {
  OpCall call("inCheckUsage", __LINE__);
  call.lock().release();  // the check reads only the caller's certificate
  int rc = check(cert, profile);
  // A miss is the answer, not a failure of the check: it is left to the export's own entry.
  if (rc != kOk) return rc;
  return call.succeed("inCheckUsage has been run successfully.", __LINE__);
}

}  // namespace kmtvxe
