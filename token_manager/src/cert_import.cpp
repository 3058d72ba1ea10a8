/*
 * Reads certificate and PFX files with OpenSSL and stores their contents as PKCS#11 objects
 * through a session the caller has opened. A file is decoded into an X509 or a key, its parts are
 * gathered in a Template, and C_CreateObject makes the token object from that. For a PFX the
 * certificate goes first, because the ID, label and subject worked out for it are then given to
 * both key halves, which is how they are matched later. The first error ends an import, and
 * objects created before it stay on the token.
 */
#include "cert_import.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <memory>
#include <vector>

#include "fileio.h"

namespace tokman {

namespace {

// The free function is part of the type, so the smart pointers below store nothing besides the
// pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

// Frees the certificates along with the stack; freeing the stack alone would leak them.
void freeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCerts>>;

// Limits in bytes. Too long a serial or name refuses the certificate, while a label is cut. The
// serial is measured with its DER tag and length, so 20 bytes of number count as 22.
constexpr size_t kMaxSerial = 40, kMaxLabel = 200, kMaxName = 6000;

// A PEM block of any kind decoded, or nothing: the file is then taken as DER.
bool decodePem(const std::string& text, std::string& der) {
  // The BIO reads text in place without copying, so text must stay unchanged while it is in use.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Lines before the first BEGIN are skipped and only the first block is read. Its kind isn't
  // looked at, so a block that holds no certificate fails later in parseDer.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
  der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

X509Ptr parseDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence the local copy. Bytes it can't parse give a null
  // result.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Pkcs12Ptr parsePfx(const std::string& bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
}

// Given a null pointer, the i2d functions allocate the buffer themselves, and it has to be
// released with OPENSSL_free. On failure out is left as it was.
template <typename T, typename Encode>
bool encode(const T* value, Encode fn, std::string& out) {
  unsigned char* der = nullptr;
  int n = fn(value, &der);
  if (n <= 0) return false;
  out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

// Template builder: attributes point into values the builder owns.
class Template {
 public:
  void add(CK_ATTRIBUTE_TYPE type, const std::string& bytes) {
    // Each value has its own heap string because a short string keeps its bytes inside the object:
    // stored directly in the vector, it would move when the vector grows, and the attribute would
    // point at freed memory.
    values_.push_back(std::make_unique<std::string>(bytes));
    attrs_.push_back({type, values_.back()->data(), values_.back()->size()});
  }
  void addBool(CK_ATTRIBUTE_TYPE type, bool v) { add(type, std::string(1, v ? CK_TRUE : CK_FALSE)); }
  // PKCS#11 expects numbers in the machine's own size and byte order, so the bytes are taken as
  // they lie in memory.
  void addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    add(type, std::string(reinterpret_cast<const char*>(&v), sizeof v));
  }
  // An empty value is left out altogether, so the token applies its own default for that
  // attribute.
  void addIfAny(CK_ATTRIBUTE_TYPE type, const std::string& bytes) {
    if (!bytes.empty()) add(type, bytes);
  }
  CK_RV create(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(s, attrs_.data(), attrs_.size(), &h);
  }
  // Wiped without asking what they hold, since private key parts pass through here as well.
  ~Template() {
    for (auto& v : values_) OPENSSL_cleanse(v->data(), v->size());
  }

 private:
  std::vector<std::unique_ptr<std::string>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// A key part as big-endian bytes of a fixed width (the width of its slot in the private-key blob).
std::string keyPart(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr bn(raw);
  std::string out(width, '\0');
  // Shorter numbers are padded in front: with a width of 128, a value of 127 bytes gets one
  // leading zero byte. A number that doesn't fit, like a part the key doesn't have, gives an empty
  // string.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0)
    return {};
  return out;
}

// The attributes both halves of a key pair start with; only the private half is private.
void addKeyHead(Template& t, CK_OBJECT_CLASS cls, const CertIdentity& identity) {
  t.addUlong(CKA_CLASS, cls);
  t.addBool(CKA_TOKEN, true);
  t.addBool(CKA_PRIVATE, cls == CKO_PRIVATE_KEY);
  t.addBool(CKA_MODIFIABLE, true);
  t.addIfAny(CKA_ID, identity.id);
  t.addIfAny(CKA_LABEL, identity.label);
  t.addIfAny(CKA_SUBJECT, identity.subject);
  t.addUlong(CKA_KEY_TYPE, CKK_RSA);
}

// Wipes its bytes when it goes out of scope, on early returns too.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// The certificate stays the caller's. identity may be null, and is filled in only once the token
// has accepted the object, so after an error it holds what it held before.
int importCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, X509* cert, CertIdentity* identity) {
  if (!cert) return kCertBadPath;
  std::string der, serial, subject, issuer, id, label;
  if (!encode(cert, i2d_X509, der)) return kCertInvalid;
  if (!encode(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER, serial) || serial.size() > kMaxSerial)
    return kCertInvalid;

  // Since the ID comes from the key and not from the whole certificate, a renewed certificate for
  // the same key gets the same ID. If hashing fails, the ID stays empty and is left out of the
  // template.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // SHA-1 of the subjectPublicKey bit string's content.
  if (X509_pubkey_digest(cert, EVP_sha1(), md, &mdLen) == 1) id.assign(reinterpret_cast<char*>(md), mdLen);

  const X509_NAME* subj = X509_get_subject_name(cert);
  if (!subj) return kCertSubjectDecode;
  if (!encode(subj, i2d_X509_NAME, subject) || subject.size() > kMaxName) return kCertSubjectEncode;
  const X509_NAME* iss = X509_get_issuer_name(cert);
  if (!iss) return kCertIssuerDecode;
  if (!encode(iss, i2d_X509_NAME, issuer) || issuer.size() > kMaxName) return kCertIssuerEncode;

  // Searching from -1 finds the first common name. A subject without one leaves the label empty,
  // and the object is made without it.
  int cn = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
  if (cn >= 0) {
    // UTF8String values are UTF-8 already; any other string type goes as it is stored.
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, cn));
    label.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    if (label.size() > kMaxLabel) label.resize(kMaxLabel);
  }

