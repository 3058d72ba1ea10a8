/*
 * Runs RSA encryption, signing, key generation and key wrapping, with their inverses, in host
 * memory through mbed TLS, drawing randomness from OpenSSL. An init call goes through begin(),
 * which loads the key's numbers into rsa_ and activates the context. Data to sign or verify then
 * gathers in buffer_, or in a running digest for the mechanisms that hash first, and the final
 * call does the RSA step. Size queries and short buffers are answered before that step, so the
 * call can be repeated. Key generation and wrapping need no init call.
 */
#include "host_rsa_ctx.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace hidp11 {

namespace {

constexpr size_t kMaxBuffered = 256;

int strong_random(void*, unsigned char* out, size_t n) {
  // RAND_bytes reports success as 1, while mbed TLS expects 0 from its random callback and takes
  // anything else as failure.
  return RAND_bytes(out, static_cast<int>(n)) == 1 ? 0 : -1;
}

// mbed TLS results in the standard's terms: its negative codes are no CK_RV a host could read.
CK_RV mbed(int r) {
  switch (r) {
    case 0:
      return CKR_OK;
    case MBEDTLS_ERR_RSA_INVALID_PADDING:
      return CKR_ENCRYPTED_DATA_INVALID;
    case MBEDTLS_ERR_RSA_BAD_INPUT_DATA:
      return CKR_DATA_INVALID;
    case MBEDTLS_ERR_RSA_OUTPUT_TOO_LARGE:
      return CKR_BUFFER_TOO_SMALL;
    // mbed TLS may add a low-level code to an RSA code; such a sum matches no case above and lands
    // here.
    default:
      return CKR_FUNCTION_FAILED;
  }
}

// The type chosen here makes mbed TLS put the matching digest identifier into the PKCS #1 padding.
// Every digest that digest_of() returns has a case.
mbedtls_md_type_t mbed_md(const EVP_MD* md) {
  switch (EVP_MD_get_type(md)) {
    case NID_md5:
      return MBEDTLS_MD_MD5;
    case NID_sha1:
      return MBEDTLS_MD_SHA1;
    case NID_sha256:
      return MBEDTLS_MD_SHA256;
    case NID_sha384:
      return MBEDTLS_MD_SHA384;
    case NID_sha512:
      return MBEDTLS_MD_SHA512;
    default:
      return MBEDTLS_MD_NONE;
  }
}

// rv has to be CKR_OK on entry, since a non-null result depends on it as well as on the attribute.
// max is in bytes: load() passes 1024 for a modulus of up to 8192 bits. Absence and excess size
// get different codes.
const pkcs11_attribute* component(const pkcs11_object& key, CK_ATTRIBUTE_TYPE type, size_t max, CK_RV& rv) {
  const pkcs11_attribute* a = key.attributes().get(type);
  if (!a)
    rv = CKR_ATTRIBUTE_TYPE_INVALID;
  else if (a->value.size() > max)
    rv = CKR_BUFFER_TOO_SMALL;
  return rv == CKR_OK ? a : nullptr;
}

// Big-endian, padded with zeros on the left to the fixed length: the value 5 at length 4 becomes
// 00 00 00 05. Key components thus keep their full width when the top byte happens to be zero.
bytes export_mpi(const mbedtls_mpi& x, size_t length) {
  bytes out(length);
  mbedtls_mpi_write_binary(&x, out.data(), out.size());
  return out;
}

}  // namespace

host_rsa_ctx::host_rsa_ctx(const CK_MECHANISM& m, object_ptr key) : pkcs11_key_ctx(m), key_(std::move(key)) {
  // The destructor frees rsa_ even if no key was ever loaded, so it must be initialized here. Its
  // length is 0 until load() or generate_key_pair() fills it.
  mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
}

host_rsa_ctx::~host_rsa_ctx() {
  mbedtls_rsa_free(&rsa_);
  buffer_.reset();
}

