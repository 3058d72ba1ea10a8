// RSA with the key in the token: the token RSA handler and the six hardware contexts.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "contexts.h"
#include "hidconv/key_blob.h"
#include "object_file.h"
#include "token_rsa.h"
#include "token.h"

namespace hidp11 {

using namespace skapi;

namespace {

constexpr uint32_t kNoHash = 0x80;
constexpr size_t kMaxBuffered = 256;

// An open container handle closed on every path out.
struct held_container {
  HCONTAINER h = 0;
  ~held_container() {
    if (h) gm_CloseContainer(h);
  }
};

}  // namespace

bytes strip_leading_zeros(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 1 < n && p[i] == 0) ++i;
  return bytes(p + i, p + n);
}

CK_RV unwrap_by_decrypting(pkcs11_key_ctx& ctx, const uint8_t* in, CK_ULONG n, pkcs11_object& key) {
  CK_RV rv = ctx.decrypt_init();
  if (rv != CKR_OK) return rv;
  bytes plain(n);
  CK_ULONG length = n;
  rv = ctx.decrypt_single(in, n, plain.data(), &length);
  if (rv == CKR_OK) {
    length = std::min<CK_ULONG>(length, n);
    if (key.cls() == CKO_SECRET_KEY)
      key.attributes().set(CKA_VALUE, plain.data(), length);
    else if (key.cls() == CKO_PRIVATE_KEY)
      rv = private_key_from_unwrapped(plain.data(), length, key);
    else
      rv = CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return rv;
}

CK_RV private_key_from_unwrapped(const uint8_t* der, size_t length, pkcs11_object& key) {
  uint8_t blob[hidconv::kGmRsaPrivateKeyBlobSize];
  if (hidconv::private_key_to_gm_blob(der, length, blob) != 0) return CKR_DATA_INVALID;
  uint32_t bits = 0;
  std::memcpy(&bits, blob + hidconv::kGmBlobBitsOffset, 4);
  if (bits < 1024) {
    OPENSSL_cleanse(blob, sizeof blob);
    return CKR_KEY_SIZE_RANGE;
  }
  const size_t k = bits / 8, half = k / 2;
  pkcs11_attribute_mgr& a = key.attributes();
  auto last = [&](size_t offset, size_t field, size_t n) { return blob + offset + field - n; };
  a.set(CKA_MODULUS, last(hidconv::kGmBlobModulusOffset, hidconv::kGmBlobModulusSize, k), k);
  bytes e = strip_leading_zeros(blob + hidconv::kGmBlobExponentOffset, hidconv::kGmBlobExponentSize);
  a.set(CKA_PUBLIC_EXPONENT, e.data(), e.size());
  a.set(CKA_PRIVATE_EXPONENT,
        last(hidconv::kGmBlobPrivateExponentOffset, hidconv::kGmBlobPrivateExponentSize, k), k);
  const std::pair<CK_ATTRIBUTE_TYPE, size_t> parts[] = {{CKA_PRIME_1, hidconv::kGmBlobPrime1Offset},
                                                        {CKA_PRIME_2, hidconv::kGmBlobPrime2Offset},
                                                        {CKA_EXPONENT_1, hidconv::kGmBlobExponent1Offset},
                                                        {CKA_EXPONENT_2, hidconv::kGmBlobExponent2Offset},
                                                        {CKA_COEFFICIENT, hidconv::kGmBlobCoefficientOffset}};
  for (const auto& [type, offset] : parts) a.set(type, last(offset, hidconv::kGmBlobPrimeSize, half), half);
  OPENSSL_cleanse(blob, sizeof blob);
  return CKR_OK;
}

CK_RV rsa_public_blob(const pkcs11_object& key, void* out) {
  auto& blob = *static_cast<RSAPUBLICKEYBLOB*>(out);
  const pkcs11_attribute* n = key.attributes().get(CKA_MODULUS);
  const pkcs11_attribute* e = key.attributes().get(CKA_PUBLIC_EXPONENT);
  if (!n || !e) return CKR_ATTRIBUTE_TYPE_INVALID;
  bytes e_value = strip_leading_zeros(e->value.data(), e->value.size());
  if (e_value.size() > 4) return CKR_BUFFER_TOO_SMALL;
  // The blob's field holds 2048 bits: a larger token-key operation cannot be expressed.
  if (n->value.size() > sizeof blob.modulus) return CKR_KEY_SIZE_RANGE;
  blob = RSAPUBLICKEYBLOB{};
  blob.alg_id = kRsaAlgId;
  blob.bit_len = static_cast<uint32_t>(n->value.size() * 8);
  std::memcpy(blob.modulus + sizeof blob.modulus - n->value.size(), n->value.data(), n->value.size());
  std::memcpy(blob.public_exponent + 4 - e_value.size(), e_value.data(), e_value.size());
  return CKR_OK;
}

CK_RV x931_pad(const uint8_t* value, size_t p, uint8_t* out, size_t k) {
  if (k < 2 || p > k - 2) return CKR_DATA_INVALID;
  size_t at = 0;
  if (k - p - 2 == 0) {
    out[at++] = 0x6A;
  } else {
    out[at++] = 0x6B;
    std::memset(out + at, 0xBB, k - p - 3);
    at += k - p - 3;
    out[at++] = 0xBA;
  }
  std::memcpy(out + at, value, p);
  out[k - 1] = 0xCC;
  return CKR_OK;
}

CK_RV x931_value(const uint8_t* block, size_t k, size_t& offset, size_t& length) {
  if (k < 2 || block[k - 1] != 0xCC) return CKR_DATA_INVALID;
  if (block[0] == 0x6A) {
    offset = 1;
  } else if (block[0] == 0x6B) {
    size_t i = 1;
    while (i < k - 1 && block[i] == 0xBB) ++i;
    // A block padded to exactly k - 3 bytes of value has no 0xBB bytes: it starts 6B BA and is valid.
    if (i >= k - 1 || block[i] != 0xBA) return CKR_DATA_INVALID;
    offset = i + 1;
  } else {
    return CKR_DATA_INVALID;
  }
  length = k - 1 - offset;
  return CKR_OK;
}

// ---- the token RSA handler ----

CK_ULONG pkcs11_token_rsa_handler::modulus_length(const pkcs11_object& key) { return rsa_key_bits(key) / 8; }

CK_RV pkcs11_token_rsa_handler::open(const pkcs11_object& key, HCONTAINER& h) {
  CK_RV rv = token_.connect();
  if (rv == CKR_OK) rv = token_.open_application();
  if (rv != CKR_OK) return rv;
  return token_.objects().containers().open(token_.application(), key, false, h);
}

CK_RV pkcs11_token_rsa_handler::sign_on_token(const pkcs11_object& key, uint32_t hash, const uint8_t* data,
                                              CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  const CK_ULONG k = modulus_length(key);
  if (!out) {
    *outLen = k;
    return CKR_OK;
  }
  if (*outLen < k) return CKR_BUFFER_TOO_SMALL;
  if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
  if (k > 256) return CKR_KEY_SIZE_RANGE;
  held_container c;
  CK_RV rv = open(key, c.h);
  if (rv != CKR_OK) return rv;
  uint32_t produced = static_cast<uint32_t>(*outLen);
  uint32_t r = gm_RSASignData(c.h, token_spec_of(key), hash, data, static_cast<uint32_t>(n), out, &produced);
  if (r != SAR_OK) return r;
  if (produced != 128 && produced != 256) return CKR_DEVICE_ERROR;
  *outLen = produced;
  return CKR_OK;
}

CK_RV pkcs11_token_rsa_handler::verify_on_token(const pkcs11_object& key, uint32_t hash, const uint8_t* data,
                                                CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen) {
  const CK_ULONG k = modulus_length(key);
  if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
  if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
  if (sigLen > 256) return CKR_DATA_LEN_RANGE;
  RSAPUBLICKEYBLOB blob;
  CK_RV rv = rsa_public_blob(key, &blob);
  DEVHANDLE dev = 0;
  if (rv == CKR_OK) rv = token_.device(dev);
  if (rv != CKR_OK) return rv;
  const uint32_t r =
      gm_RSAVerify(dev, &blob, hash, data, static_cast<uint32_t>(n), sig, static_cast<uint32_t>(sigLen));
  // The token's "hash not equal" is a signature that does not verify.
  return r == SAR_HASHNOTEQUALERR ? CKR_SIGNATURE_INVALID : r;
}

CK_RV pkcs11_token_rsa_handler::public_operation(const pkcs11_object& key, uint8_t* buffer, CK_ULONG n) {
  if (n != modulus_length(key)) return CKR_DATA_LEN_RANGE;
  RSAPUBLICKEYBLOB blob;
  CK_RV rv = rsa_public_blob(key, &blob);
  DEVHANDLE dev = 0;
  if (rv == CKR_OK) rv = token_.device(dev);
  if (rv != CKR_OK) return rv;
  uint32_t length = static_cast<uint32_t>(n);
  return gm_ExtRSAPubKeyOperation(dev, blob, buffer, length, buffer, &length);
}

CK_RV pkcs11_token_rsa_handler::private_operation(const pkcs11_object& key, uint8_t* buffer, CK_ULONG n) {
  if (n != modulus_length(key)) return CKR_DATA_LEN_RANGE;
  if (n > 256) return CKR_KEY_SIZE_RANGE;
  held_container c;
  CK_RV rv = open(key, c.h);
  if (rv != CKR_OK) return rv;
  uint32_t length = static_cast<uint32_t>(n);
  return gm_RSAPrivate(c.h, token_spec_of(key), buffer, length, buffer, &length);
}

CK_RV pkcs11_token_rsa_handler::encrypt_pkcs1(const pkcs11_object& key, const uint8_t* data, CK_ULONG n,
                                              uint8_t* out, CK_ULONG* outLen) {
  const CK_ULONG k = modulus_length(key);
  if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
  if (!out) {
    *outLen = k;
    return CKR_OK;
  }
  if (*outLen < k) {
    *outLen = k;
    return CKR_BUFFER_TOO_SMALL;
  }
  out[0] = 0;
  out[1] = 2;
  uint8_t* pad = out + 2;
  const size_t pad_length = k - n - 3;
  if (RAND_bytes(pad, static_cast<int>(pad_length)) != 1) return CKR_FUNCTION_FAILED;
  for (size_t i = 0; i < pad_length; ++i)
    while (pad[i] == 0)
      if (RAND_bytes(pad + i, 1) != 1) return CKR_FUNCTION_FAILED;
  out[2 + pad_length] = 0;
  std::memcpy(out + 3 + pad_length, data, n);
  CK_RV rv = public_operation(key, out, k);
  if (rv == CKR_OK) *outLen = k;
  return rv;
}

CK_RV pkcs11_token_rsa_handler::decrypt_pkcs1(const pkcs11_object& key, const uint8_t* data, CK_ULONG n,
                                              uint8_t* out, CK_ULONG* outLen) {
  const CK_ULONG k = modulus_length(key);
  if (n != k || *outLen < k - 11) return CKR_DATA_LEN_RANGE;
  if (k > 256) return CKR_KEY_SIZE_RANGE;
  held_container c;
  CK_RV rv = open(key, c.h);
  if (rv != CKR_OK) return rv;
  uint32_t length = static_cast<uint32_t>(*outLen);
  uint32_t r = gm_RSADecrypt(c.h, token_spec_of(key), data, static_cast<uint32_t>(n), out, &length);
  if (r == SAR_OK) *outLen = length;
  // A block without its padding: the token's "input data wrong".
  return r == SAR_INDATAERR ? CKR_ENCRYPTED_DATA_INVALID : r;
}

CK_RV pkcs11_token_rsa_handler::wrap_secret_key(const pkcs11_object& wrapping, const pkcs11_object& key,
                                                uint8_t* out, CK_ULONG* outLen) {
  RSAPUBLICKEYBLOB blob;
  if (CK_RV rv = rsa_public_blob(wrapping, &blob); rv != CKR_OK) return rv;
  const pkcs11_attribute* v = key.attributes().get(CKA_VALUE);
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (v->value.size() > 64) return CKR_BUFFER_TOO_SMALL;
  return encrypt_pkcs1(wrapping, v->value.data(), v->value.size(), out, outLen);
}

namespace {

// Copies the attribute from one template to the other when only one has it; true when both lack it.
bool share(pkcs11_object& a, pkcs11_object& b, CK_ATTRIBUTE_TYPE type) {
  const pkcs11_attribute* x = a.attributes().get(type);
  const pkcs11_attribute* y = b.attributes().get(type);
  if (x && !y) b.attributes().set(type, x->value.data(), x->value.size());
  if (y && !x) a.attributes().set(type, y->value.data(), y->value.size());
  return !x && !y;
}

}  // namespace

CK_RV pkcs11_token_rsa_handler::generate_pair_on_token(pkcs11_object& pub, pkcs11_object& priv) {
  if (share(pub, priv, ZEFR_CKA_CONTAINER_NAME)) {
    std::string name = new_container_name();
    pub.attributes().set(ZEFR_CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
    share(pub, priv, ZEFR_CKA_CONTAINER_NAME);
  }
  const pkcs11_attribute* pid = pub.attributes().get(CKA_ID);
  const pkcs11_attribute* kid = priv.attributes().get(CKA_ID);
  if (pid && kid && pid->value != kid->value) return CKR_TEMPLATE_INCONSISTENT;
  if (share(pub, priv, CKA_ID)) {
    uint8_t r[16];
    if (RAND_bytes(r, sizeof r) != 1) return CKR_FUNCTION_FAILED;
    static const char hex[] = "0123456789abcdef";
    char id[32];
    for (size_t i = 0; i < sizeof r; ++i) {
      id[2 * i] = hex[r[i] >> 4];
      id[2 * i + 1] = hex[r[i] & 15];
    }
    pub.attributes().set(CKA_ID, id, sizeof id);
    priv.attributes().set(CKA_ID, id, sizeof id);
  }
  if (share(pub, priv, ZEFR_CKA_KEY_SPEC)) {
    pub.attributes().set_ulong(ZEFR_CKA_KEY_SPEC, 1);
    priv.attributes().set_ulong(ZEFR_CKA_KEY_SPEC, 1);
  }
  const CK_ULONG bits = rsa_key_bits(pub);
  if (bits != 1024 && bits != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = token_.connect();
  if (rv == CKR_OK) rv = token_.open_application();
  if (rv != CKR_OK) return rv;
  RSAPUBLICKEYBLOB blob;
  {
    held_container c;
    rv = token_.objects().containers().open(token_.application(), pub, true, c.h);
    if (rv != CKR_OK) return rv;
    uint32_t r = gm_GenRSAKeyPair(c.h, token_spec_of(pub), static_cast<uint32_t>(bits), &blob);
    if (r != SAR_OK) return r;
  }
  // The container now holds a key: its record in the container map says so.
  token_.objects().containers().rewrite_map(token_.application());
  const size_t k = bits / 8;
  const uint8_t* modulus = blob.modulus + sizeof blob.modulus - k;
  bytes e = strip_leading_zeros(blob.public_exponent, 4);
  uint32_t spec = key_spec_of(pub);
  const pkcs11_attribute* name = pub.attributes().get(ZEFR_CKA_CONTAINER_NAME);
  bytes cname = name->value;
  for (pkcs11_object* o : {&pub, &priv}) {
    pkcs11_attribute_mgr& a = o->attributes();
    a.set_ulong(CKA_CLASS, o == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    if (o == &pub) a.set_ulong(CKA_MODULUS_BITS, static_cast<uint32_t>(bits));
    a.set_ulong(CKA_KEY_TYPE, CKK_RSA);
    a.set(CKA_MODULUS, modulus, k);
    a.set(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    a.set_bool(CKA_LOCAL, true);
    a.set_bool(CKA_TOKEN, true);
    a.set_ulong(ZEFR_CKA_KEY_SPEC, spec);
    a.set(ZEFR_CKA_CONTAINER_NAME, cname.data(), cname.size());
  }
  return CKR_OK;
}

uint8_t pkcs11_token_rsa_handler::token_spec_of(const pkcs11_object& key) {
  return key_spec_of(key) == 2 ? 1 : 0;
}

// ---- the contexts ----

CK_RV token_rsa_ctx::require(CK_OBJECT_CLASS cls) const {
  return key_->cls() == cls ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV token_rsa_ctx::append(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!in && n) return CKR_ARGUMENTS_BAD;
  if (limited_ && buffer_.unread() + n > kMaxBuffered) return CKR_DATA_LEN_RANGE;
  buffer_.append(in, n);
  return CKR_OK;
}

// PKCS #1 v1.5 and raw.

CK_RV pkcs11_hardware_rsa_pkcs_ctx::encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                   CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (k < 11 || n > k - 11) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, k); rv != CKR_OK || !out) return rv;
  CK_RV rv = rsa_.encrypt_pkcs1(*key_, in, n, out, outLen);
  return rv == CKR_OK ? finish() : rv;
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out,
                                                   CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (n != k) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, k); rv != CKR_OK || !out) return rv;
  CK_RV rv = rsa_.decrypt_pkcs1(*key_, in, n, out, outLen);
  return rv == CKR_OK ? finish() : rv;
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (CK_RV rv = size_output(out, outLen, rsa_.modulus_length(*key_)); rv != CKR_OK || !out) return rv;
  CK_RV rv = rsa_.sign_on_token(*key_, kNoHash, buffer_.data(), buffer_.unread(), out, outLen);
  if (rv != CKR_OK) return rv;
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (sigLen != rsa_.modulus_length(*key_)) return CKR_SIGNATURE_LEN_RANGE;
  CK_RV rv = rsa_.verify_on_token(*key_, kNoHash, buffer_.data(), buffer_.unread(), sig, sigLen);
  if (rv != CKR_OK) return rv;
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) {
  if (key.cls() == CKO_PRIVATE_KEY) return CKR_FUNCTION_NOT_SUPPORTED;
  return rsa_.wrap_secret_key(*key_, key, out, outLen);
}

