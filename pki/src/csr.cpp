/*
 * Builds or loads a PKCS#10 certificate request held in req, with its extensions kept beside it in
 * a separate list. setExtensions only appends to that list and clears extensionsAdded_; createTBS
 * writes the list into the request and sets the flag again. A new request therefore goes through
 * the setters, then createTBS, then signing elsewhere, then setSign, and finally writeToBuffer.
 * Loading drops both the request and the list first, so a failed load leaves the object without a
 * request, and the methods then return an error code.
 */
#include <pki/csr.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <pki/rsa.h>

#include "internal.h"

using pki_internal::BioPtr;

namespace {

struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree>;

// Texts that would reach beyond "name = value" lines of the one section: CR, a new section,
// a directive (.include, .pragma) or a variable expansion ($ENV::NAME).
bool extensionTextAcceptable(const char* text) {
  bool lineStart = true;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '\r' || c == '$') return false;
    if (c == '\n') {
      lineStart = true;
      continue;
    }
    if (lineStart && (c == ' ' || c == '\t')) continue;
    if (lineStart && (c == '[' || c == '.')) return false;
    lineStart = false;
  }
  return true;
}

}  // namespace

PKI_CSR::PKI_CSR() : req(X509_REQ_new()), extensions(sk_X509_EXTENSION_new_null()) {}

PKI_CSR::~PKI_CSR() {
  X509_REQ_free(req);
  freeExtensions();
}

// Frees the elements together with the list and nulls the pointer, so calling it again is
// harmless.
void PKI_CSR::freeExtensions() {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  extensions = nullptr;
}

int PKI_CSR::loadFromBuffer(const unsigned char* bytes, int length) {
  X509_REQ_free(req);
  req = nullptr;
  freeExtensions();
  // What a loaded request carries is already inside it, so nothing is pending and createTBS must
  // leave its attributes alone.
  extensionsAdded_ = true;
  if (!bytes || length < 1) return 2;
  bool wf = false;
  BioPtr bio = pki_internal::memBioWith(bytes, length, &wf);
  if (!bio) return wf ? 2 : 13;
  req = PEM_read_bio_X509_REQ(bio.get(), nullptr, pki_internal::noPassword, nullptr);
  if (!req) {
    // Second stream over the same bytes, as the PEM reader has moved the first one on.
    bio = pki_internal::memBioWith(bytes, length, &wf);
    if (!bio) return wf ? 6 : 5;
    req = d2i_X509_REQ_bio(bio.get(), nullptr);
  }
  ERR_clear_error();
  if (!req) return 7;
  // A new list owned by this object, separate from the request's attributes; the other methods
  // accept null here.
  extensions = X509_REQ_get_extensions(req);
  return 0;
}

// Same steps as loadFromBuffer, but the DER attempt reopens the file to start again from its first
// byte. The error codes differ.
int PKI_CSR::load(const char* path) {
  X509_REQ_free(req);
  req = nullptr;
  freeExtensions();
  extensionsAdded_ = true;
  BioPtr bio(path && *path ? BIO_new_file(path, "rb") : nullptr);
  if (!bio) return 2;
  req = PEM_read_bio_X509_REQ(bio.get(), nullptr, pki_internal::noPassword, nullptr);
  if (!req) {
    bio.reset(BIO_new_file(path, "rb"));
    if (!bio) return 4;
    req = d2i_X509_REQ_bio(bio.get(), nullptr);
  }
  ERR_clear_error();
  if (!req) return 5;
  extensions = X509_REQ_get_extensions(req);
  return 0;
}

