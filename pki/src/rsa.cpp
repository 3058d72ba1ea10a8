/*
 * Reads RSA keys from PEM, DER, a fixed 256-byte block or separate components, writes them back in
 * those forms, and computes digests and checks signatures with OpenSSL. PKI_RSAAgent owns one RSA
 * object; keys passed in or out as RSA objects go through pkiRsaDup, so agent and caller do not
 * share one. BIGNUMs stay in owning pointers until an RSA_set0 call has succeeded and are released
 * to the RSA object right after it. Error numbers are local to a method, so the same number has
 * different meanings in different methods.
 */
#include <pki/rsa.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal.h"

using pki_internal::BioPtr;

namespace {

// Wipes the number before freeing it, since these pointers also carry private exponents and
// primes.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// Keeps an absent number apart from a failed copy: both return null, but ok is cleared for the
// failure alone. The caller can make several copies and test ok once.
BIGNUM* dupOrNull(const BIGNUM* b, bool& ok) {
  if (!b) return nullptr;
  BIGNUM* d = BN_dup(b);
  if (!d) ok = false;
  return d;
}

// The digest of a signatureAlgorithmCode (0 MD5, 1 MD2, 2 SHA-1, 3 SHA-256); NID_undef otherwise.
int digestNid(int code) {
  static const int nids[] = {NID_md5, NID_md2, NID_sha1, NID_sha256};
  return code >= 0 && code <= 3 ? nids[code] : NID_undef;
}

// Has no entry for code 1, which digestNid does know, so a digest with that code cannot be
// computed here.
const EVP_MD* digestOf(int code) {
  switch (code) {
    case 0:
      return EVP_get_digestbyname("md5");
    case 2:
      return EVP_get_digestbyname("sha1");
    case 3:
      return EVP_get_digestbyname("sha256");
    default:
      return nullptr;
  }
}

// Replaces a component by the number in its minimal big-endian length; an absent number leaves
// the component absent, a zero stays present with length 0.
bool putComponent(PKI_RSAParts& parts, PKI_RSAParts::Component c, const BIGNUM* b) {
  if (!b) return parts.set(c, nullptr, 0);
  const int n = BN_num_bytes(b);
  // At least one byte is reserved because zero has a length of 0 and an empty vector may give a
  // null data(), which set would take as an absent component.
  std::vector<unsigned char> bytes(static_cast<size_t>(n > 0 ? n : 1), 0);
  BN_bn2bin(b, bytes.data());
  return parts.set(c, bytes.data(), static_cast<size_t>(n));
}

}  // namespace

void PKI_OpenSslFree::operator()(X509* p) const { X509_free(p); }
void PKI_OpenSslFree::operator()(RSA* p) const { RSA_free(p); }
void PKI_OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

// Copies the numbers one by one into a new RSA object that the caller must free. Parts missing in
// the source stay missing, so a public key gives a public key. Null input and failed copies both
// return null.
RSA* pkiRsaDup(const RSA* rsa) {
  if (!rsa) return nullptr;
  RsaPtr r(RSA_new());
  if (!r) return nullptr;
  RSA_set_flags(r.get(), RSA_flags(rsa));
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qi);
  bool ok = true;
  BnPtr bn(dupOrNull(n, ok)), be(dupOrNull(e, ok)), bd(dupOrNull(d, ok));
  BnPtr bp(dupOrNull(p, ok)), bq(dupOrNull(q, ok));
  BnPtr bdp(dupOrNull(dp, ok)), bdq(dupOrNull(dq, ok)), bqi(dupOrNull(qi, ok));
  if (!ok) return nullptr;
  if (bn || be || bd) {
    // The call takes ownership only when it succeeds, so the pointers are released afterwards;
    // releasing them earlier would leak on failure, and not releasing them would free the numbers
    // twice. A new RSA object needs both n and e here, so a source lacking one of them is not
    // copied.
    if (!RSA_set0_key(r.get(), bn.get(), be.get(), bd.get())) return nullptr;
    bn.release(), be.release(), bd.release();
  }
  // Set as a pair or not at all: a lone prime is dropped and the copy still succeeds. The three
  // CRT values below follow the same rule.
  if (bp && bq) {
    if (!RSA_set0_factors(r.get(), bp.get(), bq.get())) return nullptr;
    bp.release(), bq.release();
  }
  if (bdp && bdq && bqi) {
    if (!RSA_set0_crt_params(r.get(), bdp.get(), bdq.get(), bqi.get())) return nullptr;
    bdp.release(), bdq.release(), bqi.release();
  }
  return r.release();
}