  Template t;
  t.addUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.addBool(CKA_TOKEN, true);
  t.addBool(CKA_PRIVATE, false);
  t.addBool(CKA_MODIFIABLE, true);
  t.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  t.add(CKA_VALUE, der);
  t.addIfAny(CKA_ID, id);
  t.add(CKA_SERIAL_NUMBER, serial);
  t.addIfAny(CKA_LABEL, label);
  t.add(CKA_SUBJECT, subject);
  t.add(CKA_ISSUER, issuer);
  CK_RV rv = t.create(f, s);
  // The token's error code is added to a base, so the caller can tell it from the codes for a bad
  // file.
  if (rv != CKR_OK) return kCertCreateBase + static_cast<int>(rv);
  if (identity) *identity = {id, label, subject};
  return kCertOk;
}

int importCertificateFile(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& path) {
  if (path.size() < 3) return kCertBadPath;
  std::string bytes;
  if (!readRegularFile(path, bytes)) return kCertCannotOpen;
  std::string der;
  if (!decodePem(bytes, der)) der = bytes;
  X509Ptr cert = parseDer(der);
  // The PFX test uses the file's raw bytes, and its result serves just to tell the user that the
  // file is of the other kind.
  if (!cert) return parsePfx(bytes) ? kCertIsPfx : kCertInvalid;
  return importCertificate(f, s, cert.get(), nullptr);
}

