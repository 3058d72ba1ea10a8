// Usage profile check: does a certificate carry the key usages a profile asks for?
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>

#include "apiwrapper_certs.h"
#include "configlog.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// One profile entry: the mask bit it stands for, the code when it is asked for but absent, and the
// code when its text is neither "=T" nor "=F". A missing code of 0 turns off the bit test in the
// key-usage loop.
struct Item {
  const char* name;
  unsigned bit;
  int missing;
  int malformed;
};

// Key-usage positions 1 to 9 (index = position); KEY_CERT_SIGN and CRL_SIGN are left to the CA rules.
const Item kKeyUsage[10] = {
    {"C", 0, 0, 578},
    {"DIGITAL_SIGNATURE", 0x0080, 579, 580},
    {"NON_REPUDIATION", 0x0040, 581, 582},
    {"KEY_ENCIPHERMENT", 0x0020, 583, 584},
    {"DATA_ENCIPHERMENT", 0x0010, 585, 586},
    {"KEY_AGREEMENT", 0x0008, 587, 588},
    {"KEY_CERT_SIGN", 0x0004, 0, 594},
    {"CRL_SIGN", 0x0002, 0, 596},
    {"ENCIPHER_ONLY", 0x0001, 589, 590},
    {"DECIPHER_ONLY", 0x8000, 591, 592},
};
// The first failure ends the check, so this order decides which code is reported. If position 8
// lacks its bit and position 6 is malformed, the result is 589 and not 594.
const int kKeyUsageOrder[9] = {1, 2, 3, 4, 5, 8, 9, 6, 7};

// The index is again the position in the list. The bits are those of X509_get_extended_key_usage
// and do not rise with the position: CODE_SIGN at 3 is 0x08, EMAIL_PROTECTION at 4 is 0x04.
const Item kExtKeyUsage[8] = {
    {"C", 0, 598, 599},
    {"SERVER_AUTH", 0x01, 600, 601},
    {"CLIENT_AUTH", 0x02, 602, 603},
    {"CODE_SIGN", 0x08, 604, 605},
    {"EMAIL_PROTECTION", 0x04, 606, 607},
    {"TIME_STAMPING", 0x40, 608, 609},
    {"OCSP_SIGN", 0x20, 610, 611},
    {"SMART_CARD_LOGIN", 0, 612, 613},
};

const char kSmartCardLogonOid[] = "1.3.6.1.4.1.311.20.2.2";

enum class Demand { kAsked, kNone, kMalformed };

// Entries are matched by position and exact text: at position 1 "DIGITAL_SIGNATURE=T" asks, "=F"
// does not, and "=t" or another usage's name is malformed.
Demand demandOf(const std::vector<std::string>& list, size_t pos, const char* name) {
  // A list shorter than its positions reads the missing item as malformed.
  if (pos >= list.size()) return Demand::kMalformed;
  const std::string& item = list[pos];
  if (item == std::string(name) + "=T") return Demand::kAsked;
  if (item == std::string(name) + "=F") return Demand::kNone;
  return Demand::kMalformed;
}

bool hasSmartCardLogon(X509* x) {
  // The decoded list is a new object that must be freed here. It is null when the extension is
  // absent or cannot be decoded, and both count as no smart-card logon.
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)),
      EXTENDED_KEY_USAGE_free);
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char oid[128];
    // The last argument 1 forces the dotted number; otherwise OpenSSL could return a name and the
    // comparison would fail.
    if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), i), 1) > 0 &&
        std::string(oid) == kSmartCardLogonOid)
      return true;
  }
  return false;
}

