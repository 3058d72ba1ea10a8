/*
 * Encrypts and decrypts in the host with software ciphers keyed from a key object's value, behind
 * the PKCS#11 init, update, final and single calls. Both inits of a cipher run one setup, which
 * fetches the value, settles the mode, keys the cipher and takes the IV, so the data calls need an
 * init first. Block cipher updates pass whole blocks through a shared buffer and final deals with
 * what is left; their single calls are an update followed by a final. A data call with a null
 * output returns before it takes any input, so it can be repeated with a real buffer. RC4 keeps a
 * running keystream state instead of a buffer.
 */
#include "soft_cipher_ctx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"
#include "softcrypto/padding.h"
#include "softcrypto/rc2.h"
#include "token.h"

namespace hidp11 {

using softcrypto::Direction;

namespace {

// The same limit in bytes holds when a key is generated and when it is used, so a generated length
// is not refused later by key_value.
constexpr size_t kMaxKeyValue = 256;

// The RC2 parameters as the standard lays them out: the effective key bits, then for CBC the IV.
using rc2_params = CK_ULONG;
// Its size is compared with the caller's parameter length, so the layout has to stay as it is: 12
// bytes where CK_ULONG has 4, 16 where it has 8.
struct rc2_cbc_params {
  CK_ULONG effective_bits;
  CK_BYTE iv[8];
};
constexpr size_t kMaxIv = 32;

// The key value of a cipher key object.
CK_RV key_value(const pkcs11_object* key, const pkcs11_attribute*& v) {
  // A null key and a key without a value get the same answer. On success v points at the attribute
  // of the key, not at a copy made here, so the key has to stay alive while v is used.
  v = key ? key->attributes().get(CKA_VALUE) : nullptr;
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (v->value.size() > kMaxKeyValue) return CKR_BUFFER_TOO_SMALL;
  return CKR_OK;
}

}  // namespace

// Fills in CKA_VALUE from the length the template asks for. A missing length, one that cannot be
// read as a number and one above the limit each have their own error, and the key gets no value in
// those cases.
CK_RV generate_host_key(pkcs11_token& t, pkcs11_object& key) {
  const pkcs11_attribute* l = key.attributes().get(CKA_VALUE_LEN);
  if (!l) return CKR_ATTRIBUTE_TYPE_INVALID;
  uint32_t length = 0;
  if (!key.attributes().ulong_of(CKA_VALUE_LEN, length)) return CKR_BUFFER_TOO_SMALL;
  if (length > kMaxKeyValue) return CKR_KEY_SIZE_RANGE;
  bytes value(length);
  // A length of zero skips the token and stores an empty value.
  if (length) {
    CK_RV rv = t.generate_random(value.data(), length);
    if (rv != CKR_OK) return rv;
  }
  key.attributes().set(CKA_VALUE, value.data(), value.size());
  // OPENSSL_cleanse is used because a plain memset of a buffer about to be freed may be optimised
  // away. It has to follow the set above, which reads these bytes.
  OPENSSL_cleanse(value.data(), value.size());
  return CKR_OK;
}

soft_block_ctx::soft_block_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t, size_t block)
    : pkcs11_key_ctx(m), key_(std::move(key)), token_(t), block_(block) {}

soft_block_ctx::~soft_block_ctx() { buffer_.reset(); }

CK_RV soft_block_ctx::pick_mode(CK_MECHANISM_TYPE ecb, CK_MECHANISM_TYPE cbc, CK_MECHANISM_TYPE cbc_pad) {
  if (mechanism_.type == ecb)
    mode_ = mode::ecb;
  else if (mechanism_.type == cbc)
    mode_ = mode::cbc;
  else if (mechanism_.type == cbc_pad)
    mode_ = mode::cbc_pad;
  else
    return CKR_MECHANISM_INVALID;
  return CKR_OK;
}