CK_RV host_rsa_ctx::load(bool private_key) {
  CK_RV rv = CKR_OK;
  const pkcs11_attribute* n = component(*key_, CKA_MODULUS, 1024, rv);
  // Each lookup runs only if the one before succeeded, so rv holds the first failure. Four bytes
  // are enough for 65537, which takes three.
  const pkcs11_attribute* e = n ? component(*key_, CKA_PUBLIC_EXPONENT, 4, rv) : nullptr;
  const pkcs11_attribute* d = e && private_key ? component(*key_, CKA_PRIVATE_EXPONENT, 1024, rv) : nullptr;
  if (rv != CKR_OK) return rv;
  // A context may be initialized more than once; a fresh start keeps parts of the previous key
  // from mixing with the new ones.
  mbedtls_rsa_free(&rsa_);
  mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
  // The primes are worked out from N, E and D: only those three are the key's.
  int r = mbedtls_rsa_import_raw(&rsa_, n->value.data(), n->value.size(), nullptr, 0, nullptr, 0,
                                 d ? d->value.data() : nullptr, d ? d->value.size() : 0, e->value.data(),
                                 e->value.size());
  if (r == 0) r = mbedtls_rsa_complete(&rsa_);
  // Numbers that make no RSA key.
  return r == 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// A cls of 0 skips the class check. start() comes last, so a wrong class or unusable key does not
// activate the context, and clearing buffer_ drops data left from an abandoned operation.
CK_RV host_rsa_ctx::begin(CK_OBJECT_CLASS cls, bool private_key) {
  if (cls) {
    if (CK_RV rv = require(cls); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = load(private_key); rv != CKR_OK) return rv;
  buffer_.reset();
  return start();
}

CK_RV host_rsa_ctx::sign_update(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // Refused input is not added and the earlier bytes stay: with 200 bytes held, 56 more fit and 57
  // do not.
  if (buffer_.unread() + n > kMaxBuffered) return CKR_DATA_LEN_RANGE;
  buffer_.append(in, n);
  return CKR_OK;
}

// PKCS #1 v1.5.

CK_RV pkcs11_software_rsa_pkcs_ctx::encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                   CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // PKCS #1 v1.5 padding takes at least 11 bytes: two leading bytes, eight of padding and a zero
  // separator. A 256-byte modulus therefore carries at most 245 bytes.
  if (n + 11 > k()) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  *outLen = k();
  CK_RV rv = mbed(mbedtls_rsa_pkcs1_encrypt(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PUBLIC, n, in, out));
  return rv == CKR_OK ? finish() : rv;
}

CK_RV pkcs11_software_rsa_pkcs_ctx::decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                   CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (n != k()) return CKR_DATA_LEN_RANGE;
  // The length of the plaintext is known only after decryption, so the caller must offer a full
  // k() bytes, and *outLen is lowered to the real length afterwards.
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  size_t produced = 0;
  CK_RV rv = mbed(mbedtls_rsa_pkcs1_decrypt(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PRIVATE, &produced, in,
                                            out, *outLen));
  if (rv != CKR_OK) return rv;
  *outLen = static_cast<CK_ULONG>(produced);
  return finish();
}