CK_RV pkcs11_hardware_rsa_pkcs_ctx::unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) {
  CK_RV rv = decrypt_init();
  if (rv != CKR_OK) return rv;
  bytes plain(n);
  CK_ULONG length = n;
  rv = decrypt_single(in, n, plain.data(), &length);
  if (rv != CKR_OK) return rv;
  key.attributes().set(CKA_VALUE, plain.data(), length);
  OPENSSL_cleanse(plain.data(), plain.size());
  return CKR_OK;
}

CK_RV pkcs11_hardware_rsa_raw_ctx::encrypt_init() {
  if (CK_RV rv = require(CKO_PUBLIC_KEY); rv != CKR_OK) return rv;
  const pkcs11_attribute* n = key_->attributes().get(CKA_MODULUS);
  const pkcs11_attribute* e = key_->attributes().get(CKA_PUBLIC_EXPONENT);
  if (!n || !e) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (n->value.size() > 512 || e->value.size() > 4) return CKR_BUFFER_TOO_SMALL;
  return start();
}

CK_RV pkcs11_hardware_rsa_raw_ctx::crypt(bool pub, const uint8_t* in, CK_ULONG n, uint8_t* out,
                                         CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (n != k) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, k); rv != CKR_OK || !out) return rv;
  std::memmove(out, in, k);
  CK_RV rv = pub ? rsa_.public_operation(*key_, out, k) : rsa_.private_operation(*key_, out, k);
  if (rv != CKR_OK) return rv;
  *outLen = k;
  return finish();
}

