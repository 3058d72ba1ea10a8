/*
 * Keeps one OpenSSL X509 object in cert and converts between it and PEM or DER bytes, files, name
 * fields, keys and text. Loading replaces the object, while the getters and writers work from it
 * and report failure through small nonzero codes whose meaning differs from method to method. A
 * failed load can leave cert null, so the methods that read it test for that first. To replace a
 * signature, take the bytes from createTBS, sign them elsewhere and hand the result to
 * setSignValue.
 */
#include <pki/certificate.h>

#include <climits>
#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <pki/rsa.h>

#include "internal.h"

using pki_internal::BioPtr;

PKI_Certificate::PKI_Certificate() : cert(X509_new()) {}
// A deep copy, because each destructor frees its own X509; sharing the pointer would free it
// twice. A null cert stays null in the copy.
PKI_Certificate::PKI_Certificate(const PKI_Certificate& other)
    : PKI_SignedObject(), PKI_API(), cert(other.cert ? X509_dup(other.cert) : nullptr) {}
PKI_Certificate::PKI_Certificate(const X509* x) : cert(x ? X509_dup(const_cast<X509*>(x)) : nullptr) {}
PKI_Certificate::~PKI_Certificate() { X509_free(cert); }

namespace {

// Takes the pointer by reference and replaces the object behind it. Returns before the free keep
// the old certificate; from there on a failure leaves the pointer null, never dangling.
int parseCert(X509*& cert, const PKI_Buf* bytes) {
  if (!bytes->start) return 1;
  if (bytes->len < 1) return 8;
  bool wf = false;
  BioPtr bio = pki_internal::memBioWith(bytes->start, bytes->len, &wf);
  if (!bio) return wf ? 6 : 9;
  X509_free(cert);
  // A password callback is passed because OpenSSL's default one would prompt on the terminal for
  // encrypted PEM.
  cert = PEM_read_bio_X509(bio.get(), nullptr, pki_internal::noPassword, nullptr);
  if (!cert) {
    // The PEM attempt has consumed the first stream, so DER parsing needs a fresh one over the
    // same bytes.
    bio = pki_internal::memBioWith(bytes->start, bytes->len, &wf);
    if (!bio) return wf ? 7 : 3;
    cert = d2i_X509_bio(bio.get(), nullptr);
  }
  // A DER certificate that loads well still leaves the failed PEM attempt in OpenSSL's error
  // queue, where a later caller could take it for its own error.
  ERR_clear_error();
  return cert ? 0 : 4;
}

// 6 no certificate, 1 no stream, 2 PEM failed, 3 DER failed, 4 other format, 5 reading back failed.
int encodeCert(X509* cert, int format, PKI_Buf& out) {
  if (!cert) return 6;
  if (format != 0 && format != 1) return 4;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return 1;
  if (format == 1 ? !PEM_write_bio_X509(bio.get(), cert) : !i2d_X509_bio(bio.get(), cert))
    return format ? 2 : 3;
  return pki_internal::drainBio(bio.get(), out) ? 0 : 5;
}

// Encodes in two passes: the first call only measures, the second writes. The second advances p
// past the data, so tmp.start must stay separate. The caller's buffer changes only on success.
int nameDer(const X509_NAME* name, PKI_Buf* out) {
  if (!name) return 2;
  int n = i2d_X509_NAME(name, nullptr);
  if (n <= 0) return 3;
  PKI_Buf tmp;
  if (!out || tmp.allocate(n) != 0) return 4;
  unsigned char* p = tmp.start;
  if (i2d_X509_NAME(name, &p) != n) return 5;
  out->swap(tmp);
  return 0;
}

}  // namespace

int PKI_Certificate::load(const PKI_Buf* bytes) {
  if (!bytes) return 1;
  int e = parseCert(cert, bytes);
  return nestedFailure(2, e);
}

int PKI_Certificate::load(const char* path) {
  PKI_Buf file;
  int e = file.loadFile(path);
  if (e) return PkiError{1, e}.code();
  e = parseCert(cert, &file);
  return nestedFailure(2, e);
}

