// The operation context that carries every cryptographic operation of a session, and the byte buffer
// that multi-part operations share.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mechanism.h"
#include "p11.h"

namespace hidp11 {

class pkcs11_object;
class pkcs11_token;

class data_buffer {
 public:
  data_buffer() = default;
  data_buffer(const data_buffer&) = delete;
  data_buffer& operator=(const data_buffer&) = delete;
  ~data_buffer() { reset(); }
  // Keeps the unread bytes in order ahead of the new ones, growing the storage when needed.
  size_t append(const uint8_t* data, size_t n);
  size_t read(uint8_t* dest, size_t n);
  size_t unread() const { return write_ - read_; }
  const uint8_t* data() const { return storage_.data() + read_; }
  void reset();

 private:
  std::vector<uint8_t> storage_;
  size_t read_ = 0, write_ = 0;
};

// Base of every operation context; a derived class overrides what its mechanism supports. Lengths are
// read as the buffer size and written with the produced or required size.
class pkcs11_key_ctx {
 public:
  explicit pkcs11_key_ctx(const CK_MECHANISM& m);
  virtual ~pkcs11_key_ctx() = default;

  virtual CK_RV encrypt_init() { return start(); }
  virtual CK_RV encrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) { return check(); }
  virtual CK_RV encrypt_final(uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV encrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  virtual CK_RV decrypt_init() { return start(); }
  virtual CK_RV decrypt_update(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) { return check(); }
  virtual CK_RV decrypt_final(uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV decrypt_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  virtual CK_RV digest_init() { return start(); }
  virtual CK_RV digest_update(const uint8_t*, CK_ULONG) { return check(); }
  virtual CK_RV digest_final(uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV digest_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV sign_init() { return start(); }
  virtual CK_RV sign_update(const uint8_t*, CK_ULONG) { return check(); }
  virtual CK_RV sign_final(uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV sign_single(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) { return finish(); }
  virtual CK_RV verify_init() { return start(); }
  virtual CK_RV verify_single(const uint8_t*, CK_ULONG, const uint8_t*, CK_ULONG) { return check(); }
  virtual CK_RV verify_update(const uint8_t*, CK_ULONG) { return check(); }
  virtual CK_RV verify_final(const uint8_t*, CK_ULONG) { return finish(); }
  virtual CK_RV generate_key() { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV wrap_key(const pkcs11_object&, uint8_t*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV unwrap_key(const uint8_t*, CK_ULONG, pkcs11_object&) { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV derive_key(pkcs11_object&) { return CKR_FUNCTION_NOT_SUPPORTED; }

  bool active() const { return active_; }
  // The operation's key may be used by the logged-in user alone (object_ops.h, needs_user).
  bool needs_user() const { return needs_user_; }
  void set_needs_user(bool on) { needs_user_ = on; }
  bool finished() const { return finished_; }
  const pkcs11_mechanism& mechanism() const { return mechanism_; }

  // Whether the session keeps the context after a final or one-shot step: only for a short buffer or
  // a size query, so that the caller can repeat the call.
  static bool keeps_after(CK_RV rv, const void* out) {
    return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr);
  }

 protected:
  CK_RV start();
  CK_RV check() const;
  CK_RV finish();
  // A one-shot signature or verification run as init, update and final on the same arguments.
  CK_RV sign_by_parts(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen);
  CK_RV verify_by_parts(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen);
  // Size rule of every output: a null buffer asks for the length, a short one gets it with 0x150.
  static CK_RV size_output(uint8_t* out, CK_ULONG* outLen, CK_ULONG needed);

  pkcs11_mechanism mechanism_;

 private:
  bool active_ = false;
  bool finished_ = false;
  bool needs_user_ = false;
};

}  // namespace hidp11
