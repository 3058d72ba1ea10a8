/*
 * Keeps the state of a multi-step operation and the byte queue its input can pass through. start()
 * opens an operation, check() succeeds only while it is open, and finish() closes it, so later
 * checks fail until a new start. The one-shot helpers chain the virtual init, update and final
 * calls and stop at the first error.
 */
#include "key_ctx.h"

#include <openssl/crypto.h>

#include <cstring>

namespace hidp11 {

// With 10 bytes appended the storage is 20; after 4 are read, 15 more need 6 + 15 = 21, so it
// grows to 6 + 2 * 15 = 36.
size_t data_buffer::append(const uint8_t* data, size_t n) {
  if (storage_.empty()) {
    storage_.assign(2 * n, 0);
    read_ = write_ = 0;
  }
  size_t pending = unread();
  if (read_ > 0) {
    std::memmove(storage_.data(), storage_.data() + read_, pending);
    read_ = 0;
    write_ = pending;
  }
  if (pending + n > storage_.size()) {
    std::vector<uint8_t> bigger(pending + 2 * n, 0);
    if (pending) std::memcpy(bigger.data(), storage_.data(), pending);
    // The buffer may hold plaintext or key bytes: nothing is left behind in freed memory.
    OPENSSL_cleanse(storage_.data(), storage_.size());
    storage_.swap(bigger);
  }
  if (n) std::memcpy(storage_.data() + write_, data, n);
  write_ += n;
  return n;
}

size_t data_buffer::read(uint8_t* dest, size_t n) {
  size_t count = std::min(n, unread());
  if (count) std::memcpy(dest, storage_.data() + read_, count);
  read_ += count;
  return count;
}

void data_buffer::reset() {
  OPENSSL_cleanse(storage_.data(), storage_.size());
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<uint8_t>().swap(storage_);
  read_ = write_ = 0;
}

pkcs11_key_ctx::pkcs11_key_ctx(const CK_MECHANISM& m) {
  mechanism_.type = m.mechanism;
  mechanism_.parameter = m.pParameter;
  mechanism_.parameter_length = m.ulParameterLen;
}

CK_RV pkcs11_key_ctx::start() {
  active_ = true;
  finished_ = false;
  return CKR_OK;
}

CK_RV pkcs11_key_ctx::check() const { return active_ && !finished_ ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED; }

CK_RV pkcs11_key_ctx::finish() {
  if (!finished_) {
    finished_ = true;
    active_ = false;
  }
  return CKR_OK;
}

CK_RV pkcs11_key_ctx::sign_by_parts(const uint8_t* in, CK_ULONG n, uint8_t* out, CK_ULONG* outLen) {
  CK_RV rv = sign_init();
  if (rv == CKR_OK) rv = sign_update(in, n);
  return rv == CKR_OK ? sign_final(out, outLen) : rv;
}

CK_RV pkcs11_key_ctx::verify_by_parts(const uint8_t* in, CK_ULONG n, const uint8_t* sig, CK_ULONG sigLen) {
  CK_RV rv = verify_init();
  if (rv == CKR_OK) rv = verify_update(in, n);
  return rv == CKR_OK ? verify_final(sig, sigLen) : rv;
}

// CKR_OK with a null out means only the length was given, so callers must test out as well before
// writing.
CK_RV pkcs11_key_ctx::size_output(uint8_t* out, CK_ULONG* outLen, CK_ULONG needed) {
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = needed;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

}  // namespace hidp11