// ---- PKI_Hash ----

PKI_Hash::~PKI_Hash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

int PKI_Hash::hash(const PKI_Buf* in, PKI_Buf* out, int code) {
  if (!in || !out) return 1;
  if (!in->start || in->len < 1) return 2;
  if (code != 0 && code != 2 && code != 3) return 4;
  const EVP_MD* md = digestOf(code);
  if (!md) return 3;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit(ctx.get(), md) || !EVP_DigestUpdate(ctx.get(), in->start, in->len) ||
      !EVP_DigestFinal(ctx.get(), digest, &n))
    return 3;
  // out is touched only after the digest is finished, so in and out may be the same buffer.
  PKI_Buf tmp;
  if (tmp.allocate(static_cast<int>(n)) != 0) return 3;
  memcpy(tmp.start, digest, n);
  out->swap(tmp);
  return 0;
}

// Replaces a finished digest in buf by its DigestInfo, the DER structure naming the algorithm next
// to the digest. A 20-byte SHA-1 digest becomes 35 bytes: 15 for headers and algorithm, then the
// digest. On failure buf keeps the digest.
int PKI_Hash::createTBS(PKI_Buf* buf, int code) {
  if (!buf) return 1;
  if (!buf->start || buf->len < 1) return 2;
  const int nid = code == 1 ? NID_undef : digestNid(code);
  if (nid == NID_undef) return 3;
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(X509_SIG_new(), X509_SIG_free);
  if (!sig) return 5;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_getm(sig.get(), &alg, &digest);
  if (!X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) ||
      !ASN1_OCTET_STRING_set(digest, buf->start, buf->len))
    return 5;
  // A first pass without a buffer gives the length. The second pass moves p past what it wrote,
  // which is why it gets a copy of tmp.start.
  int n = i2d_X509_SIG(sig.get(), nullptr);
  if (n <= 0) return 4;
  PKI_Buf tmp;
  if (tmp.allocate(n) != 0) return 7;
  unsigned char* p = tmp.start;
  if (i2d_X509_SIG(sig.get(), &p) != n) return 6;
  buf->swap(tmp);
  return 0;
}

int PKI_Hash::init(int code) {
  if (code != 0 && code != 2 && code != 3) return 4;
  const EVP_MD* md = digestOf(code);
  if (!md) return 3;
  EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  // A context from an earlier init is used again. It is stored in ctx_ before the digest is set
  // up, so the destructor frees it even when that step fails; type_ changes on success alone.
  if (!ctx) ctx = EVP_MD_CTX_new();
  if (!ctx) return 3;
  ctx_ = ctx;
  if (!EVP_DigestInit_ex(ctx, md, nullptr)) return 3;
  type_ = code;
  return 0;
}

// ---- PKI_RSAParts ----

PKI_RSAParts::Slot PKI_RSAParts::slot(Component c) {
  // The one place that ties a component to its pointer and length members; get, set and clear all
  // go through it. Values without a case of their own land on the coefficient.
  switch (c) {
    case kModulus:
      return {&modulus, &modulusLength};
    case kPrime1:
      return {&prime1, &prime1Length};
    case kPrime2:
      return {&prime2, &prime2Length};
    case kPublicExponent:
      return {&publicExponent, &publicExponentLength};
    case kPrivateExponent:
      return {&privateExponent, &privateExponentLength};
    case kExponent1:
      return {&exponent1, &exponent1Length};
    case kExponent2:
      return {&exponent2, &exponent2Length};
    default:
      return {&coefficient, &coefficientLength};
  }
}

const unsigned char* PKI_RSAParts::get(Component c, size_t* n) const {
  // slot returns writable pointers and so is not const; the cast is sound because this method just
  // reads through them.
  Slot s = const_cast<PKI_RSAParts*>(this)->slot(c);
  // A length of 0 can mean an absent component or a present zero. The returned pointer tells them
  // apart: it is null for the absent one.
  if (n) *n = *s.bytes && *s.length > 0 ? static_cast<size_t>(*s.length) : 0;
  return *s.bytes;
}