// Returns the bytes to be signed, after writing pending extensions into the request. Call it after
// the last setter and before setSign, because a later change is not covered by the signature.
int PKI_CSR::createTBS(PKI_Buf& tbs) {
  if (!req) return 1;
  // Extensions go in once, as one extensionRequest attribute; a loaded request keeps its own encoding.
  if (!extensionsAdded_ && extensions && sk_X509_EXTENSION_num(extensions) > 0) {
    // The pending list already holds the request's own extensions (either attribute form).
    for (int nid : {NID_ext_req, NID_ms_ext_req})
      for (int i; (i = X509_REQ_get_attr_by_NID(req, nid, -1)) >= 0;)
        X509_ATTRIBUTE_free(X509_REQ_delete_attr(req, i));
    // The old attributes had to go first, or the request would carry two. Example: a loaded
    // request with 2 extensions and 1 added later has 3 in the list, and ends with one attribute
    // holding all 3.
    if (!X509_REQ_add_extensions(req, extensions)) return 12;
  }
  // Makes a second call skip the block above, so that repeated calls do not touch the request
  // again.
  extensionsAdded_ = true;
  // The request's own encoding while nothing in it changed (a loaded request keeps the bytes
  // its signature covers); OpenSSL re-encodes it once a setter has touched it.
  int whole = i2d_X509_REQ(req, nullptr);
  if (whole > 0) {
    PKI_Buf der;
    if (der.allocate(whole) != 0) return 15;
    unsigned char* p = der.start;
    if (i2d_X509_REQ(req, &p) == whole && pki_internal::firstInner(der.start, whole, tbs)) return 0;
  }
  ERR_clear_error();
  // Reached when the complete request cannot be encoded or cut, for instance while it is still
  // being built; only the part to be signed is encoded then.
  int n = i2d_re_X509_REQ_tbs(req, nullptr);
  if (n <= 0) return 14;
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return 15;
  unsigned char* p = tmp.start;
  if (i2d_re_X509_REQ_tbs(req, &p) != n) return 16;
  tbs.swap(tmp);
  return 0;
}

int PKI_CSR::getSign(PKI_Sign** out) {
  if (out) *out = nullptr;
  if (!req) return 1;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, &sig, &alg);
  if (!sig || !out) return 2;
  if (ASN1_STRING_length(sig) <= 0) return 3;
  std::unique_ptr<PKI_Sign> s(new (std::nothrow) PKI_Sign());
  if (!s) return 4;
  if (s->value.allocate(ASN1_STRING_length(sig)) != 0) return 5;
  memcpy(s->value.start, ASN1_STRING_get0_data(sig), s->value.len);
  int e = signatureAlgorithmOf(alg, &s->signatureAlgorithmCode);
  // The result is handed over only once the algorithm is recognised; here the unique_ptr frees it
  // and *out stays null.
  if (e) return PkiError{6, e}.code();
  *out = s.release();
  return 0;
}

int PKI_CSR::setSign(const PKI_Buf* signature) {
  if (!req) return 1;
  if (!signature) return 2;
  if (!signature->start || signature->len < 1) return 3;
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (!bits || !ASN1_BIT_STRING_set(bits, signature->start, signature->len)) {
    ASN1_BIT_STRING_free(bits);
    return 4;
  }
  // Whole bytes: without this a trailing zero byte would be dropped as unused bits.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The request takes ownership of bits, so they must not be freed after this call.
  X509_REQ_set0_signature(req, bits);
  return 0;
}

int PKI_CSR::getSubj(SubjectFields* out) const {
  if (!req) return 1;
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  if (!name || !out) return 2;
  pki_internal::nameToFields(name, *out, false);
  return 0;
}

