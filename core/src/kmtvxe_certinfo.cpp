// Exports that read one certificate handed over by the caller: common name, subject, key and key
// identifier, the information and extensions texts, the usage profile check, and text normalising.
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

#include "apiwrapper_certs.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Null when OpenSSL cannot allocate the stream, so every user tests the result before writing to
// it.
BioPtr memBio() { return BioPtr(BIO_new(BIO_s_mem()), BIO_free); }

// Everything written to the stream so far, at most `limit` bytes; the stream is emptied.
std::string drain(BIO* bio, size_t limit) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the stream's own memory, so the bytes must be copied before the reset
  // discards them. Whatever lies beyond the limit is lost with that reset, and an empty stream
  // gives an empty string.
  std::string s = n > 0 && data ? std::string(data, std::min(static_cast<size_t>(n), limit)) : std::string();
  (void)BIO_reset(bio);
  return s;
}

void blanksForLineFeeds(std::string& s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
}

// Loads by form: 0 a file path, anything else certificate text.
int loadByForm(const char* certificate, int form, PKI_Certificate& cert) {
  // A null path goes on as an empty one. The loader's own code reaches only the log and the caller
  // gets kPkiCertLoad, while the text form below hands back the code of loadCertText unchanged.
  if (form == 0) {
    int e = cert.load(certificate ? certificate : "");
    if (e != 0) {
      logErrorCode("PKI_Certificate.load", e);
      return kPkiCertLoad;
    }
    return 0;
  }
  return loadCertText(certificate, cert);
}

// Alternative names whose otherName or EDI party entries the printer cannot show are given raw.
bool hasUnprintableNames(X509_EXTENSION* ext) {
  // Only the two alternative name extensions are decoded here. One that cannot be decoded counts
  // as printable, which leaves the printed text in place.
  int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
  if (nid != NID_subject_alt_name && nid != NID_issuer_alt_name) return false;
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)), GENERAL_NAMES_free);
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
  if (!bio) throw std::bad_alloc();
  // With these flags OpenSSL refuses an extension it has no printer for. That is an ordinary skip
  // for the callers, so the errors it queued are dropped.
  if (!X509V3_EXT_print(bio.get(), ext, 0, 0)) {
    ERR_clear_error();
    return false;
  }
  value = drain(bio.get(), 1024);
  if (value.empty()) return false;
  // One such name is enough to replace the whole printed value, including other names in the same
  // extension that did print properly.
  if (value.find("unsupported") != std::string::npos || hasUnprintableNames(ext)) {
    const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(ext);
    const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(raw));
    size_t len = static_cast<size_t>(ASN1_STRING_length(raw));
    // The raw value is binary and has no terminator to rely on, hence the bounded length. It ends
    // at the first zero byte or after 1024 bytes, so it can be shorter than the extension.
    value.assign(p, strnlen(p, std::min<size_t>(len, 1024)));
  }
  // Printed values often span several lines; this keeps each extension on one. Raw values pass
  // through it too, so a byte 0x0A in them becomes 0x20.
  blanksForLineFeeds(value);
  name = nameBuf;
  return true;
}

// Hex text of the SHA-1 digest over the certificate's DER form. When the digest fails the result
// is empty, and both callers then write their thumbprint label with nothing behind it.
std::string thumbprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(x, EVP_sha1(), md, &n)) return std::string();
  std::string hex;
  toHexLower(hex, static_cast<int>(n), md);
  // trimSpaces is handed a pointer to writable characters, so it works on a copy that lives until
  // the returned string has been made.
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
  // Two digits are written for each byte without a prefix: a salt length of 32 comes out as "20",
  // which the caller's "0x" completes. Failure gives an empty string.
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
  // Missing parameters and parameters that do not decode both end here, as the smart pointer is
  // null in either case.
  if (!pss) return "\n (INVALID PSS PARAMETERS)\n";
  std::string s = "\n" + indent + "Hash Algorithm: ";
  // A field left out of the parameters stands for the standard's default, so absence is reported
  // as a value and not as an error. The default salt length of 20 bytes appears as hex 14.
  s += pss->hashAlgorithm ? objectName(pss->hashAlgorithm->algorithm) : "sha1 (default)";
  s += "\n" + indent + "Mask Algorithm: ";
  if (pss->maskGenAlgorithm) {
    // The mask generator's parameter is itself an algorithm identifier naming the hash, so it
    // needs a second decode. If that is missing or broken, only this part reads INVALID and the
    // remaining lines still follow.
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
  // A failed decode of the mask hash is already told in the text, so its queued errors must not
  // surface in a later OpenSSL call.
  ERR_clear_error();
  return s + "\n";
}