// The old value is released before the new bytes are copied, so bytes must not point into the same
// component. Null bytes mean "remove" and succeed. An empty value still gets a one-byte
// allocation, because malloc(0) may return null and the component would then look absent. After a
// false result the component is absent.
bool PKI_RSAParts::set(Component c, const unsigned char* bytes, size_t n) {
  Slot s = slot(c);
  if (*s.bytes && *s.length > 0) OPENSSL_cleanse(*s.bytes, *s.length);  // private material
  free(*s.bytes);
  *s.bytes = nullptr;
  *s.length = 0;
  if (!bytes) return true;
  if (n > size_t(INT32_MAX)) return false;
  *s.bytes = static_cast<unsigned char*>(malloc(n ? n : 1));
  if (!*s.bytes) return false;
  if (n) memcpy(*s.bytes, bytes, n);
  *s.length = static_cast<int32_t>(n);
  return true;
}

// A constructor cannot return a code, so callers must look at complete: 0 means the copy stopped
// early. set frees the old pointers, so the members have to start as null.
PKI_RSAParts::PKI_RSAParts(const PKI_RSAParts& o) {
  // Present components are copied in their order until an allocation fails.
  complete = 0;
  for (int c = 0; c < kComponentCount; ++c) {
    size_t n = 0;
    const unsigned char* bytes = o.get(static_cast<Component>(c), &n);
    if (bytes && !set(static_cast<Component>(c), bytes, n)) return;
  }
  complete = 1;
}

void PKI_RSAParts::clear() {
  for (int c = 0; c < kComponentCount; ++c) set(static_cast<Component>(c), nullptr, 0);
}

PKI_RSAParts::~PKI_RSAParts() { clear(); }

// ---- PKI_RSAAgent ----

PKI_RSAAgent::~PKI_RSAAgent() { RSA_free(key); }

int PKI_RSAAgent::getKeyLen(int* out) const {
  if (!key || !RSA_get0_n(key)) return 1;
  // The size is in bytes: 128 for a 1024-bit key.
  if (out) *out = RSA_size(key);
  return 0;
}

// Gives a duplicate that the caller must free. *out is set to null first, so it holds no stale
// pointer after a failure.
int PKI_RSAAgent::getKey(RSA** out) const {
  if (out) *out = nullptr;
  if (!key) return 1;
  if (!out) return 2;
  *out = pkiRsaDup(key);
  return *out ? 0 : 2;
}

int PKI_RSAAgent::getKey(PKI_RsaPtr& out) const {
  RSA* raw = nullptr;
  int e = getKey(&raw);
  // Runs on failure too, where raw is null, so whatever out held before is released in either
  // case.
  out.reset(raw);
  return e;
}

// Frees the current key before copying, so rsa must not be the agent's own key unless another
// reference keeps it alive. With null input the agent ends up without a key and 1 is returned.
int PKI_RSAAgent::setKey(const RSA* rsa) {
  RSA_free(key);
  key = pkiRsaDup(rsa);
  return key ? 0 : 1;
}

namespace {

// Key block: p (64) | q (64) | d (128), each left-padded to its width.
RSA* keyFromBlock(const unsigned char* b) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  BnPtr p(BN_bin2bn(b, 64, nullptr)), q(BN_bin2bn(b + 64, 64, nullptr)), d(BN_bin2bn(b + 128, 128, nullptr));
  if (!ctx || !p || !q || !d) return nullptr;
  // Makes p the larger prime, matching the coefficient computed below as the inverse of q modulo
  // p. It also means that testing q for zero covers both primes.
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  BnPtr n(BN_new()), e(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new());
  BnPtr dp(BN_new()), dq(BN_new()), qi(BN_new());
  if (!n || !e || !p1 || !q1 || !phi || !dp || !dq || !qi) return nullptr;
  if (BN_is_zero(q.get()) || BN_is_zero(d.get())) return nullptr;
  // Derives what the block leaves out. With p = 11, q = 3, d = 7: n = 33, phi = 10 * 2 = 20, e = 3
  // because 3 * 7 = 21 leaves 1 modulo 20, dp = 7 mod 10 = 7, dq = 7 mod 2 = 1, and qi = 4 because
  // 4 * 3 = 12 leaves 1 modulo 11. A d that has no inverse modulo phi makes the chain fail.
  if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub_word(p1.get(), 1) ||
      !BN_sub_word(q1.get(), 1) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(e.get(), d.get(), phi.get(), ctx.get()) ||
      !BN_div(nullptr, dp.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_div(nullptr, dq.get(), d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(qi.get(), q.get(), p.get(), ctx.get()))
    return nullptr;
  RsaPtr r(RSA_new());
  if (!r || !RSA_set0_key(r.get(), n.get(), e.get(), d.get())) return nullptr;
  n.release(), e.release(), d.release();
  if (!RSA_set0_factors(r.get(), p.get(), q.get())) return nullptr;
  p.release(), q.release();
  if (!RSA_set0_crt_params(r.get(), dp.get(), dq.get(), qi.get())) return nullptr;
  dp.release(), dq.release(), qi.release();
  return r.release();
}

}  // namespace