CK_RV pkcs11_hardware_rsa_raw_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = k;
    return CKR_OK;
  }
  if (*outLen < k) return CKR_BUFFER_TOO_SMALL;
  if (buffer_.unread() != k) return CKR_SIGNATURE_LEN_RANGE;
  std::memcpy(out, buffer_.data(), k);
  CK_RV rv = rsa_.private_operation(*key_, out, k);
  if (rv != CKR_OK) return rv;
  *outLen = k;
  buffer_.reset();
  return finish();
}

CK_RV pkcs11_hardware_rsa_raw_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (sigLen != k || buffer_.unread() != k) return CKR_SIGNATURE_LEN_RANGE;
  bytes copy(sig, sig + k);
  CK_RV rv = rsa_.public_operation(*key_, copy.data(), k);
  if (rv != CKR_OK) return rv;
  const bool same = CRYPTO_memcmp(copy.data(), buffer_.data(), k) == 0;
  buffer_.reset();
  return same ? finish() : CKR_SIGNATURE_INVALID;
}

// Digest then PKCS #1 by the token.

CK_RV digest_rsa_ctx::start_digest() {
  if (!md_) return CKR_MECHANISM_INVALID;
  if (!digest_) digest_.reset(EVP_MD_CTX_new());
  if (!digest_ || EVP_DigestInit_ex(digest_.get(), md_, nullptr) != 1) return CKR_HOST_MEMORY;
  buffer_.reset();
  return start();
}