// Appends to the subject instead of replacing it: a second call adds a second set of entries.
// Empty fields are skipped. The first entry OpenSSL refuses ends the work, and the code of its row
// is returned, for example 2 for a countryName of "DEU", which is not two letters long.
int PKI_CSR::setSubj(const SubjectFields& f) {
  if (!req) return 1;
  struct Row {
    int nid;
    const std::string* value;
    int code;
  } rows[] = {
      {NID_countryName, &f.countryName, 2},
      {NID_stateOrProvinceName, &f.stateOrProvinceName, 3},
      {NID_localityName, &f.localityName, 4},
      {NID_organizationName, &f.organizationName, 5},
      {NID_organizationalUnitName, &f.organizationalUnitName, 6},
      {NID_commonName, &f.commonName, 7},
      {NID_pkcs9_emailAddress, &f.emailAddress, 8},
      {NID_serialNumber, &f.serialNumber, 9},
      {NID_pkcs9_unstructuredName, &f.unstructuredName, 10},
      {NID_pkcs9_unstructuredAddress, &f.unstructuredAddress, 11},
      {NID_domainComponent, &f.domainComponent, 12},
      {NID_givenName, &f.givenName, 13},
      {NID_surname, &f.surname, 14},
      {NID_title, &f.title, 15},
  };
  const X509_NAME* current = X509_REQ_get_subject_name(req);
  // Edits a copy, since the getter returns the name as const; X509_REQ_set_subject_name stores the
  // result below.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      current ? X509_NAME_dup(current) : X509_NAME_new(), X509_NAME_free);
  if (!name) return 16;
  int result = 0;
  for (const Row& r : rows) {
    if (r.value->empty()) continue;
    size_t from = 0;
    for (;;) {
      // A comma separates several entries of one type, so a value cannot contain one. "Sales,EU"
      // gives "Sales" with from 0 and comma 5, then "EU" with from 6 and no further comma.
      size_t comma = r.value->find(',', from);
      std::string part = r.value->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
          nullptr, r.nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(part.c_str()), -1);
      // Position -1 appends and set 0 starts a new RDN. The name stores its own copy, which is why
      // the entry is freed on success and failure alike.
      bool ok = entry && X509_NAME_add_entry(name.get(), entry, -1, 0);
      X509_NAME_ENTRY_free(entry);
      if (!ok) {
        result = r.code;
        break;
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (result) break;
  }
  ERR_clear_error();
  // Entries added before a failure stay in the request.
  if (!X509_REQ_set_subject_name(req, name.get())) return result ? result : 16;
  return result;
}

int PKI_CSR::getKeyLen(int* out) const {
  if (!req) return 1;
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req);
  const RSA* rsa = pkey ? EVP_PKEY_get0_RSA(pkey) : nullptr;
  ERR_clear_error();
  if (!rsa) return 2;
  // Length in bytes, not bits: 256 for a 2048-bit key. Keys other than RSA return 2 above.
  if (out) *out = RSA_size(rsa);
  return 0;
}

// Checks the request's signature with the public key it contains, which shows that the signer held
// the matching private key. Extensions still pending are not part of what is checked.
int PKI_CSR::verifySelf() const {
  if (!req) return 1;
  EVP_PKEY* pkey = X509_REQ_get0_pubkey(req);
  if (!pkey) {
    ERR_clear_error();
    return 2;
  }
  int ok = X509_REQ_verify(req, pkey);
  ERR_clear_error();
  // OpenSSL returns 0 for a wrong signature and a negative value for an error; both become 3.
  return ok == 1 ? 0 : 3;
}

int PKI_CSR::setPubKey(const PKI_RSAAgent* agent) {
  if (!req) return 1;
  RSA* copy = nullptr;
  if (!agent || agent->getKey(&copy) != 0) return 2;
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey) {
    RSA_free(copy);
    return 3;
  }
  // On success pkey owns copy, so from here freeing pkey is enough. On failure both still belong
  // to this method.
  if (!EVP_PKEY_assign_RSA(pkey, copy)) {
    RSA_free(copy);
    EVP_PKEY_free(pkey);
    return 4;
  }
  int ok = X509_REQ_set_pubkey(req, pkey);
  // Drops only the local reference; the request holds what it needs.
  EVP_PKEY_free(pkey);
  return ok ? 0 : 5;
}

int PKI_CSR::getChgPass(std::string& out) const {
  out.clear();
  if (!req) return 1;
  int idx = X509_REQ_get_attr_by_NID(req, NID_pkcs9_challengePassword, -1);
  // A request without a challenge password is no error: the result is 0 with an empty string.
  if (idx < 0) return 0;
  X509_ATTRIBUTE* attr = X509_REQ_get_attr(req, idx);
  if (!attr) return 2;
  ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!t) return 3;
  // The value is a union. For these types it holds no string, and reading asn1_string would
  // misinterpret an int or an object pointer.
  if (t->type == V_ASN1_BOOLEAN || t->type == V_ASN1_NULL || t->type == V_ASN1_OBJECT ||
      !t->value.asn1_string)
    return 3;
  const ASN1_STRING* s = t->value.asn1_string;
  if (ASN1_STRING_length(s) > 0)
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  return 0;
}

int PKI_CSR::setAttribute(const char* name, const char* value) {
  if (!req) return 1;
  size_t n = value ? strlen(value) : 0;
  // Accepts 1 to 127 bytes; null counts as empty and is refused.
  if (n == 0 || n >= 128) return 2;
  if (!X509_REQ_add1_attr_by_txt(req, name ? name : "", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(value), -1)) {
    ERR_clear_error();
    return 3;
  }
  return 0;
}