int PKI_RSAAgent::load(const PKI_Buf* data, int format, const char* password) {
  if (!data || !data->start || data->len < 1) return 1;
  bool writeFailed = false;
  BioPtr bio = pki_internal::memBioWith(data->start, data->len, &writeFailed);
  if (!bio) return writeFailed ? 3 : 2;
  // From here on the old key is gone, so a parse failure leaves the agent empty; the returns above
  // still keep it.
  RSA_free(key);
  key = nullptr;
  switch (format) {
    case 0: {
      // A non-null pass phrase keeps OpenSSL from prompting on a terminal.
      char empty[] = "";
      void* pw = password ? const_cast<char*>(password) : empty;
      key = PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, pw);
      if (!key) {
        // The PEM attempt has consumed the stream, so the DER attempt starts again from the
        // caller's bytes.
        const unsigned char* p = data->start;
        key = d2i_RSAPrivateKey(nullptr, &p, data->len);
      }
      return key ? 0 : 4;
    }
    case 1: {
      std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> pub(nullptr, X509_PUBKEY_free);
      // The words "PUBLIC KEY" in the data select the PEM path. Its failures return 12 or 6, while
      // data taken as plain DER fails with 5.
      if (data->find("PUBLIC KEY")) {
        PKI_Buf der;
        if (PKI_Convert::pem2Der(data, &der) != 0) return 12;
        const unsigned char* p = der.start;
        pub.reset(der.len > 0 ? d2i_X509_PUBKEY(nullptr, &p, der.len) : nullptr);
        if (!pub) return 6;
      } else {
        const unsigned char* p = data->start;
        pub.reset(d2i_X509_PUBKEY(nullptr, &p, data->len));
        if (!pub) return 5;
      }
      ASN1_OBJECT* alg = nullptr;
      // The structure can hold keys of other algorithms, so the identifier is checked before an
      // RSA key is asked for.
      if (!X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub.get()) ||
          OBJ_obj2nid(alg) != NID_rsaEncryption)
        return 7;
      EVP_PKEY* pkey = X509_PUBKEY_get0(pub.get());
      if (!pkey) return 8;
      const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
      if (!rsa) return 8;
      // rsa still belongs to pub, which is freed on return, so the agent needs its own copy.
      key = pkiRsaDup(rsa);
      return key ? 0 : 9;
    }
    case 2:
      // 64 bytes for p, 64 for q and 128 for d; keyFromBlock reads that many without checking.
      if (data->len != 256) return 13;
      key = keyFromBlock(data->start);
      return key ? 0 : 13;
    default:
      return 10;
  }
}

// Builds the new key completely before touching the old one, so unlike the buffer version a
// failure leaves the agent's key in place. d may be absent, which gives a public key.
int PKI_RSAAgent::load(const PKI_RSAParts* parts) {
  if (!parts) return 10;
  RsaPtr r(RSA_new());
  if (!r) return 10;
  // Components in their declared order; a failed conversion reports the component's place (1 to 8).
  BnPtr v[PKI_RSAParts::kComponentCount];
  for (int c = 0; c < PKI_RSAParts::kComponentCount; ++c) {
    size_t len = 0;
    const unsigned char* b = parts->get(static_cast<PKI_RSAParts::Component>(c), &len);
    if (!b) continue;
    v[c].reset(BN_bin2bn(b, static_cast<int>(len), nullptr));
    if (!v[c]) return c + 1;
  }
  // References, not copies: a release below empties the array entry itself, so nothing is freed
  // twice when the array goes away.
  BnPtr& n = v[PKI_RSAParts::kModulus];
  BnPtr& p = v[PKI_RSAParts::kPrime1];
  BnPtr& q = v[PKI_RSAParts::kPrime2];
  BnPtr& e = v[PKI_RSAParts::kPublicExponent];
  BnPtr& d = v[PKI_RSAParts::kPrivateExponent];
  BnPtr& dp = v[PKI_RSAParts::kExponent1];
  BnPtr& dq = v[PKI_RSAParts::kExponent2];
  BnPtr& qi = v[PKI_RSAParts::kCoefficient];
  // OpenSSL needs n and e together before anything else can be set.
  if (!n) return 1;
  if (!e) return 4;
  if (!RSA_set0_key(r.get(), n.get(), e.get(), d.get())) return 1;
  n.release(), e.release(), d.release();
  // The primes, and below them the CRT values, are optional. An incomplete group is skipped
  // without an error.
  if (p && q) {
    if (!RSA_set0_factors(r.get(), p.get(), q.get())) return 2;
    p.release(), q.release();
  }
  if (dp && dq && qi) {
    if (!RSA_set0_crt_params(r.get(), dp.get(), dq.get(), qi.get())) return 6;
    dp.release(), dq.release(), qi.release();
  }
  RSA_free(key);
  key = r.release();
  return 0;
}