int PKI_Certificate::save(const char* path, int format) {
  if (!cert) return 4;
  // Checked before opening, since "wb" truncates: a wrong format must not empty an existing file.
  // An encoding failure later does leave a partial file.
  if (format != 0 && format != 1) return 6;
  BioPtr bio(path && *path ? BIO_new_file(path, "wb") : nullptr);
  if (!bio) return 1;
  if (format == 1) return PEM_write_bio_X509(bio.get(), cert) ? 0 : 2;
  return i2d_X509_bio(bio.get(), cert) ? 0 : 3;
}

int PKI_Certificate::writeToBuffer(PKI_Buf* out, int format) const {
  if (!out) return 1;
  PKI_Buf tmp;
  int e = encodeCert(cert, format, tmp);
  if (e) return PkiError{2, e}.code();
  out->swap(tmp);
  return 0;
}

// The caller owns the duplicate and must free it. *out is null after a failure, which lets the
// smart pointer overload below reset from it unconditionally.
int PKI_Certificate::getCert(X509** out) const {
  if (out) *out = nullptr;
  if (!cert) return 1;
  if (!out) return 2;
  *out = X509_dup(cert);
  return *out ? 0 : 2;
}

int PKI_Certificate::getCert(PKI_X509Ptr& out) const {
  X509* raw = nullptr;
  int e = getCert(&raw);
  out.reset(raw);
  return e;
}

// Null input empties the object and returns 1, the same code as a failed copy.
int PKI_Certificate::setCert(const X509* x) {
  X509_free(cert);
  cert = x ? X509_dup(const_cast<X509*>(x)) : nullptr;
  return cert ? 0 : 1;
}

int PKI_Certificate::getSubj(SubjectFields* out) const {
  if (!cert) return 1;
  const X509_NAME* name = X509_get_subject_name(cert);
  if (!name || !out) return 2;
  pki_internal::nameToFields(name, *out, false);
  return 0;
}

int PKI_Certificate::getIssuer(SubjectFields* out) const {
  if (!cert) return 1;
  const X509_NAME* name = X509_get_issuer_name(cert);
  if (!name || !out) return 2;
  pki_internal::nameToFields(name, *out, true);
  return 0;
}

int PKI_Certificate::getSubjDER(PKI_Buf* out) const {
  if (!cert) return 1;
  return nameDer(X509_get_subject_name(cert), out);
}

int PKI_Certificate::getIssuerDER(PKI_Buf* out) const {
  if (!cert) return 1;
  return nameDer(X509_get_issuer_name(cert), out);
}

int PKI_Certificate::getSerialNo(std::string& out) const {
  out.clear();
  if (!cert) return 1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return 3;
  // OpenSSL stores the magnitude without sign or padding, so serial 255 passes the single byte FF
  // here, whereas getSerialNoDER yields 02 02 00 FF.
  toHexLower(out, ASN1_STRING_length(serial), ASN1_STRING_get0_data(serial));
  return 0;
}

int PKI_Certificate::getSerialNoDER(PKI_Buf* out) const {
  if (!cert) return 1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  int n = serial ? i2d_ASN1_INTEGER(serial, nullptr) : 0;
  if (n <= 0) return 2;
  PKI_Buf tmp;
  if (!out || tmp.allocate(n) != 0) return 3;
  unsigned char* p = tmp.start;
  if (i2d_ASN1_INTEGER(serial, &p) != n) return 4;
  out->swap(tmp);
  return 0;
}

int PKI_Certificate::getPubKey(PKI_RSAAgent** out) const {
  if (out) *out = nullptr;
  if (!cert) return 1;
  // Borrowed from the certificate, as is the RSA key below, so neither is freed here.
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  if (!pkey) return 2;
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
  if (!rsa) {
    ERR_clear_error();
    return 5;  // not an RSA key
  }
  if (!out) return 4;
  std::unique_ptr<PKI_RSAAgent> agent(new (std::nothrow) PKI_RSAAgent());
  if (!agent) return 4;
  if (agent->setKey(rsa) != 0) return 3;
  *out = agent.release();
  return 0;
}