// Takes the encoded number as text, so "0" stands for PKCS#10 version 1. The comparison admits
// exactly one digit, which makes the subtraction below yield 0 or 1.
int PKI_CSR::setVer(const char* version) {
  if (!version || (strcmp(version, "0") != 0 && strcmp(version, "1") != 0)) return 2;
  if (!req || !X509_REQ_set_version(req, version[0] - '0')) return 1;
  return 0;
}

// Names the algorithm in the request but signs nothing. type indexes the table, so 3 selects
// SHA-256. The signature given to setSign must be made with the same algorithm, or verifySelf
// fails.
int PKI_CSR::setSignAlg(int type) {
  if (!req) return 1;
  static const int nids[] = {NID_md5WithRSAEncryption, NID_md2WithRSAEncryption, NID_sha1WithRSAEncryption,
                             NID_sha256WithRSAEncryption};
  if (type < 0 || type > 3) return 2;
  ASN1_OBJECT* obj = OBJ_nid2obj(nids[type]);
  if (!obj) return 4;
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(), X509_ALGOR_free);
  // RSA signature identifiers of this kind carry an explicit NULL parameter. The object comes from
  // OpenSSL's own table and is not freed here.
  if (!alg || !X509_ALGOR_set0(alg.get(), obj, V_ASN1_NULL, nullptr)) return 3;
  if (!X509_REQ_set1_signature_algo(req, alg.get())) return 3;
  return 0;
}

// Parses "name = value" lines and appends the resulting extensions to the pending list. They enter
// the request only in createTBS. Adding the same extension twice keeps both, and getExtension then
// finds the earlier one.
int PKI_CSR::setExtensions(const char* config) {
  if (!config || !*config) return 1;
  if (!req || !extensionTextAcceptable(config)) return 6;
  // Wraps the lines in the one section that is read below. "keyUsage=digitalSignature" becomes a
  // header line, then that text after a space, then a newline.
  std::string text = std::string("[ V3_EXTENSIONS ]\n ") + config + "\n";
  BioPtr bio = pki_internal::memBioWith(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()), nullptr);
  if (!bio) return 4;
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), NCONF_free);
  long errLine = 0;
  if (!conf || NCONF_load_bio(conf.get(), bio.get(), &errLine) <= 0) {
    ERR_clear_error();
    return 5;
  }
  X509V3_CTX ctx;
  // The request is given as subject so that values such as subjectKeyIdentifier=hash can use its
  // key; setPubKey has to come before this method for them.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
  X509V3_set_nconf(&ctx, conf.get());
  // Collected in a list of its own, so that a faulty line leaves the existing extensions
  // unchanged.
  ExtStackPtr added(sk_X509_EXTENSION_new_null());
  STACK_OF(X509_EXTENSION)* raw = added.get();
  if (!raw || !X509V3_EXT_add_nconf_sk(conf.get(), &ctx, "V3_EXTENSIONS", &raw) ||
      sk_X509_EXTENSION_num(raw) == 0) {
    ERR_clear_error();
    return 6;
  }
  if (!extensions) extensions = sk_X509_EXTENSION_new_null();
  if (!extensions) return 6;
  while (sk_X509_EXTENSION_num(raw) > 0) {
    // Taking the element out of raw moves ownership. Left in both lists, it would be freed twice.
    X509_EXTENSION* ext = sk_X509_EXTENSION_shift(raw);
    if (!sk_X509_EXTENSION_push(extensions, ext)) {
      X509_EXTENSION_free(ext);
      return 6;
    }
  }
  // Tells createTBS to write the list and getExtension to search it without refreshing it from the
  // request.
  extensionsAdded_ = false;
  return 0;
}

