/*
 * Recomputes token results with libcrypto, taking and returning raw bytes in strings. The key
 * builders turn attribute bytes into a parameter list, and fromData makes an owned public key of
 * it; signature checks and RSA encryption then take that key, with setPadding choosing the RSA
 * scheme for both. Nothing is kept between calls except libcrypto's own error queue, which
 * lastError reads and empties. Key building, signature checks and rsaPublicRaw report failure as
 * null, false or an empty string, while digests, DigestInfo, encryption, AES and random bytes
 * throw.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

namespace p11suite {

namespace {

// One deleter for several libcrypto types: overload resolution picks the matching free function,
// so a new type held in Own needs its own overload here.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
template <typename T>
using Own = std::unique_ptr<T, CtxFree>;

// The pointer is borrowed from s and carries no length, so s must outlive it and its size has to
// be passed separately.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reports the oldest queued error, then drops the rest so that they cannot be taken for the reason
// of a later failure.
std::string lastError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "no reason given";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The caller's values must still be alive here: the builder keeps references to big numbers and
// strings until OSSL_PARAM_BLD_to_param copies them. A type or values that libcrypto refuses give
// a null key.
PKey fromData(const char* type, OSSL_PARAM_BLD* bld) {
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return PKey();
  return PKey(key);
}

// Sets the padding (and PSS or OAEP details) on a signing or encryption context.
bool setPadding(EVP_PKEY_CTX* ctx, EVP_PKEY* key, Padding padding, const EVP_MD* md) {
  // Padding means nothing for other key types, so an EC key passes with whatever padding the
  // caller named.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return true;
  switch (padding) {
    case Padding::Pkcs1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    case Padding::None:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0;
    case Padding::Pss:
      // The padding mode goes first because libcrypto takes the MGF1 digest and salt length only
      // once PSS is chosen. With SHA-256 the salt must be 32 bytes.
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    case Padding::Oaep:
      // OAEP uses SHA-1 for both the label hash and MGF1 and ignores md, which is why rsaEncrypt
      // can pass null.
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
  }
  return false;
}

// r||s as DER, as libcrypto verifies ECDSA.
std::string ecdsaDer(const std::string& rs) {
  // Both numbers have the same width, so the middle splits them: 64 bytes give 32 for r and 32 for
  // s. Empty or odd input has no middle and is refused.
  if (rs.empty() || rs.size() % 2) return {};
  const int half = static_cast<int>(rs.size() / 2);
  Own<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(rs), half, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(rs) + half, half, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed by hand on failure
  // alone; BN_free accepts null.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // With a null pointer, i2d allocates the buffer itself, to be released with OPENSSL_free. The
  // length varies: a 64-byte signature whose halves both have the top bit set becomes 72 bytes,
  // since each integer gains a zero byte and a two-byte header, plus two for the sequence.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Both values are read as unsigned big-endian numbers, so 01 00 01 is the exponent 65537 and
// leading zero bytes change nothing.
PKey rsaPublicKey(const std::string& modulus, const std::string& exponent) {
  if (modulus.empty() || exponent.empty()) return PKey();
  Own<BIGNUM> n(BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr));
  Own<BIGNUM> e(BN_bin2bn(bytes(exponent), static_cast<int>(exponent.size()), nullptr));
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return PKey();
  return fromData("RSA", bld.get());
}

// The curve must be given as an object identifier; parameters in any other form do not parse as
// one and give a null key.
PKey ecPublicKey(const std::string& ecParams, const std::string& ecPoint) {
  const unsigned char* p = bytes(ecParams);
  Own<ASN1_OBJECT> oid(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size())));
  if (!oid) return PKey();
  const char* curve = OBJ_nid2sn(OBJ_obj2nid(oid.get()));
  if (!curve) return PKey();
  // CKA_EC_POINT is a DER OCTET STRING around the point; some tokens give the bare point.
  std::string point = ecPoint;
  // The parse of ecParams moved p, so it is set again. A bare uncompressed point and an OCTET
  // STRING both start with byte 04, so the wrapper is removed only if the parse ends exactly at
  // the end of the value. A wrapped P-256 point is 67 bytes: 04 41, then the 65 bytes of the
  // point.
  p = bytes(ecPoint);
  Own<ASN1_OCTET_STRING> wrapped(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(ecPoint.size())));
  if (wrapped && p == bytes(ecPoint) + ecPoint.size())
    point.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(wrapped.get())),
                 static_cast<size_t>(ASN1_STRING_length(wrapped.get())));
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return PKey();
  return fromData("EC", bld.get());
}

// Only plain digest mechanisms are mapped; a combined one such as CKM_SHA256_RSA_PKCS gives null.
const EVP_MD* digestOf(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5:
      return EVP_md5();
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA224:
      return EVP_sha224();
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr))
    throw std::runtime_error("EVP_Digest failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

// X509_SIG has the same layout as DigestInfo, an algorithm identifier followed by an octet string.
// digestValue must already be the hash, as nothing is hashed here; 32 bytes of SHA-256 come out as
// 51.
std::string digestInfo(const EVP_MD* md, const std::string& digestValue) {
  Own<X509_SIG> sig(X509_SIG_new());
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  // alg and value point inside sig and are released with it.
  X509_SIG_getm(sig.get(), &alg, &value);
  // The algorithm parameters are written as an explicit NULL, which is part of the encoded bytes
  // and so of what gets signed.
  if (!X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) ||
      !ASN1_OCTET_STRING_set(value, bytes(digestValue), static_cast<int>(digestValue.size())))
    throw std::runtime_error("DigestInfo: " + lastError());
  unsigned char* der = nullptr;
  int n = i2d_X509_SIG(sig.get(), &der);
  if (n <= 0) throw std::runtime_error("DigestInfo: " + lastError());
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool verifySignature(EVP_PKEY* key, const EVP_MD* md, bool hashData, Padding padding, const std::string& data,
                     const std::string& sig, std::string& why) {
  std::string signature = sig;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    signature = ecdsaDer(sig);
    if (signature.empty()) {
      why = "not an r||s ECDSA signature (" + std::to_string(sig.size()) + " bytes)";
      return false;
    }
  }
  // libcrypto answers 1 for a match and 0 or a negative number otherwise; a failed setup is folded
  // in as -1, so only 1 may count as verified.
  int ok;
  if (hashData) {
    Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // pctx belongs to ctx and must not be freed. It exists only after the init call, so padding is
    // set between init and verify.
    EVP_PKEY_CTX* pctx = nullptr;
    ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) > 0 &&
                 setPadding(pctx, key, padding, md)
             ? EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size())
             : -1;
  } else {
    // With md set, PKCS#1 verification adds the DigestInfo prefix itself and data is the bare
    // hash. With a null md, data is compared as it stands, so it must already be the full
    // DigestInfo or other signed content.
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && setPadding(ctx.get(), key, padding, md) &&
                 (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0)
             ? EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size())
             : -1;
  }
  if (ok != 1) why = lastError();
  return ok == 1;
}

std::string rsaEncrypt(EVP_PKEY* key, Padding padding, const std::string& data) {
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // The first encrypt call has no output buffer and only asks for the size needed, 256 bytes for a
  // 2048-bit key; the second writes, and n then holds the true length. With Padding::None, data
  // must be exactly as long as the modulus.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setPadding(ctx.get(), key, padding, nullptr) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, bytes(data), data.size()) <= 0)
    throw std::runtime_error("RSA encryption: " + lastError());
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(data),
                       data.size()) <= 0)
    throw std::runtime_error("RSA encryption: " + lastError());
  out.resize(n);
  return out;
}

// Recovery without padding is the bare public operation, so the whole block comes back, padding
// bytes included. Failure gives an empty string here, unlike rsaEncrypt, which throws.
std::string rsaPublicRaw(EVP_PKEY* key, const std::string& block) {
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = rsaBytes(key);
  std::string out(n, '\0');
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
      EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(block),
                              block.size()) <= 0)
    return {};
  out.resize(n);
  return out;
}

// For an RSA key this is the modulus length, which is also the size of a signature or ciphertext
// block.
size_t rsaBytes(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

// Any mechanism other than CKM_AES_ECB is run as CBC, and iv must then hold 16 bytes, since
// libcrypto reads a full block without being told the length. ECB ignores iv.
std::string aes(bool encrypt, CK_MECHANISM_TYPE mechanism, const std::string& key, const std::string& iv,
                const std::string& data) {
  const bool ecb = mechanism == CKM_AES_ECB;
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
      break;
    case 24:
      cipher = ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
      break;
    case 32:
      cipher = ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
      break;
    default:
      throw std::runtime_error("AES key of " + std::to_string(key.size()) + " bytes");
  }
  Own<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Padding is on by default, so it is switched off for all but CKM_AES_CBC_PAD, and after the
  // init that selects the cipher. Without it, data that is not a multiple of 16 bytes fails in the
  // final call and throws.
  if (!ctx ||
      !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), ecb ? nullptr : bytes(iv),
                         encrypt ? 1 : 0) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), mechanism == CKM_AES_CBC_PAD ? 1 : 0))
    throw std::runtime_error("AES: " + lastError());
  // Leaves room for the block that padding can add: 16 bytes encrypted with CKM_AES_CBC_PAD become
  // 32, inside a buffer of 48.
  std::string out(data.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The final call writes right behind the n bytes already produced, and the sum of both lengths
  // is the real size.
  if (!EVP_CipherUpdate(ctx.get(), o, &n, bytes(data), static_cast<int>(data.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), o + n, &tail))
    throw std::runtime_error("AES: " + lastError());
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// n must fit an int, the type RAND_bytes takes for its length.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace p11suite