// The signature as the information text lays it out: algorithm, then the bytes 18 a line.
std::string signatureText(X509* x, bool withValue) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  // Both pointers belong to the certificate: they are not freed here and are good only while x
  // lives.
  X509_get0_signature(&sig, &alg, x);
  char name[128] = "";
  if (alg) i2t_ASN1_OBJECT(name, sizeof name, alg->algorithm);
  std::string s = std::string("    Signature Algorithm: ") + name;
  // getInfoCertificate uses both forms, the algorithm name alone near the top and the full
  // signature near the end.
  if (!withValue) return s + "\n";
  if (alg && OBJ_obj2nid(alg->algorithm) == NID_rsassaPss) s += pssParameters(alg);
  if (!sig) return s + "\n";
  const unsigned char* b = ASN1_STRING_get0_data(sig);
  int n = ASN1_STRING_length(sig);
  char hex[4];
  for (int i = 0; i < n; ++i) {
    // A break comes before bytes 0, 18, 36 and so on. A signature of 256 bytes fills 14 lines with
    // 252 bytes and puts the last 4 on a fifteenth. The colon follows every byte but the very
    // last, so full lines also end in one.
    if (i % 18 == 0) s += "\n" + std::string(9, ' ');
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    s += hex;
    if (i + 1 != n) s += ":";
  }
  return s + "\n";
}

// "%s" of an ASN1 time as OpenSSL prints it.
std::string timeText(const ASN1_TIME* t) {
  BioPtr bio = memBio();
  if (!bio) throw std::bad_alloc();
  // A missing or unprintable time gives an empty string, which getInfoCertificate takes as the
  // sign of failure.
  if (!t || !ASN1_TIME_print(bio.get(), t)) {
    ERR_clear_error();
    return std::string();
  }
  return drain(bio.get(), 1024);
}

}  // namespace

extern "C" {

KMTVXE_API int getCN(const char* certificate, char* commonName, int* status) {
  ExportCall call("getCN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    // The start-up check is made while the call still holds its lock; the parsing that follows
    // runs without it, so a large certificate does not hold up other calls.
    call.lock().release();
    PKI_Certificate cert;
    int rc = loadCertText(certificate, cert);
    if (rc != 0) KX_FAIL(call, rc);
    SubjectFields f;
    // The common name is taken from the parsed subject fields. The specific error goes to the log,
    // and the caller sees kPkiCertSubject.
    int e = cert.getSubj(&f);
    if (e != 0) {
      logErrorCode("PKI_Convert.getSubj", e);
      KX_FAIL(call, kPkiCertSubject);
    }
    if (!commonName) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(commonName, f.commonName, kRoomCommonName)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCN has been run successfully.");
  });
}

// The outputs are written one after another: public key, subject, key identifier. A failure
// further down leaves the earlier ones filled, so the caller has to look at the result before
// using any of them.
KMTVXE_API int getCertData(const char* certificate, int form, char* subject, char* pubKey, char* keyId,
                           int* status) {
  ExportCall call("getCertData", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();
    PKI_Certificate cert;
    int rc = loadByForm(certificate, form, cert);
    if (rc != 0) KX_FAIL(call, rc);
    X509Ptr x(nullptr, X509_free);
    // The OpenSSL calls below need an X509 of their own; x owns the duplicate and frees it on
    // every way out.
    rc = duplicateCert(cert, x);
    if (rc != 0) KX_FAIL(call, rc);
    PkeyPtr key(X509_get_pubkey(x.get()), EVP_PKEY_free);
    if (!key) KX_FAIL(call, 1000);
    std::string keyText;
    rc = publicKeyItem(key.get(), keyText);
    if (rc != 0) KX_FAIL(call, rc);
    // No terminator of its own: the caller's buffer is zero-filled.
    if (!pubKey) KX_FAIL(call, kNullOutput);
    // The extra byte keeps one zero of the caller's buffer behind the text, since the copy below
    // writes none.
    if (keyText.size() + 1 > kRoomPubKeyText) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(pubKey, keyText.data(), keyText.size());

    SubjectFields f;
    int e = cert.getSubj(&f);
    if (e != 0) {
      logErrorCode("PKI_Certificate.getSubj", e);
      KX_FAIL(call, kPkiCertSubject);
    }
    // Completes the fields from the certificate's own name, so it has to run before they are
    // turned into text.
    getSurnameAndGivenName(f, X509_get_subject_name(x.get()));
    std::string subj;
    subjectFieldsToText(subj, f);
    if (!subject) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(subject, subj, kRoomSubject)) KX_FAIL(call, kBufferTooSmall);

    // The first such extension, even when the certificate carries it twice.
    int skiAt = -1;
    // Given a null index, OpenSSL answers null for an extension that occurs twice. An index
    // starting at -1 makes it take the first one it meets.
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ski(
        static_cast<ASN1_OCTET_STRING*>(
            X509_get_ext_d2i(x.get(), NID_subject_key_identifier, nullptr, &skiAt)),
        ASN1_OCTET_STRING_free);
    // A certificate without this identifier, or with an empty one, still succeeds. The caller's
    // keyId buffer is then left as it was, and may even be null.
    if (ski && ASN1_STRING_length(ski.get()) > 0) {
      std::string hex = toHexUpper(ASN1_STRING_get0_data(ski.get()), ASN1_STRING_length(ski.get()));
      if (!keyId) KX_FAIL(call, kNullOutput);
      if (hex.size() + 1 > kRoomKeyIdText) KX_FAIL(call, kBufferTooSmall);
      std::memcpy(keyId, hex.data(), hex.size());
    }
    KX_SUCCEED(call, "getCertdata has been run successfully.");
  });
}