int PKI_RSAAgent::dump2Struct(PKI_RSAParts* parts) const {
  if (!key || !parts) return 1;
  // Indexed by component, so the loop below stores the numbers in the right members whatever order
  // the getters fill them in. The pointers are borrowed from key and must not be freed; absent
  // numbers are null and clear the component.
  const BIGNUM* v[PKI_RSAParts::kComponentCount];
  RSA_get0_key(key, &v[PKI_RSAParts::kModulus], &v[PKI_RSAParts::kPublicExponent],
               &v[PKI_RSAParts::kPrivateExponent]);
  RSA_get0_factors(key, &v[PKI_RSAParts::kPrime1], &v[PKI_RSAParts::kPrime2]);
  RSA_get0_crt_params(key, &v[PKI_RSAParts::kExponent1], &v[PKI_RSAParts::kExponent2],
                      &v[PKI_RSAParts::kCoefficient]);
  // A failed allocation reports the component's place from 4 on (4 modulus .. 11 coefficient).
  for (int c = 0; c < PKI_RSAParts::kComponentCount; ++c)
    if (!putComponent(*parts, static_cast<PKI_RSAParts::Component>(c), v[c])) return c + 4;
  return 0;
}

// keyType picks the content: 0 the private key, 1 the public key with its algorithm identifier, 3
// the bare RSA public key. format picks the encoding: 1 PEM, 0 DER, and for private keys also 3,
// the fixed block that load reads as its format 2. The password matters for the private PEM form
// alone. out is replaced as the last step, or written by addHeader in the public PEM form.
int PKI_RSAAgent::save2Buffer(PKI_Buf* out, const char* password, int keyType, int format) const {
  if (!key) return 1;
  if (!out) return 2;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return 2;
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(key, &n, &e, &d);
  RSA_get0_factors(key, &p, &q);
  RSA_get0_crt_params(key, &dp, &dq, &qi);
  const char* pw = password ? password : "";

  switch (keyType) {
    case 0:
      if (!d || !p || !q) return 24;
      if (format == 1) {
        if (!n || !dp || !dq || !qi) return 26;
        // An empty or null password writes the key unencrypted.
        if (!*pw) {
          if (!PEM_write_bio_RSAPrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return 3;
        } else {
          const EVP_CIPHER* c = EVP_get_cipherbyname("des3");
          if (!c || !PEM_write_bio_RSAPrivateKey(bio.get(), key, c,
                                                 reinterpret_cast<unsigned char*>(const_cast<char*>(pw)),
                                                 static_cast<int>(strlen(pw)), nullptr, nullptr))
            return 4;
        }
      } else if (format == 0) {
        if (!n || !dp || !dq || !qi) return 27;
        if (!i2d_RSAPrivateKey_bio(bio.get(), key)) return 5;
      } else if (format == 3) {
        // The block has room for a 1024-bit key exactly: 128 bytes of modulus, with primes of up
        // to 64 bytes.
        if (!n || RSA_size(key) != 128) return 6;
        // Fixed widths: a component with leading zero bytes must not shift the ones after it.
        if (BN_num_bytes(p) > 64 || BN_num_bytes(q) > 64 || BN_num_bytes(d) > 128) return 6;
        PKI_Buf block;
        if (block.allocate(256) != 0) return 7;
        // A 63-byte prime gets one leading zero byte, so q still starts at 64 and d at 128, where
        // keyFromBlock expects them.
        if (BN_bn2binpad(p, block.start, 64) != 64 || BN_bn2binpad(q, block.start + 64, 64) != 64 ||
            BN_bn2binpad(d, block.start + 128, 128) != 128)
          return 6;
        out->swap(block);
        return 0;
      } else {
        return 8;
      }
      break;
    case 1: {
      if (!n || !e) return 9;
      std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(), X509_ALGOR_free);
      if (!alg || !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr))
        return 11;
      int a = i2d_X509_ALGOR(alg.get(), nullptr);
      if (a <= 0) return 10;
      PKI_Buf algDer;
      if (algDer.allocate(a) != 0) return 11;
      unsigned char* ap = algDer.start;
      if (i2d_X509_ALGOR(alg.get(), &ap) != a) return 11;
      if (!i2d_RSAPublicKey_bio(bio.get(), key)) return 12;
      long k = BIO_ctrl_pending(bio.get());
      if (k <= 0) return 13;
      PKI_Buf pub;
      if (!pki_internal::drainBio(bio.get(), pub)) return 14;
      // The 5 is the 4-byte BIT STRING header plus its unused-bits byte. For a 1024-bit key with
      // exponent 65537, a = 15 and k = 140, so total = 160. The outer length bytes are then 00 A0,
      // the inner ones hold k + 1 = 141 as 00 8D, and the buffer takes 164 bytes.
      long total = a + k + 5;
      // Two length bytes can express 65535 at most; the inner length is smaller than total and so
      // fits as well.
      if (total > 0xffff) return 15;
      PKI_Buf spki;
      if (spki.allocate(static_cast<int>(total + 4)) != 0) return 15;
      unsigned char* w = spki.start;
      // Both lengths always in the two-byte long form, even below 256.
      *w++ = 0x30, *w++ = 0x82, *w++ = static_cast<unsigned char>(total >> 8),
      *w++ = static_cast<unsigned char>(total);
      memcpy(w, algDer.start, a), w += a;
      *w++ = 0x03, *w++ = 0x82, *w++ = static_cast<unsigned char>((k + 1) >> 8),
      *w++ = static_cast<unsigned char>(k + 1);
      *w++ = 0x00;
      memcpy(w, pub.start, k);
      if (format == 0) {
        out->swap(spki);
        return 0;
      }
      if (format != 1) return 18;
      PKI_Buf b64;
      if (PKI_Convert::der2Pem(&spki, &b64, false) != 0) return 16;
      if (PKI_Convert::addHeader(&b64, out, "PUBLIC KEY") != 0) return 17;
      return 0;
    }
    case 3:
      if (!n || !e) return 25;
      if (format == 1) {
        if (!PEM_write_bio_RSAPublicKey(bio.get(), key)) return 19;
      } else {
        if (!i2d_RSAPublicKey_bio(bio.get(), key)) return 20;
      }
      break;
    default:
      return 21;
  }
  // Reached by the cases that wrote into the stream and left the switch with break; the fixed
  // block and keyType 1 have returned already.
  long pending = BIO_ctrl_pending(bio.get());
  PKI_Buf tmp;
  if (pending < 0 || pending > INT_MAX || tmp.allocate(static_cast<int>(pending)) != 0) return 22;
  if (pending > 0 && BIO_read(bio.get(), tmp.start, static_cast<int>(pending)) != pending) return 23;
  out->swap(tmp);
  return 0;
}