// The public half is created before the private one; if the second fails, the first remains.
int importRsaKeyPair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, EVP_PKEY* key, const CertIdentity& identity,
                     bool extractable) {
  // Bits are rounded up to whole bytes: 2048 bits give n = 256 for the modulus and private
  // exponent, and h = 128 for the primes and the values derived from them.
  size_t n = static_cast<size_t>(EVP_PKEY_get_bits(key) + 7) / 8, h = n / 2;
  Secret modulus{keyPart(key, OSSL_PKEY_PARAM_RSA_N, n)};
  Secret p{keyPart(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h)}, q{keyPart(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h)};
  Secret dp{keyPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h)},
      dq{keyPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h)};
  Secret qinv{keyPart(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h)}, d{keyPart(key, OSSL_PKEY_PARAM_RSA_D, n)};
  // The public exponent as a 32-bit number, big-endian without leading zero bytes.
  Secret e{keyPart(key, OSSL_PKEY_PARAM_RSA_E, 4)};
  // 65537 arrives as 00 01 00 01 and leaves as 01 00 01. The bound keeps at least one byte and
  // also stops at once on an empty string.
  size_t lead = 0;
  while (lead + 1 < e.bytes.size() && e.bytes[lead] == 0) ++lead;
  std::string exponent = e.bytes.substr(lead);

  Template pub;
  addKeyHead(pub, CKO_PUBLIC_KEY, identity);
  pub.addBool(CKA_ENCRYPT, true);
  pub.addBool(CKA_VERIFY, true);
  pub.addBool(CKA_WRAP, true);
  pub.add(CKA_MODULUS, modulus.bytes);
  pub.add(CKA_PUBLIC_EXPONENT, exponent);
  CK_RV rv = pub.create(f, s);
  // Token errors are moved up by 10: CKR_DEVICE_MEMORY, 49, is returned as 59.
  if (rv != CKR_OK) return 10 + static_cast<int>(rv);

  Template priv;
  addKeyHead(priv, CKO_PRIVATE_KEY, identity);
  priv.addBool(CKA_DECRYPT, true);
  priv.addBool(CKA_SIGN, true);
  priv.addBool(CKA_UNWRAP, true);
  priv.add(CKA_MODULUS, modulus.bytes);
  priv.add(CKA_PUBLIC_EXPONENT, exponent);
  priv.add(CKA_PRIME_1, p.bytes);
  priv.add(CKA_PRIME_2, q.bytes);
  priv.add(CKA_EXPONENT_1, dp.bytes);
  priv.add(CKA_EXPONENT_2, dq.bytes);
  priv.add(CKA_PRIVATE_EXPONENT, d.bytes);
  priv.add(CKA_COEFFICIENT, qinv.bytes);
  // Always sensitive: the option lets the key leave the token wrapped, never its parts in the clear.
  priv.addBool(CKA_EXTRACTABLE, extractable);
  priv.addBool(CKA_SENSITIVE, true);
  rv = priv.create(f, s);
  return rv == CKR_OK ? 0 : 10 + static_cast<int>(rv);
}

int importPfxFile(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& path,
                  const std::string& password, const PfxOptions& options) {
  if (path.size() < 4) return kPfxBadPath;
  Secret bytes;
  if (!readRegularFile(path, bytes.bytes)) return kPfxCannotOpen;
  Pkcs12Ptr p12 = parsePfx(bytes.bytes);
  if (!p12) return kPfxInvalid;
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawCa = nullptr;
  // Any failure to open the container is reported as a wrong password, as the structure itself was
  // already parsed above.
  if (PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawCa) != 1) return kPfxWrongPassword;
  KeyPtr key(rawKey);
  X509Ptr cert(rawCert);
  CertStackPtr chain(rawCa);

  // The certificate that carries the key first, with its key pair; then the rest of the chain.
  if (cert) {
    // A key is imported only along with its certificate, which supplies the identity; a container
    // holding a key alone stores no key.
    CertIdentity identity;
    int rc = importCertificate(f, s, cert.get(), &identity);
    if (rc != 0) return rc;
    if (key) {
      if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return kPfxKeyNotExportable;
      rc = importRsaKeyPair(f, s, key.get(), identity, options.extractable);
      if (rc != 0) return rc;
    }
  }
  if (options.importChain && chain) {
    // The stack still owns these certificates, so they are passed on without being freed here.
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
      int rc = importCertificate(f, s, sk_X509_value(chain.get(), i), nullptr);
      if (rc != 0) return rc;
    }
  }
  return kPfxOk;
}

}  // namespace tokman