// Collects the fields in one string, each after the first opened by a semicolon, and hands it over
// in a single write. Failures before the first field write nothing; later ones go through
// failKeeping or, when the finished text does not fit, report kBufferTooSmall.
KMTVXE_API int getInfoCertificate(const char* certificate, int form, char* information, int* status) {
  ExportCall call("getInfoCertificate", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();
    if (!information) KX_FAIL(call, kNullOutput);
    BioPtr bio = memBio();
    if (!bio) KX_FAIL(call, kNoMemory);
    PKI_Certificate cert;
    int rc = loadByForm(certificate, form, cert);
    if (rc != 0) KX_FAIL(call, rc);
    X509Ptr x(nullptr, X509_free);
    rc = duplicateCert(cert, x);
    if (rc != 0) KX_FAIL(call, rc);

    std::string text;
    // Ends the call, keeping the fields built so far when they fit.
    auto failKeeping = [&](int code, int line) {
      // Whether the partial text fitted is not looked at: the code reported stays that of the step
      // that failed.
      appendWithNul(information, text, kRoomCertInfo);
      return call.fail(code, line);
    };

    char line[64];
    // The stored version counts from zero, so a version 3 certificate holds 2 and prints as 3.
    std::snprintf(line, sizeof line, "Version: %ld\n", X509_get_version(x.get()) + 1);
    text += line;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    // OpenSSL keeps the magnitude without DER's leading zero byte, so the encoded content 00 9A 01
    // shows as 9a01. The sign is stored apart and does not appear.
    text += ";Serial: " + hexLower(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
    text += ";" + signatureText(x.get(), false);
    if (X509_NAME_print(bio.get(), X509_get_issuer_name(x.get()), 0) <= 0) {
      ERR_clear_error();
      return failKeeping(648, __LINE__);
    }
    // drain also empties the stream, which the public key printout below uses again; without that
    // the issuer would show up in the key field.
    text += ";Issuer: " + drain(bio.get(), 4096);
    std::string from = timeText(X509_get0_notBefore(x.get()));
    std::string until = timeText(X509_get0_notAfter(x.get()));
    if (from.empty() || until.empty()) return failKeeping(648, __LINE__);
    text += ";Valid From: " + from + ";Valid Until: " + until + "\n";

    SubjectFields f;
    int e = cert.getSubj(&f);
    if (e != 0) {
      logErrorCode("PKI_Certificate.getSubj", e);
      return failKeeping(kPkiCertSubject, __LINE__);
    }
    getSurnameAndGivenName(f, X509_get_subject_name(x.get()));
    std::string subj;
    subjectFieldsToText(subj, f);
    text += ";Subject: " + subj;

    PkeyPtr key(X509_get_pubkey(x.get()), EVP_PKEY_free);
    if (!key) return failKeeping(kNoMemory, __LINE__);
    if (!EVP_PKEY_print_public(bio.get(), key.get(), 0, nullptr)) {
      ERR_clear_error();
      return failKeeping(650, __LINE__);
    }
    text += ";Public Key: " + drain(bio.get(), 16384) + "\n";

    const int count = X509_get_ext_count(x.get());
    // A certificate without extensions ends here with 658. The caller keeps the fields up to the
    // public key but gets neither the full signature nor the thumbprint.
    if (count <= 0) return failKeeping(658, __LINE__);
    std::string section = "X509v3 extensions: \n";
    for (int i = 0; i < count; ++i) {
      std::string name, value;
      if (!extensionParts(X509_get_ext(x.get(), i), name, value)) continue;
      section += name + " >>" + value;
      // The separator depends on the position, not on whether a later extension gives a line. With
      // three extensions of which the last is skipped, the section ends in a separator.
      if (i + 1 < count) section += "\n<< ";
    }
    // Only the extension section is cut, and before the rest is added, so the signature and the
    // thumbprint behind it stay whole.
    if (section.size() > 16384) section.resize(16384);
    text += ";" + section;
    text += ";" + signatureText(x.get(), true);
    text += ";Thumbprint:" + thumbprint(x.get()) + ";";
    if (!appendWithNul(information, text, kRoomCertInfo)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getInfoCertificate has been run successfully.");
  });
}

// Builds the list that getExtByName takes apart: items end in ";;" and have "::" between name and
// value. Unlike getInfoCertificate it hands over nothing when a step fails.
KMTVXE_API int getCertExtension(int form, const char* certificate, char* extensions, int* status) {
  ExportCall call("getCertExtension", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();
    if (!certificate || !*certificate) KX_FAIL(call, kPkiCertLoad);
    if (!extensions) KX_FAIL(call, 548);
    PKI_Certificate cert;
    int rc = loadByForm(certificate, form, cert);
    if (rc != 0) KX_FAIL(call, rc);
    X509Ptr x(nullptr, X509_free);
    rc = duplicateCert(cert, x);
    if (rc != 0) KX_FAIL(call, rc);
    const int count = X509_get_ext_count(x.get());
    // The thumbprint alone is not returned: without extensions the call fails before adding it.
    if (count <= 0) KX_FAIL(call, 658);
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string name, value;
      // Extensions that give no line are left out without a trace, so the item count can be lower
      // than the certificate's extension count.
      if (extensionParts(X509_get_ext(x.get(), i), name, value)) text += name + "::" + value + ";;";
    }
    text += "Thumbprint::" + thumbprint(x.get()) + ";;";
    if (!appendWithNul(extensions, text, kRoomExtensions)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCertExtension has been run successfully.");
  });
}