int PKI_Certificate::getPubKey(std::unique_ptr<PKI_RSAAgent>& out) const {
  PKI_RSAAgent* raw = nullptr;
  int e = getPubKey(&raw);
  out.reset(raw);
  return e;
}

int PKI_Certificate::getSign(PKI_Sign** out) {
  if (out) *out = nullptr;
  if (!cert) return 1;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert);
  if (!sig || !out) return 2;
  if (ASN1_STRING_length(sig) <= 0) return 3;
  std::unique_ptr<PKI_Sign> s(new (std::nothrow) PKI_Sign());
  if (!s || s->value.allocate(ASN1_STRING_length(sig)) != 0) return 4;
  memcpy(s->value.start, ASN1_STRING_get0_data(sig), s->value.len);
  // The code comes from the algorithm identifier inside the signed part of the certificate.
  int e = signatureAlgorithmOf(X509_get0_tbs_sigalg(cert), &s->signatureAlgorithmCode);
  *out = s.release();
  return nestedFailure(4, e);
}

int PKI_Certificate::createTBS(PKI_Buf& tbs) {
  if (!cert) return 1;
  // A loaded certificate's own bytes: re-encoding can normalise what its signature covers
  // (an explicit default, a BOOLEAN other than FF), and would stay in the certificate afterwards.
  int whole = i2d_X509(cert, nullptr);
  if (whole > 0) {
    PKI_Buf der;
    if (der.allocate(whole) != 0) return 3;
    unsigned char* p = der.start;
    // The signed part is the first element within the outer SEQUENCE, so it is cut out of the
    // complete encoding. If that does not work, the code below encodes this part alone.
    if (i2d_X509(cert, &p) == whole && pki_internal::firstInner(der.start, whole, tbs)) return 0;
  }
  ERR_clear_error();
  int n = i2d_re_X509_tbs(cert, nullptr);
  if (n <= 0) return 2;
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return 3;
  unsigned char* p = tmp.start;
  if (i2d_re_X509_tbs(cert, &p) != n) return 4;
  tbs.swap(tmp);
  return 0;
}

int PKI_Certificate::setSignValue(const PKI_Buf* value) {
  if (!cert) return 1;
  if (!value) return 2;
  if (!value->start) return 3;
  if (value->len < 1) return 4;
  const ASN1_BIT_STRING* csig = nullptr;
  X509_get0_signature(&csig, nullptr, cert);
  // The certificate's own bit string, reached through its const getter.
  ASN1_BIT_STRING* sig = const_cast<ASN1_BIT_STRING*>(csig);
  if (!sig || !ASN1_BIT_STRING_set(sig, value->start, value->len)) return 5;
  // Without the flag OpenSSL derives the unused bits from trailing zeros when encoding: a
  // signature ending in 0x50 would be written with 4 unused bits. The mask clears the old count
  // first.
  sig->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  sig->flags |= ASN1_STRING_FLAG_BITS_LEFT;  // whole bytes: no unused bits
  return 0;
}

// Finds the first extension with this identifier and prints it as text. The name may be a short
// name, a long name or a dotted OID that OpenSSL knows. text is empty on failure, but critical may
// already be set when printing fails.
int PKI_Certificate::getExtension(const char* name, std::string& text, unsigned char* critical) const {
  text.clear();
  if (!cert) return 1;
  if (!name || !*name) return 2;
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) return 3;
  std::unique_ptr<X509, decltype(&X509_free)> dup(X509_dup(cert), X509_free);
  if (!dup) return 10;
  int idx = X509_get_ext_by_NID(dup.get(), nid, -1);
  if (idx < 0) return 4;
  X509_EXTENSION* ext = X509_get_ext(dup.get(), idx);
  if (!ext) return 5;
  if (critical) *critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return 6;
  // With flags 0 an extension OpenSSL has no printer for fails here with 7, instead of being
  // dumped.
  if (!X509V3_EXT_print(bio.get(), ext, 0, 0)) {
    ERR_clear_error();
    return 7;
  }
  if (BIO_ctrl_pending(bio.get()) <= 0) return 8;
  PKI_Buf out;
  if (!pki_internal::drainBio(bio.get(), out)) return 9;
  out.asString(text);
  return 0;
}
