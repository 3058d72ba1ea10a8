// Digests, HMACs and digest key derivation in the host, and the digest table of every mechanism.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hash_ctx.h"

namespace hidp11 {

// CKM_SHA256 and CKM_SHA256_HMAC, for instance, both give EVP_sha256() with 0x04 and 0x34. Both
// out pointers are optional, but one that is passed is always written: an unknown mechanism yields
// zeros and a null return, so callers test the returned digest and not the codes.
const EVP_MD* digest_of(CK_MECHANISM_TYPE type, uint32_t* token_code, uint8_t* x931_id) {
  uint32_t code = 0;
  uint8_t id = 0;
  const EVP_MD* md = nullptr;
  switch (type) {
    case CKM_MD5_RSA_PKCS:
    case CKM_MD5:
    case CKM_MD5_HMAC:
    case CKM_MD5_KEY_DERIVATION:
      md = EVP_md5(), code = 0x81;
      break;
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA1_RSA_X9_31:
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
    case CKM_SHA1_KEY_DERIVATION:
      md = EVP_sha1(), code = 0x02, id = 0x33;
      break;
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_KEY_DERIVATION:
      md = EVP_sha256(), code = 0x04, id = 0x34;
      break;
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA384:
    case CKM_SHA384_HMAC:
    case CKM_SHA384_KEY_DERIVATION:
      // The ids do not follow the digest size, 0x36 here and 0x35 for SHA-512, so they cannot be
      // computed from it.
      md = EVP_sha384(), code = 0x82, id = 0x36;
      break;
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA512:
    case CKM_SHA512_HMAC:
    case CKM_SHA512_KEY_DERIVATION:
      md = EVP_sha512(), code = 0x83, id = 0x35;
      break;
    default:
      break;
  }
  if (token_code) *token_code = code;
  if (x931_id) *x931_id = id;
  return md;
}

pkcs11_varnel_hash_ctx::pkcs11_varnel_hash_ctx(const CK_MECHANISM& m, object_ptr key)
    : pkcs11_key_ctx(m), key_(std::move(key)) {
  // An unknown mechanism leaves md_ null and length_ 0; digest_init and mac_init turn that into
  // CKR_MECHANISM_INVALID, since a constructor has no result to return.
  md_ = digest_of(m.mechanism, nullptr, nullptr);
  if (md_) length_ = static_cast<CK_ULONG>(EVP_MD_get_size(md_));
}

pkcs11_varnel_hash_ctx::~pkcs11_varnel_hash_ctx() { release(); }

// Drops whichever OpenSSL context is held and may be called again when none is. The active state
// in the base class is untouched, so ending an operation also takes finish().
void pkcs11_varnel_hash_ctx::release() {
  digest_.reset();
  mac_.reset();
}

CK_RV pkcs11_varnel_hash_ctx::digest_init() {
  if (!md_) return CKR_MECHANISM_INVALID;
  release();
  digest_.reset(EVP_MD_CTX_new());
  if (!digest_ || EVP_DigestInit_ex(digest_.get(), md_, nullptr) != 1) return CKR_HOST_MEMORY;
  return start();
}

CK_RV pkcs11_varnel_hash_ctx::digest_update(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!digest_) return CKR_OPERATION_NOT_INITIALIZED;
  return EVP_DigestUpdate(digest_.get(), in, n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_varnel_hash_ctx::digest_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // Sizes are settled before EVP_DigestFinal_ex, which can run only once per initialized context:
  // after a size query or a short buffer the digest is still open and the caller can repeat the
  // call.
  if (CK_RV rv = size_output(out, outLen, length_); rv != CKR_OK || !out) return rv;
  unsigned n = 0;
  if (EVP_DigestFinal_ex(digest_.get(), out, &n) != 1) return CKR_FUNCTION_FAILED;
  *outLen = n;
  release();
  return finish();
}

CK_RV pkcs11_varnel_hash_ctx::digest_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (CK_RV rv = size_output(out, outLen, length_); rv != CKR_OK || !out) return rv;
  unsigned produced = 0;
  if (EVP_Digest(in, n, out, &produced, md_, nullptr) != 1) return CKR_FUNCTION_FAILED;
  *outLen = produced;
  release();
  return finish();
}