// ECB returns before the parameter is looked at, so one passed along with it is ignored. For CBC
// the length must match exactly: 16 bytes for AES, 8 for DES and triple DES.
CK_RV soft_block_ctx::take_iv() {
  if (mode_ == mode::ecb) return CKR_OK;
  if (mechanism_.parameter_length > kMaxIv) return CKR_MECHANISM_PARAM_INVALID;
  // Chaining needs an IV of the block size; none would leave the first block unprotected.
  if (!mechanism_.parameter || mechanism_.parameter_length != block_) return CKR_MECHANISM_PARAM_INVALID;
  cipher_->setIv(static_cast<const uint8_t*>(mechanism_.parameter));
  return CKR_OK;
}

// The order matters: take_mode checks the parameters and sets mode_, which set_key may read (RC2
// does) and take_iv depends on. The first failure skips the remaining steps, and start() is
// reached only with a keyed cipher and an empty buffer.
CK_RV soft_block_ctx::setup() {
  const pkcs11_attribute* v = nullptr;
  CK_RV rv = key_value(key_.get(), v);
  if (rv == CKR_OK) rv = take_mode();
  if (rv == CKR_OK) rv = set_key(v->value.data(), v->value.size());
  if (rv == CKR_OK) rv = take_iv();
  if (rv != CKR_OK) return rv;
  buffer_.reset();
  return start();
}

// The length has to be a multiple of block_. The ECB loop steps by whole blocks, so 20 bytes with
// a 16-byte block would touch 32. Input and output may be the same buffer, as decrypt_final has
// it.
CK_RV soft_block_ctx::crypt(Direction d, const uint8_t* in, uint8_t* out, size_t length) {
  if (mode_ != mode::ecb) return cipher_->cbc(d, in, out, length) ? CKR_OK : CKR_FUNCTION_FAILED;
  for (size_t i = 0; i < length; i += block_)
    if (!cipher_->cryptBlock(d, in + i, out + i)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV soft_block_ctx::encrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  // Rounds down to whole blocks over old and new input together. With 5 bytes waiting, 30 new ones
  // and a 16-byte block, 35 gives m = 32 and 3 bytes stay for the next call.
  const CK_ULONG m = (buffer_.unread() + n) / block_ * block_;
  // This must come before the append. A size query or a short buffer leaves the input untaken, and
  // the caller's second call would otherwise add the same bytes twice. It holds for m = 0 too: a
  // few bytes sent with a null out are not buffered.
  if (CK_RV rv = size_output(out, outLen, m); rv != CKR_OK || !out) return rv;
  buffer_.append(in, n);
  bytes work(m);
  buffer_.read(work.data(), m);
  CK_RV rv = crypt(Direction::Encrypt, work.data(), out, m);
  OPENSSL_cleanse(work.data(), work.size());
  *outLen = m;
  return rv;
}

CK_RV soft_block_ctx::encrypt_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const size_t r = buffer_.unread();
  // Without padding, leftover bytes cannot form a block, so the total input has to be a multiple
  // of the block size.
  if (mode_ != mode::cbc_pad && r % block_) return CKR_DATA_LEN_RANGE;
  // Padding always adds at least one byte. With 16-byte blocks, 5 bytes left give one block with
  // 11 bytes of value 11, and 0 left give a full block of sixteen 16s, without which the
  // decrypting side could not tell data from padding.
  const CK_ULONG length = mode_ == mode::cbc_pad ? (r / block_ + 1) * block_ : r;
  if (CK_RV rv = size_output(out, outLen, length); rv != CKR_OK || !out) return rv;
  bytes work(length);
  buffer_.read(work.data(), r);
  if (mode_ == mode::cbc_pad) std::memset(work.data() + r, static_cast<int>(length - r), length - r);
  CK_RV rv = crypt(Direction::Encrypt, work.data(), out, length);
  OPENSSL_cleanse(work.data(), work.size());
  if (rv != CKR_OK) return rv;
  *outLen = length;
  // The operation ends only here, after the output is written; the error returns and the size
  // query above do not reach it.
  return finish();
}

