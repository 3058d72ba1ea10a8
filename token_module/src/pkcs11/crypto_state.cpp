/*
 * Holds what the cryptographic calls share: opSession copies a session's record and attaches the
 * CryptoState both share, and the output and ending helpers decide from lengths and results
 * whether a call writes, only reports a size or closes its operation. The active flags are changed
 * in the session table, so an OpSession taken earlier keeps the old flag values. A host digest
 * runs init, update, final, in that order. IVs, held input and MAC contexts are wiped, not merely
 * emptied.
 */
#include "crypto_state.h"

#include <openssl/crypto.h>

#include "token_commands.h"

namespace tovelin11 {

// The overwrite must come before clear(), which drops the size but leaves the bytes in the
// vector's storage. OPENSSL_cleanse is used because a plain memset could be optimised away.
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

HostDigest::~HostDigest() { reset(); }

void HostDigest::reset() {
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
}

bool HostDigest::init(CK_MECHANISM_TYPE hash) {
  reset();
  const EVP_MD* md = digestOf(hash);
  if (!md) return false;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    reset();
    return false;
  }
  return true;
}

bool HostDigest::update(const uint8_t* data, size_t n) {
  return ctx_ && EVP_DigestUpdate(ctx_, data, n) == 1;
}

bool HostDigest::final(std::vector<uint8_t>& out) {
  if (!ctx_) return false;
  // Starts at the largest digest size and is then cut to the n bytes written, 32 for SHA-256. The
  // context goes even on failure, so another final needs a new init.
  out.assign(EVP_MAX_MD_SIZE, 0);
  unsigned int n = 0;
  const bool ok = EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1;
  out.resize(n);
  reset();
  return ok;
}

const EVP_MD* digestOf(CK_MECHANISM_TYPE hash) {
  switch (hash) {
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

size_t hashLength(CK_MECHANISM_TYPE hash) {
  const EVP_MD* md = digestOf(hash);
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

void CipherState::clear() {
  wipe(iv);
  wipe(buffer);
}

void CryptoState::clearSign() {
  wipe(macParameter);
  wipe(signContext);
  hmacOperationId = 0;
  digest.reset();
}

CryptoState::~CryptoState() {
  clearSign();
  wipe(oaepSourceData);
  encrypt.clear();
  decrypt.clear();
}

std::optional<OpSession> opSession(CK_SESSION_HANDLE handle) {
  OpSession op;
  const bool found = sessionTable().withSession(handle, [&](Session_Record& s) {
    // Created before the copy is taken, so the table's record and op.record point to the same
    // CryptoState and later calls find its contents.
    if (!s.crypto) s.crypto = std::make_shared<CryptoState>();
    op.record = s;
  });
  if (!found) return std::nullopt;
  op.state = op.record.crypto.get();
  op.handle = handle;
  op.who = requesterOf(op.record);
  return op;
}

void setActive(CK_SESSION_HANDLE handle, uint32_t Session_Record::*flag, bool on) {
  sessionTable().withSession(handle, [&](Session_Record& s) { s.*flag = on ? 1 : 0; });
}

bool isActive(CK_SESSION_HANDLE handle, uint32_t Session_Record::*flag) {
  bool on = false;
  sessionTable().withSession(handle, [&](Session_Record& s) { on = s.*flag != 0; });
  return on;
}

std::optional<Exit> failEnding(const OpSession& op, bool hasInput, bool hasLength, EndingExits exits,
                               void (*end)(const OpSession&)) {
  std::optional<Exit> e;
  if (!hasInput)
    e = fail(exits.input, rv::ArgumentsBad);
  else if (!hasLength)
    e = fail(exits.length, rv::ArgumentsBad);
  else if (op.isOtherUserType())
    e = fail(exits.login, rv::UserTypeInvalid);
  if (e) end(op);
  return e;
}

Output checkOutputBuffer(CK_ULONG required, const void* output, CK_ULONG_PTR length) {
  // Read before *length is overwritten with the need: for 16 required bytes and a capacity of 8,
  // the caller gets 16 back and TooSmall. The pointer must not be null.
  const CK_ULONG capacity = *length;
  *length = required;
  if (!output) return Output::LengthOnly;
  return capacity < required ? Output::TooSmall : Output::Fits;
}

bool endsOperation(bool update, const void* output, Rv result) {
  if (!output) return result.failed();
  if (result.failed()) return result != rv::BufferTooSmall;
  return !update;
}

std::optional<Exit> outputExit(Output o, int tooSmallExit) {
  switch (o) {
    case Output::LengthOnly:
      return done();
    case Output::TooSmall:
      return fail(tooSmallExit, rv::BufferTooSmall);
    case Output::Fits:
      break;
  }
  return std::nullopt;
}

bool fw254(int slot) { return tovelin::isFirmware_2_54_OrOlder(slot); }

}  // namespace tovelin11