// Works purely on the text passed in, so it needs neither a certificate nor a started library.
KMTVXE_API int getExtByName(const char* extensions, const char* name, char* value, int* status) {
  ExportCall call("getExtByName", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    call.lock().release();
    if (!extensions || !*extensions) KX_FAIL(call, 645);
    if (!name || !*name) KX_FAIL(call, 646);
    for (const std::string& item : tokenize(extensions, ";;")) {
      // The name may stand anywhere in the item, in its value too, and case matters. The first hit
      // wins: "Key Usage" matches both "X509v3 Key Usage" and "X509v3 Extended Key Usage",
      // whichever is listed earlier. The whole item is copied, name included.
      if (item.find(name) == std::string::npos) continue;
      if (!value) KX_FAIL(call, kNullOutput);
      if (!copyWithNul(value, item, kRoomExtItem)) KX_FAIL(call, kBufferTooSmall);
      KX_SUCCEED(call, "getExtByName has been run successfully.");
    }
    KX_FAIL(call, 647);
  });
}

KMTVXE_API int checkCertUsage(const char* certificate, const char* profile, int* status) {
  ExportCall call("checkCertUsage", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();
    if (!certificate) KX_FAIL(call, kPkiCertLoad);
    PKI_Certificate cert;
    int rc = loadCertText(certificate, cert);
    if (rc != 0) KX_FAIL(call, rc);
    if (!profile || !*profile) KX_FAIL(call, 642);
    int result = 0;
    // The verdict comes back through result: 0 passes, and any other value becomes the code of
    // this call.
    inCheckUsage(cert, profile, result);
    if (result != 0) KX_FAIL(call, result);
    KX_SUCCEED(call, "checkCertUsage has been run successfully.");
  });
}

KMTVXE_API int normalize(const char* input, char* output, int* status) {
  ExportCall call("normalize", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    call.lock().release();
    if (!input) KX_FAIL(call, 518);
    if (!output) KX_FAIL(call, kNullOutput);
    size_t n = 0;
    // Control characters are dropped, not replaced, so "A", tab, "B" becomes "AB". The write
    // position never gets ahead of the read position, so the output takes no more bytes than the
    // input has.
    for (const char* p = input; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      // The "C" locale's control characters; bytes above 0x7F belong to UTF-8 text and stay.
      if (c < 0x20 || c == 0x7F) continue;
      output[n++] = static_cast<char>(c);
    }
    KX_SUCCEED(call, "normalize has been run successfully.");
  });
}

}  // extern "C"