CK_RV soft_block_ctx::encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (mode_ != mode::cbc_pad && n % block_) return CKR_DATA_LEN_RANGE;
  // The full size is checked up front so that a short buffer is reported before the update has
  // consumed anything. For 20 bytes of AES CBC-PAD it is 32: the update writes 16, then final pads
  // the other 4 to 16 more.
  const CK_ULONG length = mode_ == mode::cbc_pad ? (n / block_ + 1) * block_ : n;
  if (CK_RV rv = size_output(out, outLen, length); rv != CKR_OK || !out) return rv;
  CK_ULONG first = *outLen;
  CK_RV rv = encrypt_update(in, n, out, &first);
  if (rv != CKR_OK) return rv;
  // Final gets only the room that the update has left.
  CK_ULONG second = *outLen - first;
  if ((rv = encrypt_final(out + first, &second)) != CKR_OK) return rv;
  *outLen = first + second;
  return CKR_OK;
}

CK_RV soft_block_ctx::decrypt_update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const size_t t = buffer_.unread() + n;
  const CK_ULONG whole = t / block_ * block_;
  CK_ULONG m = whole;
  // The last whole block may be the padding, which only final can judge, so it stays in the
  // buffer. With 16-byte blocks, 40 bytes give whole = 32 and m = 16, and 24 bytes wait.
  if (mode_ == mode::cbc_pad && pad_block_back_ && t >= block_) m -= block_;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  // The query answers with the upper bound, whole, while a real call needs room only for m. For 32
  // bytes of AES CBC-PAD the query says 32, yet a buffer of 16 is enough.
  if (!out) {
    *outLen = whole;
    return CKR_OK;
  }
  if (*outLen < m) {
    *outLen = m;
    return CKR_BUFFER_TOO_SMALL;
  }
  buffer_.append(in, n);
  bytes work(m);
  buffer_.read(work.data(), m);
  CK_RV rv = crypt(Direction::Decrypt, work.data(), out, m);
  *outLen = m;
  return rv;
}

CK_RV soft_block_ctx::decrypt_final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  const size_t r = buffer_.unread();
  if (r % block_) return CKR_DATA_LEN_RANGE;
  // Padded data has at least one block, and decrypt_update holds it back, so an empty buffer means
  // that no ciphertext came.
  if (mode_ == mode::cbc_pad && r == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (CK_RV rv = size_output(out, outLen, r); rv != CKR_OK || !out) return rv;
  bytes work(r);
  buffer_.read(work.data(), r);
  // Decrypted in place in work, not in out, so bad padding leaves the caller's buffer untouched.
  CK_RV rv = crypt(Direction::Decrypt, work.data(), work.data(), r);
  size_t produced = r;
  if (rv == CKR_OK && mode_ == mode::cbc_pad) {
    // The whole padding is checked, in the same time whatever it holds, before anything is returned.
    const size_t p = softcrypto::soft_padding_length(work.data() + r - block_, block_);
    if (p == 0) rv = CKR_ENCRYPTED_DATA_INVALID;
    // A last block of 16 with 11 bytes of padding yields 5. The caller still needs room for all
    // 16, because the size is checked before the padding is known.
    produced = r - p;
  }
  if (rv == CKR_OK) {
    if (produced) std::memcpy(out, work.data(), produced);  // nothing buffered: work has no storage
    *outLen = produced;
  }
  OPENSSL_cleanse(work.data(), work.size());
  return rv == CKR_OK ? finish() : rv;
}

CK_RV soft_block_ctx::decrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (n % block_) return CKR_DATA_LEN_RANGE;
  // Room for n bytes is required although CBC-PAD returns fewer; the true count is stored at the
  // end. An empty input in that mode passes here and is refused by decrypt_final.
  if (CK_RV rv = size_output(out, outLen, n); rv != CKR_OK || !out) return rv;
  CK_ULONG first = *outLen;
  CK_RV rv = decrypt_update(in, n, out, &first);
  if (rv != CKR_OK) return rv;
  CK_ULONG second = *outLen - first;
  if ((rv = decrypt_final(out + first, &second)) != CKR_OK) return rv;
  *outLen = first + second;
  return CKR_OK;
}

CK_RV soft_block_ctx::generate_key() { return key_ ? generate_host_key(token_, *key_) : CKR_GENERAL_ERROR; }

