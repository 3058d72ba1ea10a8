/*
 * Makes secret keys from the token's random generator and encrypts or decrypts with a key on the
 * token. An operation starts in begin, where the handler turns the key object into a smart-key
 * handle; update, single and final then work through that handle, and the call that ends the
 * operation releases it before finish. The handler either loads the key's value into a container
 * and owns the result, or borrows a handle stored on the key. Wrapping is one encryption of
 * another key's value, so it takes the same path.
 */
#include "token_secret_ctx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "token.h"

namespace hidp11 {

namespace {

// Generation allows longer values than loading does: a 100-byte generic secret passes
// generate_key, but setup sees 100 > 64 and turns to the key's handle attribute.
constexpr uint32_t kMaxGenerated = 128;
constexpr size_t kMaxLoadedValue = 64, kMaxIv = 32;

// The token's cipher of a key-generation mechanism: the ECB cipher of its family.
uint32_t cipher_of(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_DES_KEY_GEN:
      return 0x80000211;
    case CKM_DES3_KEY_GEN:
      return 0x80000241;
    case CKM_AES_KEY_GEN:
      return 0x80000111;
    default:
      // Zero means no cipher, which begin reports as CKR_MECHANISM_INVALID. A generic secret
      // mechanism ends here: it can generate but not encrypt.
      return 0;
  }
}

CK_RV handle_of(const pkcs11_object& key, skapi::HANDLE& h) {
  const pkcs11_attribute* a = key.attributes().get(ZEFR_CKA_GM_HANDLE);
  if (!a) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a->value.size() > sizeof(uint64_t)) return CKR_BUFFER_TOO_SMALL;
  // Starting from zero matters because a value shorter than eight bytes overwrites just the first
  // bytes of v. The eight zero bytes that generate_key stores give handle 0.
  uint64_t v = 0;
  std::memcpy(&v, a->value.data(), a->value.size());
  h = static_cast<skapi::HANDLE>(v);
  return CKR_OK;
}

}  // namespace

CK_RV pkcs11_token_cryption_handler::release() {
  if (!owns_) return CKR_OK;
  // Cleared before closing, so a second release does nothing even if this close fails. A borrowed
  // handle never gets past the test above.
  owns_ = false;
  return close();
}

CK_RV pkcs11_token_cryption_handler::close() {
  uint32_t r = skapi::SAR_OK;
  if (key_) {
    r = skapi::gm_CloseHandle(key_);
    // Forgotten before the result is checked, so a failed close is not repeated on a stale handle.
    // The container then stays recorded, and a later close goes straight to it.
    key_ = 0;
    if (r != skapi::SAR_OK) return r;
  }
  if (container_) {
    r = skapi::gm_CloseContainer(container_);
    container_ = 0;
  }
  return r;
}

CK_RV pkcs11_token_cryption_handler::setup(const pkcs11_object& key, uint32_t cipher) {
  const pkcs11_attribute* v = key.attributes().get(CKA_VALUE);
  if (!v || v->value.size() > kMaxLoadedValue) {
    owns_ = false;
    return handle_of(key, key_);
  }
  // The calls below overwrite both handles, so those of an earlier load have to be closed first.
  if (CK_RV rv = close(); rv != CKR_OK) return rv;
  const pkcs11_attribute* name = key.attributes().get(ZEFR_CKA_CONTAINER_NAME);
  if (!name) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (name->value.size() > 64) return CKR_BUFFER_TOO_SMALL;
  std::string text(name->value.begin(), name->value.end());
  // Cuts the name at its first zero byte: the nine bytes of kSessionKeyContainer become an
  // eight-character string.
  text.resize(strnlen(text.c_str(), text.size()));
  CK_RV rv = token_.connect();
  if (rv == CKR_OK) rv = token_.open_application();
  if (rv != CKR_OK) return rv;
  uint32_t r = skapi::gm_OpenContainer(token_.application(), text.c_str(), &container_);
  if (r != skapi::SAR_OK) return r;
  r = skapi::gm_SetSymmKey(container_, v->value.data(), cipher, &key_);
  if (r != skapi::SAR_OK) return r;
  // Set last, once the key is loaded. After a failure above, release does nothing and an opened
  // container waits for close.
  owns_ = true;
  return CKR_OK;
}

pkcs11_varnel_symetric_ctx::pkcs11_varnel_symetric_ctx(const CK_MECHANISM& m, object_ptr key, pkcs11_token& t)
    : pkcs11_key_ctx(m), key_(std::move(key)), token_(t), handler_(t) {
  // Tests the member, since the parameter has been moved from. A null key is accepted here and
  // refused by generate_key and begin.
  if (key_)
    key_->attributes().set(ZEFR_CKA_CONTAINER_NAME, kSessionKeyContainer, sizeof kSessionKeyContainer);
}

