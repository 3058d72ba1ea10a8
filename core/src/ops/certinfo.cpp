/*
 * Turns a caller's certificate into text: a full description, a list of extensions, or single
 * items such as the common name. loadCallerCertificate fills a CallerCertificate, which the
 * functions taking one then read; commonNameOf and checkUsageProfile load their own certificate
 * from text. extensionByName searches text in the ";;" form that certificateExtensionsText writes.
 * Most OpenSSL printing goes into a memory BIO, and drain takes the result out and empties it for
 * the next print.
 */
#include "ops/certinfo.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/usage.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer is null when OpenSSL has no memory, so callers test it before printing.
BioPtr memBio() { return BioPtr(BIO_new(BIO_s_mem()), BIO_free); }

// Everything written to the stream so far, at most `limit` bytes; the stream is emptied.
std::string drain(BIO* bio, size_t limit) {
  // data points into the BIO's own memory, so the text must be copied before the reset. What lies
  // beyond limit is dropped by that reset.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s = n > 0 && data ? std::string(data, std::min(static_cast<size_t>(n), limit)) : std::string();
  (void)BIO_reset(bio);
  return s;
}

void blanksForLineFeeds(std::string& s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
}

// Alternative names whose otherName or EDI party entries the printer cannot show are given raw.
bool hasUnprintableNames(X509_EXTENSION* ext) {
  int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
  if (nid != NID_subject_alt_name && nid != NID_issuer_alt_name) return false;
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)), GENERAL_NAMES_free);
  // An extension that cannot be decoded counts as printable, and the printed text is kept.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    if (type == GEN_OTHERNAME || type == GEN_EDIPARTY) return true;
  }
  return false;
}

// Name and printed value of one extension; false when it gives no line.
bool extensionParts(X509_EXTENSION* ext, std::string& name, std::string& value) {
  if (!ext) return false;
  ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
  if (!obj) return false;
  char nameBuf[1024] = "";
  if (i2t_ASN1_OBJECT(nameBuf, sizeof nameBuf, obj) <= 0) return false;
  BioPtr bio = memBio();
  // Thrown and not returned as false, because false means "no line" and would drop the extension
  // unnoticed.
  if (!bio) throw std::bad_alloc();
  // An extension OpenSSL cannot print is left out of the text; it does not fail the whole listing.
  if (!X509V3_EXT_print(bio.get(), ext, 0, 0)) {
    ERR_clear_error();
    return false;
  }
  value = drain(bio.get(), 1024);
  if (value.empty()) return false;
  // The printed text is replaced by the extension's raw bytes, up to the first zero byte and at
  // most 1024 of them.
  if (value.find("unsupported") != std::string::npos || hasUnprintableNames(ext)) {
    const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(ext);
    const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(raw));
    size_t len = static_cast<size_t>(ASN1_STRING_length(raw));
    value.assign(p, strnlen(p, std::min<size_t>(len, 1024)));
  }
  // Keeps each value on one line, since the printer spreads longer values over several.
  blanksForLineFeeds(value);
  name = nameBuf;
  return true;
}

std::string thumbprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty thumbprint; otherwise SHA-1's 20 bytes become 40 hex
  // characters.
  if (!X509_digest(x, EVP_sha1(), md, &n)) return std::string();
  std::string hex;
  toHexLower(hex, static_cast<int>(n), md);
  // trimSpaces is given a writable character pointer, so it works on a copy.
  std::string copy = hex;
  return trimSpaces(&copy[0]);
}

std::string hexLower(const unsigned char* p, int n) {
  std::string s;
  if (n > 0) toHexLower(s, n, p);
  return s;
}

std::string objectName(const ASN1_OBJECT* obj) {
  char buf[128] = "";
  if (obj) i2t_ASN1_OBJECT(buf, sizeof buf, obj);
  return buf;
}

std::string integerHex(const ASN1_INTEGER* v) {
  BioPtr bio = memBio();
  if (!bio || i2a_ASN1_INTEGER(bio.get(), v) <= 0) return std::string();
  return drain(bio.get(), 64);
}