CK_RV pkcs11_software_rsa_pkcs_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  if (buffer_.unread() + 11 > k()) return CKR_DATA_LEN_RANGE;
  // MBEDTLS_MD_NONE pads the buffered bytes as they are; a digest identifier, if wanted, has to be
  // part of the caller's data.
  CK_RV rv = mbed(mbedtls_rsa_pkcs1_sign(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                         static_cast<unsigned>(buffer_.unread()), buffer_.data(), out));
  if (rv != CKR_OK) return rv;
  *outLen = k();
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_software_rsa_pkcs_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (sigLen != k()) return CKR_SIGNATURE_LEN_RANGE;
  int r = mbedtls_rsa_pkcs1_verify(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                   static_cast<unsigned>(buffer_.unread()), buffer_.data(), sig);
  // A wrong padding or a value past the modulus is as much a bad signature as a wrong digest.
  if (r != 0) return CKR_SIGNATURE_INVALID;
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_software_rsa_pkcs_ctx::generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) {
  const CK_ULONG bits = rsa_key_bits(pub);
  if (!bits) return CKR_ATTRIBUTE_TYPE_INVALID;
  // Tested before the cast to unsigned, and in step with the 1024-byte limit of load(), so the
  // size of a generated key does not keep it from being loaded.
  if (bits > 8192) return CKR_KEY_SIZE_RANGE;
  CK_RV rv = mbed(mbedtls_rsa_gen_key(&rsa_, strong_random, nullptr, static_cast<unsigned>(bits), 65537));
  if (rv != CKR_OK) return rv;
  // For 2048 bits k is 256 and half 128: the modulus and private exponent take k bytes, the primes
  // and CRT values half each.
  const size_t k = rsa_.len, half = k / 2;
  mbedtls_mpi dp, dq, qp;
  mbedtls_mpi_init(&dp);
  mbedtls_mpi_init(&dq);
  mbedtls_mpi_init(&qp);
  mbedtls_rsa_export_crt(&rsa_, &dp, &dq, &qp);
  const bytes n = export_mpi(rsa_.N, k), e = {1, 0, 1};
  bytes d = export_mpi(rsa_.D, k), p = export_mpi(rsa_.P, half), q = export_mpi(rsa_.Q, half),
        e1 = export_mpi(dp, half), e2 = export_mpi(dq, half), c = export_mpi(qp, half);
  mbedtls_mpi_free(&dp);
  mbedtls_mpi_free(&dq);
  mbedtls_mpi_free(&qp);
  for (pkcs11_object* o : {&pub, &priv}) {
    pkcs11_attribute_mgr& a = o->attributes();
    a.set_ulong(CKA_CLASS, o == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    a.set_ulong(CKA_MODULUS_BITS, static_cast<uint32_t>(bits));
    a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
    a.set(CKA_MODULUS, n.data(), n.size());
    a.set(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    a.set_bool(CKA_LOCAL, true);
    a.set_bool(CKA_TOKEN, true);
  }
  // Only the private object gets these; the loop above writes nothing secret to the public one.
  pkcs11_attribute_mgr& a = priv.attributes();
  a.set(CKA_PRIVATE_EXPONENT, d.data(), d.size());
  a.set(CKA_PRIME_1, p.data(), p.size());
  a.set(CKA_PRIME_2, q.data(), q.size());
  a.set(CKA_EXPONENT_1, e1.data(), e1.size());
  a.set(CKA_EXPONENT_2, e2.data(), e2.size());
  a.set(CKA_COEFFICIENT, c.data(), c.size());
  for (bytes* b : {&d, &p, &q, &e1, &e2, &c}) OPENSSL_cleanse(b->data(), b->size());
  return CKR_OK;
}

CK_RV pkcs11_software_rsa_pkcs_ctx::wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) {
  // Loading comes first because k() depends on it. It bypasses begin(), so no key class is
  // required and the context is not activated.
  if (CK_RV rv = load(false); rv != CKR_OK) return rv;
  const pkcs11_attribute* v = key.attributes().get(CKA_VALUE);
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (v->value.size() > 64) return CKR_BUFFER_TOO_SMALL;
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  *outLen = k();
  return mbed(mbedtls_rsa_pkcs1_encrypt(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PUBLIC, v->value.size(),
                                        v->value.data(), out));
}

CK_RV pkcs11_software_rsa_pkcs_ctx::unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) {
  CK_RV rv = decrypt_init();
  if (rv != CKR_OK) return rv;
  // decrypt_single() insists on n == k(), so a buffer of n bytes satisfies its size rule; any
  // other n fails before the buffer is used.
  bytes plain(n);
  CK_ULONG length = n;
  rv = decrypt_single(in, n, plain.data(), &length);
  if (rv == CKR_OK) key.attributes().set(CKA_VALUE, plain.data(), length);
  OPENSSL_cleanse(plain.data(), plain.size());
  return rv;
}

// Raw RSA.