CK_RV pkcs11_varnel_hash_ctx::mac_init() {
  if (!md_) return CKR_MECHANISM_INVALID;
  const pkcs11_attribute* v = key_ ? key_->attributes().get(CKA_VALUE) : nullptr;
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  release();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return CKR_FUNCTION_FAILED;
  mac_.reset(EVP_MAC_CTX_new(mac));
  // The context holds its own reference to the algorithm, so the fetched one can go at once, even
  // when the context could not be made.
  EVP_MAC_free(mac);
  if (!mac_) return CKR_HOST_MEMORY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md_)), 0),
      OSSL_PARAM_construct_end()};
  static const uint8_t empty = 0;
  // An empty vector may return a null pointer, which EVP_MAC_init reads as no key given; the
  // address of a dummy byte with length 0 passes a real key of zero length.
  const uint8_t* key = v->value.empty() ? &empty : v->value.data();
  if (EVP_MAC_init(mac_.get(), key, v->value.size(), params) != 1) return CKR_FUNCTION_FAILED;
  return start();
}

CK_RV pkcs11_varnel_hash_ctx::sign_update(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // check() alone is not enough: digest_init also makes the context active, with mac_ null.
  if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
  return EVP_MAC_update(mac_.get(), in, n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_varnel_hash_ctx::mac_value(uint8_t* out) {
  size_t n = 0;
  return EVP_MAC_final(mac_.get(), out, &n, EVP_MAX_MD_SIZE) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_varnel_hash_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
  // Must precede mac_value(), because finalizing uses up the MAC and a repeated call could not
  // produce it again.
  if (CK_RV rv = size_output(out, outLen, length_); rv != CKR_OK || !out) return rv;
  uint8_t value[EVP_MAX_MD_SIZE];
  if (CK_RV rv = mac_value(value); rv != CKR_OK) return rv;
  std::memcpy(out, value, length_);
  OPENSSL_cleanse(value, sizeof value);
  *outLen = length_;
  release();
  return finish();
}

CK_RV pkcs11_varnel_hash_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
  uint8_t value[EVP_MAX_MD_SIZE];
  CK_RV rv = mac_value(value);
  // The MAC is spent whatever the comparison says, so a second verify_final after a mismatch gets
  // CKR_OPERATION_NOT_INITIALIZED.
  release();
  if (rv != CKR_OK) return rv;
  // Compared in constant time: the answer tells nothing of where a forged value went wrong.
  const bool same = sigLen == length_ && CRYPTO_memcmp(value, sig, length_) == 0;
  OPENSSL_cleanse(value, sizeof value);
  return same ? finish() : CKR_SIGNATURE_INVALID;
}

CK_RV pkcs11_varnel_hash_ctx::sign_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  // A size query needs no key: the length is the digest's.
  if (!out) return size_output(out, outLen, length_);
  return sign_by_parts(in, n, out, outLen);
}

// The new key is the leading part of the digest of the base key's value. With SHA-256 the digest
// has 32 bytes: an AES key takes the first 16, a DES3 key 24. With SHA-1 and its 20 bytes, DES3
// ends in CKR_KEY_SIZE_RANGE.
CK_RV pkcs11_varnel_hash_ctx::derive_key(pkcs11_object& key) {
  const pkcs11_attribute* v = key_ ? key_->attributes().get(CKA_VALUE) : nullptr;
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (v->value.size() > 64) return CKR_BUFFER_TOO_SMALL;
  CK_RV rv = digest_init();
  if (rv != CKR_OK) return rv;
  uint8_t d[EVP_MAX_MD_SIZE];
  CK_ULONG dlen = sizeof d;
  if ((rv = digest_single(v->value.data(), v->value.size(), d, &dlen)) != CKR_OK) return rv;
  uint32_t type = 0, want = 0;
  const bool typed = key.attributes().ulong_of(CKA_KEY_TYPE, type);
  key.attributes().ulong_of(CKA_VALUE_LEN, want);
  CK_ULONG length = dlen;
  // A key type in the template decides alone, and CKA_VALUE_LEN counts only without one. A type
  // outside the switch, or neither attribute, takes the whole digest.
  if (typed) {
    switch (type) {
      case CKK_DES:
        length = 8;
        break;
      case CKK_DES2:
        length = 16;
        break;
      case CKK_DES3:
        length = 24;
        break;
      case CKK_AES:
        length = 16;
        break;
      default:
        break;
    }
  } else if (want) {
    length = want;
  }
  // A requested length beyond the digest cannot be met from it.
  if (length > dlen) {
    OPENSSL_cleanse(d, sizeof d);
    return CKR_KEY_SIZE_RANGE;
  }
  key.attributes().set(CKA_VALUE, d, length);
  key.attributes().set_bool(CKA_LOCAL, false);
  OPENSSL_cleanse(d, sizeof d);
  return CKR_OK;
}

}  // namespace hidp11