// Looks up the first matching extension and returns it as text. With raw false, five known types
// get a compact form; the rest, and those five with raw true, are printed by OpenSSL. critical may
// be set even if a later step fails.
int PKI_CSR::getExtension(const char* name, std::string& text, int* critical, bool raw) {
  text.clear();
  if (!req) return 1;
  if (!name || !*name) return 2;
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) return 4;
  // Pending extensions are not in the request yet; look in the list that holds them.
  if (extensionsAdded_) {
    freeExtensions();
    extensions = X509_REQ_get_extensions(req);
  }
  if (!extensions) return 3;
  int idx = X509v3_get_ext_by_NID(extensions, nid, -1);
  if (idx < 0) return 6;
  X509_EXTENSION* ext = X509v3_get_ext(extensions, idx);
  if (!ext) return 7;
  if (critical) *critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return 5;

  bool done = false;
  if (!raw && (nid == NID_ext_key_usage || nid == NID_key_usage || nid == NID_netscape_cert_type ||
               nid == NID_authority_key_identifier || nid == NID_subject_key_identifier)) {
    std::string s;
    // A newly allocated structure whose type depends on nid, so each branch below frees it with
    // its own function.
    void* value = X509V3_EXT_d2i(ext);
    if (!value) return 7;
    if (nid == NID_ext_key_usage) {
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(value);
      // Runs from last to first and puts a comma after each name: serverAuth, clientAuth becomes
      // "clientAuth,serverAuth,".
      for (int i = sk_ASN1_OBJECT_num(eku) - 1; i >= 0; --i) {
        ASN1_OBJECT* o = sk_ASN1_OBJECT_value(eku, i);
        const char* sn = OBJ_nid2sn(OBJ_obj2nid(o));
        char buf[128];
        // An unknown purpose maps to NID_undef, which still has a short name, hence the second
        // test; its dotted OID is used instead.
        if (!sn || OBJ_obj2nid(o) == NID_undef) {
          OBJ_obj2txt(buf, sizeof buf, o, 1);
          sn = buf;
        }
        s += sn;
        s += ',';
      }
      EXTENDED_KEY_USAGE_free(eku);
    } else if (nid == NID_key_usage || nid == NID_netscape_cert_type) {
      auto* bits = static_cast<ASN1_BIT_STRING*>(value);
      int count = nid == NID_key_usage ? 9 : 8;
      // One character per bit, bit 0 first. digitalSignature (bit 0) with keyEncipherment (bit 2)
      // gives "101000000".
      for (int i = 0; i < count; ++i) s += ASN1_BIT_STRING_get_bit(bits, i) ? '1' : '0';
      ASN1_BIT_STRING_free(bits);
    } else {
      const ASN1_OCTET_STRING* id = nullptr;
      AUTHORITY_KEYID* aki = nullptr;
      ASN1_OCTET_STRING* ski = nullptr;
      if (nid == NID_authority_key_identifier) {
        aki = static_cast<AUTHORITY_KEYID*>(value);
        id = aki->keyid;
      } else {
        ski = static_cast<ASN1_OCTET_STRING*>(value);
        id = ski;
      }
      // The identifier's bytes are copied as they are, not as hex, up to the first zero byte. An
      // authority identifier without keyid leaves s empty and ends in 9 below.
      if (id && ASN1_STRING_length(id) > 0) {
        const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(id));
        s.assign(p, strnlen(p, ASN1_STRING_length(id)));
      }
      // One of the two is null, and freeing null does nothing.
      AUTHORITY_KEYID_free(aki);
      ASN1_OCTET_STRING_free(ski);
    }
    if (!s.empty() && BIO_write(bio.get(), s.data(), static_cast<int>(s.size())) != int(s.size())) return 8;
    done = true;
  }
  // With this flag an extension OpenSSL does not know is dumped as ASN.1 structure instead of
  // failing.
  if (!done && !X509V3_EXT_print(bio.get(), ext, X509V3_EXT_PARSE_UNKNOWN, 0)) {
    ERR_clear_error();
    return 8;
  }
  if (BIO_ctrl_pending(bio.get()) <= 0) return 9;
  PKI_Buf out;
  if (!pki_internal::drainBio(bio.get(), out)) return 10;
  out.asString(text);
  return 0;
}

// Format 1 writes PEM, 0 DER. Pending extensions are missing from the output until createTBS has
// run. The caller's buffer is swapped only after complete success.
int PKI_CSR::writeToBuffer(PKI_Buf* out, int format) const {
  if (!req) return 1;
  if (!out) return 2;
  if (format != 0 && format != 1) return PkiError{3, 3}.code();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return PkiError{3, 2}.code();
  bool ok = format == 1 ? PEM_write_bio_X509_REQ(bio.get(), req) : i2d_X509_REQ_bio(bio.get(), req);
  if (!ok || BIO_ctrl_pending(bio.get()) <= 0) return 3;
  PKI_Buf tmp;
  if (!pki_internal::drainBio(bio.get(), tmp)) return PkiError{5, 6}.code();
  out->swap(tmp);
  return 0;
}