CK_RV pkcs11_software_rsa_raw_ctx::crypt(bool private_key, const uint8_t* in, CK_ULONG n, uint8_t* out,
                                         CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (n != k()) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  bytes input(in, in + n);
  // The private operation needs random numbers for blinding; the public one has no secret to
  // protect.
  int r = private_key ? mbedtls_rsa_private(&rsa_, strong_random, nullptr, input.data(), out)
                      : mbedtls_rsa_public(&rsa_, input.data(), out);
  // Raw RSA fails on an input that is not below the modulus.
  if (r != 0) return CKR_DATA_INVALID;
  *outLen = k();
  return finish();
}

CK_RV pkcs11_software_rsa_raw_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = k();
    return CKR_OK;
  }
  if (*outLen < k()) return CKR_BUFFER_TOO_SMALL;
  if (buffer_.unread() != k()) return CKR_SIGNATURE_LEN_RANGE;
  bytes input(buffer_.data(), buffer_.data() + k());
  int r = mbedtls_rsa_private(&rsa_, strong_random, nullptr, input.data(), out);
  if (r != 0) return CKR_DATA_INVALID;
  *outLen = k();
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_software_rsa_raw_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (sigLen != k() || buffer_.unread() != k()) return CKR_SIGNATURE_LEN_RANGE;
  bytes scratch(k());
  // The public operation turns the signature back into the signed block, which must equal the
  // buffered data byte for byte. It fails for a signature not below the modulus.
  if (mbedtls_rsa_public(&rsa_, sig, scratch.data()) != 0) return CKR_SIGNATURE_INVALID;
  const bool same = CRYPTO_memcmp(scratch.data(), buffer_.data(), k()) == 0;
  buffer_.reset();
  return same ? finish() : CKR_SIGNATURE_INVALID;
}

// Digest then PKCS #1.

pkcs11_software_shaxrsa_pkcs_ctx::pkcs11_software_shaxrsa_pkcs_ctx(const CK_MECHANISM& m, object_ptr key)
    : host_rsa_ctx(m, std::move(key)) {
  md_ = digest_of(m.mechanism, nullptr, nullptr);
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::sign_init() {
  if (!md_) return CKR_MECHANISM_INVALID;
  if (CK_RV rv = begin(CKO_PRIVATE_KEY, true); rv != CKR_OK) return rv;
  digest_.reset(EVP_MD_CTX_new());
  return digest_ && EVP_DigestInit_ex(digest_.get(), md_, nullptr) == 1 ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::verify_init() {
  if (!md_) return CKR_MECHANISM_INVALID;
  if (CK_RV rv = begin(CKO_PUBLIC_KEY, false); rv != CKR_OK) return rv;
  digest_.reset(EVP_MD_CTX_new());
  return digest_ && EVP_DigestInit_ex(digest_.get(), md_, nullptr) == 1 ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::sign_update(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // Input is hashed as it comes and never enters buffer_, so kMaxBuffered does not limit it.
  // verify_update() arrives here too, through the virtual call in the base.
  return EVP_DigestUpdate(digest_.get(), in, n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::value(uint8_t* out, unsigned& length) {
  // Finalizing a copy leaves digest_ open, so a final call that fails later can be repeated and
  // sees the same hash.
  digest_ptr copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1) return CKR_HOST_MEMORY;
  return EVP_DigestFinal_ex(copy.get(), out, &length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (CK_RV rv = size_output(out, outLen, k()); rv != CKR_OK || !out) return rv;
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  CK_RV rv = value(d, length);
  if (rv == CKR_OK)
    rv = mbed(mbedtls_rsa_pkcs1_sign(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PRIVATE, mbed_md(md_), length,
                                     d, out));
  if (rv != CKR_OK) return rv;
  *outLen = k();
  return finish();
}

CK_RV pkcs11_software_shaxrsa_pkcs_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (sigLen != k()) return CKR_SIGNATURE_LEN_RANGE;
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (CK_RV rv = value(d, length); rv != CKR_OK) return rv;
  int r = mbedtls_rsa_pkcs1_verify(&rsa_, strong_random, nullptr, MBEDTLS_RSA_PUBLIC, mbed_md(md_), length, d,
                                   sig);
  return r == 0 ? finish() : CKR_SIGNATURE_INVALID;
}

}  // namespace hidp11