CK_RV pkcs11_varnel_symetric_ctx::generate_key() {
  if (!key_) return CKR_GENERAL_ERROR;
  pkcs11_attribute_mgr& a = key_->attributes();
  uint32_t asked = 0;
  const bool given = a.ulong_of(CKA_VALUE_LEN, asked);
  uint32_t length = 0;
  switch (mechanism_.type) {
    case CKM_DES_KEY_GEN:
      length = 8;
      break;
    case CKM_DES3_KEY_GEN:
      length = 24;
      break;
    case CKM_AES_KEY_GEN:
      // AES defaults to 16 bytes and refuses other sizes such as 20. DES and DES3 ignore a
      // requested length, and CKA_VALUE_LEN is rewritten below with the real one.
      length = given ? asked : 16;
      if (length != 16 && length != 24 && length != 32) return CKR_KEY_SIZE_RANGE;
      break;
    case CKM_GENERIC_SECRET_KEY_GEN:
      length = given ? asked : 0;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (length > kMaxGenerated) return CKR_KEY_SIZE_RANGE;
  bytes value(length);
  if (length) {
    CK_RV rv = token_.generate_random(value.data(), length);
    if (rv != CKR_OK) return rv;
  }
  a.set(CKA_VALUE, value.data(), value.size());
  a.set_ulong(CKA_VALUE_LEN, length);
  a.set_bool(CKA_LOCAL, true);
  const uint8_t none[8] = {};
  a.set(ZEFR_CKA_GM_HANDLE, none, sizeof none);
  // A plain memset on a buffer about to be freed could be optimised away; this wipe is not.
  OPENSSL_cleanse(value.data(), value.size());
  return CKR_OK;
}

CK_RV pkcs11_varnel_symetric_ctx::begin(bool encrypt) {
  if (!key_ || key_->cls() != CKO_SECRET_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  const uint32_t cipher = cipher_of(mechanism_.type);
  if (!cipher) return CKR_MECHANISM_INVALID;
  if (mechanism_.parameter_length > kMaxIv) return CKR_MECHANISM_PARAM_INVALID;
  skapi::BLOCKCIPHERPARAM param;
  if (mechanism_.parameter && mechanism_.parameter_length)
    std::memcpy(param.iv, mechanism_.parameter, mechanism_.parameter_length);
  param.iv_len = static_cast<uint32_t>(mechanism_.parameter_length);
  if (CK_RV rv = handler_.setup(*key_, cipher); rv != CKR_OK) return rv;
  uint32_t r =
      encrypt ? skapi::gm_EncryptInit(handler_.key(), param) : skapi::gm_DecryptInit(handler_.key(), param);
  return r == skapi::SAR_OK ? start() : r;
}

CK_RV pkcs11_varnel_symetric_ctx::update(bool encrypt, const uint8_t* in, CK_ULONG n, uint8_t* out,
                                         CK_ULONG* outLen) {
  if (CK_RV rv = check(); rv != CKR_OK || !handler_.key())
    return rv != CKR_OK ? rv : CKR_OPERATION_NOT_INITIALIZED;
  // The library counts in 32 bits, so the length goes through a local. It is copied back even on
  // failure, which lets a reported size reach the caller.
  uint32_t length = static_cast<uint32_t>(*outLen);
  uint32_t r = encrypt ? skapi::gm_EncryptUpdate(handler_.key(), in, static_cast<uint32_t>(n), out, &length)
                       : skapi::gm_DecryptUpdate(handler_.key(), in, static_cast<uint32_t>(n), out, &length);
  *outLen = length;
  return r;
}

CK_RV pkcs11_varnel_symetric_ctx::single(bool encrypt, const uint8_t* in, CK_ULONG n, uint8_t* out,
                                         CK_ULONG* outLen) {
  if (!handler_.key()) return CKR_OPERATION_NOT_INITIALIZED;
  uint32_t length = static_cast<uint32_t>(*outLen);
  uint32_t r = encrypt ? skapi::gm_Encrypt(handler_.key(), in, static_cast<uint32_t>(n), out, &length)
                       : skapi::gm_Decrypt(handler_.key(), in, static_cast<uint32_t>(n), out, &length);
  *outLen = length;
  if (r == skapi::SAR_BUFFER_TOO_SMALL) return CKR_BUFFER_TOO_SMALL;
  if (!encrypt && r == skapi::SAR_INDATALENERR) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // With a null output pointer the key stays loaded and the operation open, so the caller can ask
  // for the size and then call again with a buffer.
  if (r != skapi::SAR_OK || !out) return r;
  if (CK_RV rv = handler_.release(); rv != CKR_OK) return rv;
  return finish();
}

CK_RV pkcs11_varnel_symetric_ctx::final(bool encrypt, uint8_t* out, CK_ULONG* outLen) {
  if (!handler_.key()) return CKR_OPERATION_NOT_INITIALIZED;
  uint32_t length = static_cast<uint32_t>(*outLen);
  uint32_t r = encrypt ? skapi::gm_EncryptFinal(handler_.key(), out, &length)
                       : skapi::gm_DecryptFinal(handler_.key(), out, &length);
  *outLen = length;
  if (r != skapi::SAR_OK) return r;
  // As in single, a call without a buffer must not end the operation.
  if (!out) return CKR_OK;
  if (CK_RV rv = handler_.release(); rv != CKR_OK) return rv;
  return finish();
}

CK_RV pkcs11_varnel_symetric_ctx::wrap_key(const pkcs11_object& key, uint8_t* out, CK_ULONG* outLen) {
  if (key.cls() == CKO_PRIVATE_KEY) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv = encrypt_init();
  if (rv != CKR_OK) return rv;
  const pkcs11_attribute* token = key.attributes().get(CKA_TOKEN);
  if (!token || token->value.size() != 1 || token->value[0] != CK_TRUE) return CKR_FUNCTION_NOT_SUPPORTED;
  const pkcs11_attribute* v = key.attributes().get(CKA_VALUE);
  if (!v) return CKR_ATTRIBUTE_TYPE_INVALID;
  return encrypt_single(v->value.data(), v->value.size(), out, outLen);
}

CK_RV pkcs11_varnel_symetric_ctx::unwrap_key(const uint8_t* in, CK_ULONG n, pkcs11_object& key) {
  return unwrap_by_decrypting(*this, in, n, key);
}

}  // namespace hidp11