// Returns 0 or the code of the first rule broken. The order is key usage, extended key usage, then
// the rules that combine both with the CA kind, which rely on what the earlier loops recorded.
int check(const PKI_Certificate& cert, const char* profileText) {
  X509Ptr x(nullptr, X509_free);
  if (duplicateCert(cert, x) != 0) return 1005;
  // X509_check_ca caches the extensions first, so the flags and masks below are valid.
  const int caKind = X509_check_ca(x.get());

  const std::string profile = profileText ? profileText : "";
  const std::string kKu = "KeyUsage::", kEku = "ExtendedKeyUsage::";
  // The rules apply only to a profile that starts with the first list name and also contains the
  // second; otherwise the result is 0.
  if (profile.compare(0, kKu.size(), kKu) != 0) return 0;
  const size_t ekuAt = profile.find(kEku, kKu.size());
  if (ekuAt == std::string::npos) return 0;

  const size_t semi = profile.find(';');
  std::string kuText, ekuText;
  // For "KeyUsage::C=T;ExtendedKeyUsage::C=F" the separator is at 13, so kuText is the 3
  // characters from 10, "C=T", and the extended list starts at 13 + 1 + 18 = 32. The second name
  // must follow the semicolon directly.
  if (semi != std::string::npos) {
    kuText = profile.substr(kKu.size(), semi - kKu.size());
    size_t from = semi + 1 + kEku.size();
    if (from < profile.size()) ekuText = profile.substr(from);
  } else {
    // No separator: the key-usage list ends where the extended list's name begins.
    kuText = profile.substr(kKu.size(), ekuAt - kKu.size());
    ekuText = profile.substr(ekuAt + kEku.size());
  }
  const std::vector<std::string> ku = tokenize(kuText, ",");
  const std::vector<std::string> eku = tokenize(ekuText, ",");

  const uint32_t flags = X509_get_extension_flags(x.get());
  const bool hasKu = (flags & EXFLAG_KUSAGE) != 0;
  const bool hasEku = (flags & EXFLAG_XKUSAGE) != 0;
  // OpenSSL reports every bit when an extension is absent; the check wants none.
  const uint32_t kuMask = hasKu ? (X509_get_key_usage(x.get()) & 0xFFFF) : 0;
  const uint32_t ekuMask = hasEku ? X509_get_extended_key_usage(x.get()) : 0;

  std::string kuPrinted;
  unsigned char kuCritical = 0;
  // Results 0 and 4 let the check go on; any other is logged and ends it with 1001.
  int ge = cert.getExtension("keyUsage", kuPrinted, &kuCritical);
  if (ge != 0 && ge != 4) {
    logErrorCode("PKI_Certificate.getExtension", ge);
    return 1001;
  }
  int kuIndex = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
  const bool kuIsCritical = kuIndex >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x.get(), kuIndex));

  // "C=T" demands that the extension is present and critical. "C=F" demands nothing, so a critical
  // extension passes too.
  switch (demandOf(ku, 0, "C")) {
    case Demand::kAsked:
      if (!hasKu) return 576;
      if (!kuIsCritical) return 577;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return 578;
  }

  bool asked[10] = {};
  for (int pos : kKeyUsageOrder) {
    const Item& it = kKeyUsage[pos];
    switch (demandOf(ku, static_cast<size_t>(pos), it.name)) {
      case Demand::kAsked:
        if (kuMask == 0) return 576;
        asked[pos] = true;
        // With NON_REPUDIATION asked and a mask of 0x0080, 0x0080 & 0x0040 is 0 and the result is
        // 581. Positions 6 and 7 have no missing code and are judged at the end.
        if (it.missing && hasKu && !(kuMask & it.bit)) return it.missing;
        break;
      case Demand::kNone:
        break;
      case Demand::kMalformed:
        return it.malformed;
    }
  }

  std::string ekuPrinted;
  unsigned char ekuCritical = 0;
  // ekuCritical starts at 0, so unless this call reports the extension as critical, a profile with
  // "C=T" gets 598.
  cert.getExtension("extendedKeyUsage", ekuPrinted, &ekuCritical);
  switch (demandOf(eku, 0, "C")) {
    case Demand::kAsked:
      if (!ekuCritical) return 598;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return 599;
  }
  bool ekuAsked[8] = {};
  // Stops at 6 because position 7 has a bit of 0, and the mask test would always fail for it.
  for (size_t pos = 1; pos <= 6; ++pos) {
    const Item& it = kExtKeyUsage[pos];
    switch (demandOf(eku, pos, it.name)) {
      case Demand::kAsked:
        if (ekuMask == 0) return 597;
        ekuAsked[pos] = true;
        if (hasEku && !(ekuMask & it.bit)) return it.missing;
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
      if (!hasSmartCardLogon(x.get())) return 612;
      break;
    case Demand::kNone:
      break;
    case Demand::kMalformed:
      return 613;
  }

  // The numbers index two different tables: code signing, time stamping and OCSP signing on one
  // side, key, data and encipher-only encipherment on the other. Both sides look at what the
  // profile asks, not at the certificate's bits. A caKind of 1 marks a CA by its basic
  // constraints.
  const bool signingPurpose = ekuAsked[3] || ekuAsked[5] || ekuAsked[6] || caKind == 1;
  const bool encipherment = asked[3] || asked[4] || asked[8];
  if (signingPurpose && encipherment) return 614;
  // A certificate that is no CA may neither be asked for nor carry the two CA usages. For any
  // other caKind the profile must ask for both and the certificate must carry both.
  if (caKind == 0) {
    if (asked[6]) return 615;
    if (asked[7]) return 616;
    if (kuMask != 0) {
      if (kuMask & 0x0004) return 615;
      if (kuMask & 0x0002) return 616;
    }
  } else {
    if (!asked[6]) return 617;
    if (!asked[7]) return 618;
    if (kuMask != 0) {
      if (!(kuMask & 0x0004)) return 617;
      if (!(kuMask & 0x0002)) return 618;
    }
  }
  return 0;
}

}  // namespace

// result is always written. A success gets a second log entry; a failing code is only handed back
// to the caller.
void inCheckUsage(const PKI_Certificate& cert, const char* profile, int& result) {
  logOperation("inCheckUsage", "", "", __LINE__);
  result = check(cert, profile);
  if (result == 0) logOperation("inCheckUsage", "inCheckUsage has been run successfully. 0", "0", __LINE__);
}

}  // namespace kmtvxe