CK_RV digest_rsa_ctx::feed(const uint8_t* in, CK_ULONG n) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!in && n) return CKR_ARGUMENTS_BAD;
  return EVP_DigestUpdate(digest_.get(), in, n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The digest of everything fed so far, leaving the running state untouched so that a failing or
// repeated final sees the same value.
CK_RV digest_rsa_ctx::value(uint8_t* out, unsigned& length) {
  digest_ptr copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1) return CKR_HOST_MEMORY;
  return EVP_DigestFinal_ex(copy.get(), out, &length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (CK_RV rv = size_output(out, outLen, rsa_.modulus_length(*key_)); rv != CKR_OK || !out) return rv;
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  CK_RV rv = value(d, length);
  if (rv == CKR_OK) rv = rsa_.sign_on_token(*key_, hash_code_, d, length, out, outLen);
  return rv == CKR_OK ? finish() : rv;
}

CK_RV pkcs11_hardware_shaxrsa_pkcs_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (sigLen != rsa_.modulus_length(*key_)) return CKR_SIGNATURE_LEN_RANGE;
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  CK_RV rv = value(d, length);
  if (rv == CKR_OK) rv = rsa_.verify_on_token(*key_, hash_code_, d, length, sig, sigLen);
  return rv == CKR_OK ? finish() : rv;
}