int PKI_RSAAgent::verify(const PKI_Buf* tbs, const PKI_Buf* signature, int code, bool hashFirst) const {
  if (!key) return 8;
  if (!signature) return 7;
  if (!signature->start || signature->len < 1) return 9;
  const int nid = digestNid(code);
  if (nid == NID_undef) return 10;
  PKI_Buf digest;
  if (hashFirst) {
    // hash refuses code 1, so that code gets past the check above but ends here with 3. With
    // hashFirst false, tbs must already be the digest.
    if (PKI_Hash::hash(tbs, &digest, code) != 0) return 3;
  } else {
    if (!tbs || digest.copy(*tbs) != 0) return 11;
  }
  if (digest.len < 1) return 11;
  // The nid is needed because the signature contains the algorithm's identifier along with the
  // digest, and both must match. Results other than 1, mismatch and internal error alike, become
  // 4.
  int ok = RSA_verify(nid, digest.start, static_cast<unsigned>(digest.len), signature->start,
                      static_cast<unsigned>(signature->len), key);
  return ok == 1 ? 0 : 4;
}

namespace PKI_Extensions {

int getHash(const PKI_RSAAgent* key, PKI_Buf* out) {
  if (!key) return 1;
  PKI_Buf der;
  // Type 3 in format 0 is the DER of modulus and public exponent, so a private key and its public
  // half give the same hash. The hash is SHA-1, 20 bytes long.
  if (key->save2Buffer(&der, "", 3, 0) != 0) return 2;
  if (PKI_Hash::hash(&der, out, 2) != 0) return 3;
  return 0;
}

}  // namespace PKI_Extensions