// Runs a fresh init on each call, so a size query followed by the real call starts from the same
// IV. Without padding the value must fill whole blocks: a 20-byte value is refused in AES-ECB and
// becomes 32 bytes in CBC-PAD.
CK_RV soft_block_ctx::wrap_with(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) {
  if (key.cls() == CKO_PRIVATE_KEY) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv = encrypt_init();
  if (rv != CKR_OK) return rv;
  const pkcs11_attribute* v = key.attributes().get(CKA_VALUE);
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  return encrypt_single(v->value.data(), v->value.size(), out, outLen);
}

CK_RV soft_block_ctx::unwrap_with(const uint8_t* in, CK_ULONG n, pkcs11_object& key) {
  return unwrap_by_decrypting(*this, in, n, key);
}

// ---- AES, DES, triple DES, RC2 ----

pkcs11_soft_aes_ctx::pkcs11_soft_aes_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : soft_block_ctx(m, std::move(key), t, softcrypto::kAesBlock) {
  cipher_ = std::make_unique<softcrypto::AesContext>();
}

CK_RV pkcs11_soft_aes_ctx::take_mode() { return pick_mode(CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD); }

CK_RV pkcs11_soft_aes_ctx::set_key(const uint8_t* value, size_t length) {
  if (length != 16 && length != 24 && length != 32) return CKR_KEY_SIZE_RANGE;
  // The cast is unchecked and relies on the constructor having put an AesContext in cipher_. The
  // other block ciphers follow the same pattern.
  auto& aes = static_cast<softcrypto::AesContext&>(*cipher_);
  return softcrypto::soft_aes_setkey(aes, value, static_cast<unsigned>(length * 8)) ? CKR_OK
                                                                                    : CKR_FUNCTION_FAILED;
}

pkcs11_soft_des_ctx::pkcs11_soft_des_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : soft_block_ctx(m, std::move(key), t, softcrypto::kDesBlock) {
  cipher_ = std::make_unique<softcrypto::DesContext>();
}

CK_RV pkcs11_soft_des_ctx::take_mode() { return pick_mode(CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD); }

CK_RV pkcs11_soft_des_ctx::set_key(const uint8_t* value, size_t length) {
  // The length is not passed on to soft_des_setkey, so this check is what guarantees the 8 bytes
  // of a DES key.
  if (length < 8) return CKR_KEY_SIZE_RANGE;
  auto& des = static_cast<softcrypto::DesContext&>(*cipher_);
  return softcrypto::soft_des_setkey(des, value) ? CKR_OK : CKR_FUNCTION_FAILED;
}

pkcs11_soft_des3_ctx::pkcs11_soft_des3_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : soft_block_ctx(m, std::move(key), t, softcrypto::kDesBlock) {
  cipher_ = std::make_unique<softcrypto::Des3Context>();
}

CK_RV pkcs11_soft_des3_ctx::take_mode() { return pick_mode(CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD); }

CK_RV pkcs11_soft_des3_ctx::set_key(const uint8_t* value, size_t length) {
  // Two keys expand as K1 K2 K1; a zero-filled third key would make a different cipher.
  if (length != 16 && length != 24) return CKR_KEY_SIZE_RANGE;
  auto& des3 = static_cast<softcrypto::Des3Context&>(*cipher_);
  return softcrypto::soft_des3_setkey(des3, value, length) ? CKR_OK : CKR_FUNCTION_FAILED;
}

pkcs11_soft_rc2_ctx::pkcs11_soft_rc2_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : soft_block_ctx(m, std::move(key), t, softcrypto::kRc2Block) {
  cipher_ = std::make_unique<softcrypto::Rc2Key>();
  pad_block_back_ = false;
}

