// The state of a session's cryptographic operations and the rules the operations share: the session
// as an operation sees it, the output-buffer and end-of-operation rules, and host digests.
//
// The active flags (signActive, ...) stay in the Session_Record, where activeOperation() sees them;
// the rest lives in the CryptoState that the record holds. Every operation runs under moduleLock.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto_commands.h"
#include "templates.h"
#include "frame.h"
#include "session_table.h"

namespace tovelin11 {

// Overwrites and empties a buffer of key material, plaintext or chaining values.
void wipe(std::vector<uint8_t>& v);

// A host digest (hash-then-sign, hash-then-verify, PSS, OAEP labels, MGF1).
class HostDigest {
 public:
  HostDigest() = default;
  ~HostDigest();
  HostDigest(const HostDigest&) = delete;
  HostDigest& operator=(const HostDigest&) = delete;
  // CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512 (and CKM_MD5); false for others.
  bool init(CK_MECHANISM_TYPE hash);
  bool update(const uint8_t* data, size_t n);
  // The digest; the context is released.
  bool final(std::vector<uint8_t>& out);
  void reset();
  bool active() const { return ctx_ != nullptr; }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The message digest of a hash mechanism (CKM_SHA_1, CKM_SHA256, ...), or null.
const EVP_MD* digestOf(CK_MECHANISM_TYPE hash);
// hLen of a hash mechanism, 0 for others.
size_t hashLength(CK_MECHANISM_TYPE hash);

struct CipherState {
  CK_OBJECT_HANDLE key = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  std::vector<uint8_t> iv;  // the current chaining value (the mechanism's parameter)
  size_t blockSize = 0;
  std::vector<uint8_t> buffer;  // held input of an incomplete (or held-back) block
  void clear();
  CK_MECHANISM current() {
    return {mechanism, iv.empty() ? nullptr : iv.data(), static_cast<CK_ULONG>(iv.size())};
  }
};

struct CryptoState {
  // Signature (and the HMAC forms of verification, which borrow it).
  CK_OBJECT_HANDLE signKey = 0;
  CK_MECHANISM_TYPE signMechanism = 0;
  std::vector<uint8_t> macParameter;
  std::vector<uint8_t> signContext;  // the HMAC digest context: it carries the key's pads
  uint32_t hmacOperationId = 0;
  std::vector<uint8_t> curveParams;  // of an ECDSA key
  // Verification.
  CK_OBJECT_HANDLE verifyKey = 0;
  CK_MECHANISM_TYPE verifyMechanism = 0;
  // PSS and OAEP of the operation in progress.
  uint32_t keyModulusBytes = 0;
  uint32_t keyModulusBits = 0;
  CK_ULONG pssSaltLength = 0, mgf = 0, hashAlg = 0, oaepSource = 0;
  std::vector<uint8_t> oaepSourceData;
  // The digest of a hash-then-sign or hash-then-verify operation.
  HostDigest digest;
  CipherState encrypt, decrypt;

  ~CryptoState();
  void clearSign();
};

// A session as an operation sees it: a copy of its record, its crypto state, and the requester of its
// token commands.
struct OpSession {
  Session_Record record;
  CryptoState* state = nullptr;  // kept alive by record.crypto
  Requester who{};
  CK_SESSION_HANDLE handle = 0;
  int slot() const { return static_cast<int>(record.slotID); }
  // Neither public nor user: the security officer's and the vendor kinds' sessions.
  bool isOtherUserType() const { return record.isNotLoggedInAsEither(-1, CKU_USER); }
  bool notUser() const { return record.isNotLoggedInAs(CKU_USER); }
};

// The session of this process with that handle, its crypto state created on first use.
std::optional<OpSession> opSession(CK_SESSION_HANDLE handle);
// Sets one of the record's active flags.
void setActive(CK_SESSION_HANDLE handle, uint32_t Session_Record::*flag, bool on);
bool isActive(CK_SESSION_HANDLE handle, uint32_t Session_Record::*flag);

// The checks of a call that end its operation when they fail: the input, the output-length pointer
// and the login kind, with their exit numbers.
struct EndingExits {
  int input, length, login;
};
std::optional<Exit> failEnding(const OpSession& op, bool hasInput, bool hasLength, EndingExits exits,
                               void (*end)(const OpSession&));

// checkOutputBuffer: writes the needed length; Length for a length query (no output buffer), TooSmall
// when the stated capacity is below it.
enum class Output { Fits, LengthOnly, TooSmall };
Output checkOutputBuffer(CK_ULONG required, const void* output, CK_ULONG_PTR length);
// What checkOutputBuffer leaves to the call: it ends at once (done) for a length query, with
// CKR_BUFFER_TOO_SMALL at tooSmallExit for a short buffer; none when the output fits.
std::optional<Exit> outputExit(Output o, int tooSmallExit);
// checkOutputBuffer's result as the workers pass it on: CKR_BUFFER_TOO_SMALL or Ok.
inline Rv fromOutput(Output o) { return o == Output::TooSmall ? rv::BufferTooSmall : rv::Ok; }
// Whether a call's result ends its operation: a length query and CKR_BUFFER_TOO_SMALL keep it, and a
// successful update does.
bool endsOperation(bool update, const void* output, Rv result);

// A nested call's CK_RV as this call's exit.
inline Exit fromCk(CK_RV v, int exitNumber) { return check(exitNumber, Rv{v}); }
// The old firmware that signs and verifies with its own commands.
bool fw254(int slot);

}  // namespace tovelin11