// The parameter lines of an RSASSA-PSS signature algorithm, each indented by nine blanks.
std::string pssParameters(const X509_ALGOR* alg) {
  const std::string indent(9, ' ');
  std::unique_ptr<RSA_PSS_PARAMS, decltype(&RSA_PSS_PARAMS_free)> pss(
      alg->parameter ? static_cast<RSA_PSS_PARAMS*>(
                           ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), alg->parameter))
                     : nullptr,
      RSA_PSS_PARAMS_free);
  // Missing or undecodable parameters are noted in the text and do not fail the description.
  if (!pss) return "\n (INVALID PSS PARAMETERS)\n";
  std::string s = "\n" + indent + "Hash Algorithm: ";
  // DER leaves out fields that hold their default, so an absent field is printed as that default:
  // SHA-1, MGF1 with SHA-1, a salt of 0x14 (20) bytes and trailer 0xBC.
  s += pss->hashAlgorithm ? objectName(pss->hashAlgorithm->algorithm) : "sha1 (default)";
  s += "\n" + indent + "Mask Algorithm: ";
  if (pss->maskGenAlgorithm) {
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> maskHash(
        pss->maskGenAlgorithm->parameter ? static_cast<X509_ALGOR*>(ASN1_TYPE_unpack_sequence(
                                               ASN1_ITEM_rptr(X509_ALGOR), pss->maskGenAlgorithm->parameter))
                                         : nullptr,
        X509_ALGOR_free);
    s += objectName(pss->maskGenAlgorithm->algorithm) + " with " +
         (maskHash ? objectName(maskHash->algorithm) : std::string("INVALID"));
  } else {
    s += "mgf1 with sha1 (default)";
  }
  s += "\n" + indent + "Salt Length: 0x" + (pss->saltLength ? integerHex(pss->saltLength) : "14 (default)");
  s += "\n" + indent + "Trailer Field: 0x" +
       (pss->trailerField ? integerHex(pss->trailerField) : "BC (default)");
  // A mask hash that did not decode can leave an error in OpenSSL's queue.
  ERR_clear_error();
  return s + "\n";
}

// The signature as the information text lays it out: algorithm, then the bytes 18 a line.
std::string signatureText(X509* x, bool withValue) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  char name[128] = "";
  if (alg) i2t_ASN1_OBJECT(name, sizeof name, alg->algorithm);
  std::string s = std::string("    Signature Algorithm: ") + name;
  // Without the value only the algorithm line is given. certificateInfoText uses this form near
  // its start and the full form after the extensions.
  if (!withValue) return s + "\n";
  if (alg && OBJ_obj2nid(alg->algorithm) == NID_rsassaPss) s += pssParameters(alg);
  if (!sig) return s + "\n";
  const unsigned char* b = ASN1_STRING_get0_data(sig);
  int n = ASN1_STRING_length(sig);
  char hex[4];
  for (int i = 0; i < n; ++i) {
    // Starts a new indented line before every 18th byte: a 256-byte signature fills 14 lines and
    // puts its last 4 bytes on a fifteenth.
    if (i % 18 == 0) s += "\n" + std::string(9, ' ');
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    s += hex;
    // A colon follows each byte but the last, so a full line ends in one.
    if (i + 1 != n) s += ":";
  }
  return s + "\n";
}

// "%s" of an ASN1 time as OpenSSL prints it.
std::string timeText(const ASN1_TIME* t) {
  BioPtr bio = memBio();
  if (!bio) throw std::bad_alloc();
  // A missing or unprintable time gives empty text, which certificateInfoText treats as a write
  // failure.
  if (!t || !ASN1_TIME_print(bio.get(), t)) {
    ERR_clear_error();
    return std::string();
  }
  return drain(bio.get(), 1024);
}

}  // namespace

// Form 0 takes certificate as a file path, any other form as certificate text. The copy is made
// from out.cert, so the load has to succeed first.
int loadCallerCertificate(const char* certificate, int form, CallerCertificate& out) {
  int rc =
      form == 0 ? loadCertificateFile(certificate, out.cert) : loadCertificateText(certificate, out.cert);
  if (rc != kOk) return rc;
  return duplicateCert(out.cert, out.copy);
}

int commonNameOf(const char* certificate, std::string& cn) {
  PKI_Certificate cert;
  int rc = loadCertificateText(certificate, cert);
  if (rc != kOk) return rc;
  SubjectFields f;
  int e = cert.getSubj(&f);
  if (e != 0) {
    logErrorCode("PKI_Convert.getSubj", e);
    return kPkiCertSubject;
  }
  cn = f.commonName;
  return kOk;
}

int publicKeyItemOf(const CallerCertificate& c, std::string& item) {
  // X509_get_pubkey hands over a reference of its own, which key holds until the item is written.
  PKI_EvpKeyPtr key(X509_get_pubkey(c.copy.get()));
  if (!key) return kPkiCertPublicKey;
  return publicKeyItem(key.get(), item);
}

int subjectTextOf(const CallerCertificate& c, std::string& text) {
  return subjectText(c.cert, c.copy.get(), text);
}

std::string subjectKeyIdHex(const CallerCertificate& c) {
  // The first such extension, even when the certificate carries it twice.
  int at = -1;
  // With a null index X509_get_ext_d2i returns nothing for an extension that occurs twice; a start
  // of -1 makes it take the first match.
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ski(
      static_cast<ASN1_OCTET_STRING*>(
          X509_get_ext_d2i(c.copy.get(), NID_subject_key_identifier, nullptr, &at)),
      ASN1_OCTET_STRING_free);
  // An empty identifier is treated like a missing one: both give empty text.
  if (!ski || ASN1_STRING_length(ski.get()) <= 0) return std::string();
  return toHexUpper(ASN1_STRING_get0_data(ski.get()), ASN1_STRING_length(ski.get()));
}