CK_RV pkcs11_soft_rc2_ctx::take_mode() {
  const void* p = mechanism_.parameter;
  const CK_ULONG n = mechanism_.parameter_length;
  switch (mechanism_.type) {
    case CKM_RC2_ECB:
      mode_ = mode::ecb;
      effective_bits_ = 0;
      if (p) {
        if (n != sizeof(rc2_params)) return CKR_MECHANISM_PARAM_INVALID;
        // Clamped before the cast, as a large CK_ULONG might not fit an int. Without a parameter
        // the value stays 0 and is passed to the key setup like that.
        effective_bits_ = static_cast<int>(std::min<CK_ULONG>(*static_cast<const rc2_params*>(p), 1024));
      }
      return CKR_OK;
    case CKM_RC2_CBC: {
      mode_ = mode::cbc;
      // Unlike in ECB the parameter is mandatory, and set_key later reads the IV from it without
      // checking again.
      if (!p || n != sizeof(rc2_cbc_params)) return CKR_MECHANISM_PARAM_INVALID;
      const auto* params = static_cast<const rc2_cbc_params*>(p);
      effective_bits_ = static_cast<int>(std::min<CK_ULONG>(params->effective_bits, 1024));
      return CKR_OK;
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV pkcs11_soft_rc2_ctx::set_key(const uint8_t* value, size_t length) {
  auto& rc2 = static_cast<softcrypto::Rc2Key&>(*cipher_);
  if (!softcrypto::soft_rc2_set_key(rc2, length, value, effective_bits_)) return CKR_KEY_SIZE_RANGE;
  if (mode_ == mode::cbc) {
    // The IV sits inside the RC2 parameters rather than being the whole parameter.
    rc2.setIv(static_cast<const rc2_cbc_params*>(mechanism_.parameter)->iv);
  }
  return CKR_OK;
}

CK_RV pkcs11_soft_rc2_ctx::encrypt_single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (n % block_) return CKR_DATA_LEN_RANGE;
  // The room asked for is one block above the input, 24 bytes for 16, while ECB and CBC add
  // nothing, so *outLen comes back as 16. This is the difference from the base method.
  if (CK_RV rv = size_output(out, outLen, n / block_ * block_ + block_); rv != CKR_OK || !out) return rv;
  CK_ULONG first = *outLen;
  CK_RV rv = encrypt_update(in, n, out, &first);
  if (rv != CKR_OK) return rv;
  CK_ULONG second = *outLen - first;
  if ((rv = encrypt_final(out + first, &second)) != CKR_OK) return rv;
  *outLen = first + second;
  return CKR_OK;
}

// ---- RC4 ----

CK_RV pkcs11_soft_rc4_ctx::setup() {
  if (mechanism_.type != CKM_RC4) return CKR_MECHANISM_INVALID;
  const pkcs11_attribute* v = nullptr;
  if (CK_RV rv = key_value(key_.get(), v); rv != CKR_OK) return rv;
  if (!softcrypto::soft_rc4_set_key(state_, v->value.size(), v->value.data())) return CKR_KEY_SIZE_RANGE;
  return start();
}

CK_RV pkcs11_soft_rc4_ctx::apply(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  // A size query must stop before the cipher runs, since each byte processed moves the keystream
  // on and the real call would then start at the wrong place.
  if (CK_RV rv = size_output(out, outLen, n); rv != CKR_OK || !out) return rv;
  if (!softcrypto::soft_rc4_crypt(state_, n, in, out)) return CKR_FUNCTION_FAILED;
  *outLen = n;
  return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::single(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  CK_RV rv = apply(in, n, out, outLen);
  // Ends the operation only when data was really produced; after a size query it stays open for
  // the second call.
  return rv == CKR_OK && out ? finish() : rv;
}

CK_RV pkcs11_soft_rc4_ctx::update(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  return apply(in, n, out, outLen);
}

CK_RV pkcs11_soft_rc4_ctx::final(uint8_t* out, CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK) return rv;
  if (!outLen) return CKR_ARGUMENTS_BAD;
  *outLen = 0;
  // Nothing is ever held back, so the size is 0. A null out still counts as a query, and a caller
  // has to pass a non-null one to end the operation.
  return out ? finish() : CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::generate_key() {
  return key_ ? generate_host_key(token_, *key_) : CKR_GENERAL_ERROR;
}

}  // namespace hidp11