// X9.31.

CK_RV x931_ctx::value_to_sign(bytes& v) {
  if (!hashed_) {
    v.assign(buffer_.data(), buffer_.data() + buffer_.unread());
    return CKR_OK;
  }
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (CK_RV rv = value(d, length); rv != CKR_OK) return rv;
  v.assign(d, d + length);
  v.push_back(hash_id_);
  return CKR_OK;
}

CK_RV x931_ctx::sign_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (CK_RV rv = size_output(out, outLen, k); rv != CKR_OK || !out) return rv;
  if (k > 256) return CKR_KEY_SIZE_RANGE;
  bytes v;
  CK_RV rv = value_to_sign(v);
  bytes block(k);
  if (rv == CKR_OK) rv = x931_pad(v.data(), v.size(), block.data(), k);
  if (rv == CKR_OK) rv = rsa_.private_operation(*key_, block.data(), k);
  if (rv != CKR_OK) return rv;
  std::memcpy(out, block.data(), k);
  *outLen = k;
  return finish();
}

CK_RV x931_ctx::verify_final(const uint8_t* sig, CK_ULONG sigLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const CK_ULONG k = rsa_.modulus_length(*key_);
  if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
  if (k > 256) return CKR_KEY_SIZE_RANGE;
  bytes block(sig, sig + k);
  CK_RV rv = rsa_.public_operation(*key_, block.data(), k);
  size_t offset = 0, length = 0;
  if (rv == CKR_OK) rv = x931_value(block.data(), k, offset, length);
  if (rv != CKR_OK) return rv;
  bytes v;
  if ((rv = value_to_sign(v)) != CKR_OK) return rv;
  if (length != v.size() || CRYPTO_memcmp(block.data() + offset, v.data(), length) != 0)
    return CKR_SIGNATURE_INVALID;
  return finish();
}

}  // namespace hidp11