// Appends the sections to text in a fixed order, each opened by ";" except the version. A failure
// midway leaves the earlier sections in text, so it is complete only when kOk is returned.
int certificateInfoText(const CallerCertificate& c, std::string& text) {
  X509* x = c.copy.get();
  BioPtr bio = memBio();
  if (!bio) return kNoMemory;
  char line[64];
  // X.509 counts versions from zero: a stored 2 is printed as 3.
  std::snprintf(line, sizeof line, "Version: %ld\n", X509_get_version(x) + 1);
  text += line;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  text += ";Serial: " + hexLower(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
  text += ";" + signatureText(x, false);
  if (X509_NAME_print(bio.get(), X509_get_issuer_name(x), 0) <= 0) {
    ERR_clear_error();
    return kOutputWriteFailed;
  }
  text += ";Issuer: " + drain(bio.get(), 4096);
  std::string from = timeText(X509_get0_notBefore(x));
  std::string until = timeText(X509_get0_notAfter(x));
  if (from.empty() || until.empty()) return kOutputWriteFailed;
  text += ";Valid From: " + from + ";Valid Until: " + until + "\n";

  std::string subj;
  int rc = subjectTextOf(c, subj);
  if (rc != kOk) return rc;
  text += ";Subject: " + subj;

  PKI_EvpKeyPtr key(X509_get_pubkey(x));
  if (!key) return kNoMemory;
  // Uses the same bio as the issuer; drain emptied it, so only the key's text comes out here.
  if (!EVP_PKEY_print_public(bio.get(), key.get(), 0, nullptr)) {
    ERR_clear_error();
    return kPublicKeyWriteFailed;
  }
  text += ";Public Key: " + drain(bio.get(), 16384) + "\n";

  const int count = X509_get_ext_count(x);
  // A certificate without extensions ends the description with an error, after the sections before
  // it were appended.
  if (count <= 0) return kNoExtensions;
  std::string section = "X509v3 extensions: \n";
  for (int i = 0; i < count; ++i) {
    std::string name, value;
    if (!extensionParts(X509_get_ext(x, i), name, value)) continue;
    section += name + " >>" + value;
    if (i + 1 < count) section += "\n<< ";
  }
  // Limits the extension section alone; the signature and thumbprint still follow in full.
  if (section.size() > 16384) section.resize(16384);
  text += ";" + section;
  text += ";" + signatureText(x, true);
  text += ";Thumbprint:" + thumbprint(x) + ";";
  return kOk;
}

// Appends "name::value;;" for each printable extension and puts the thumbprint last in the same
// form, so it can be looked up like an extension.
int certificateExtensionsText(const CallerCertificate& c, std::string& text) {
  X509* x = c.copy.get();
  const int count = X509_get_ext_count(x);
  if (count <= 0) return kNoExtensions;
  for (int i = 0; i < count; ++i) {
    std::string name, value;
    if (extensionParts(X509_get_ext(x, i), name, value)) text += name + "::" + value + ";;";
  }
  text += "Thumbprint::" + thumbprint(x) + ";;";
  return kOk;
}

// Returns the first whole item, name and value, that contains name anywhere. In "a::b;;b::c;;" a
// search for "b" gives "a::b". The comparison is case-sensitive.
int extensionByName(const char* extensions, const char* name, std::string& item) {
  if (!extensions || !*extensions) return kExtensionsEmpty;
  if (!name || !*name) return kExtensionNameEmpty;
  for (const std::string& it : tokenize(extensions, ";;")) {
    if (it.find(name) == std::string::npos) continue;
    item = it;
    return kOk;
  }
  return kNoSuchExtension;
}

// The certificate is loaded before the profile is looked at, so when both are bad the caller gets
// the certificate's code.
int checkUsageProfile(const char* certificate, const char* profile) {
  if (!certificate) return kPkiCertLoad;
  PKI_Certificate cert;
  int rc = loadCertificateText(certificate, cert);
  if (rc != kOk) return rc;
  if (!profile || !*profile) return kBadUsageProfile;
  return inCheckUsage(cert, profile);
}

// input must be a terminated string and not null. Control characters are removed, not replaced by
// blanks: "a", tab, "b" becomes "ab".
std::string withoutControlCharacters(const char* input) {
  std::string out;
  for (const char* p = input; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The "C" locale's control characters; bytes above 0x7F belong to UTF-8 text and stay.
    if (c < 0x20 || c == 0x7F) continue;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace kmtvxe
