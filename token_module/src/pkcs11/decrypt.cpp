// Decryption: C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal. The mirror of encryption: the
// token decrypts, the host chunks, holds blocks (for the padded mechanisms the last whole block until
// the final call), keeps the chaining value, removes the padding and decodes OAEP.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <openssl/crypto.h>

#include <cstring>

#include "cipher_rules.h"
#include "crypto_state.h"
#include "key_checks.h"
#include "module.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

constexpr int kUnexpected = 40;
// RSA results are received in a buffer for moduli up to 32,768 bits.
constexpr uint32_t kRsaReplyBytes = 4096;

// Clears the flag in the session table only; op.record.decryptActive keeps its old value. The IV
// and held bytes are wiped, while key, mechanism and blockSize stay readable. Running it twice
// does no harm, which the nested error paths rely on.
void endDecrypt(const OpSession& op) {
  setActive(op.handle, &Session_Record::decryptActive, false);
  op.state->decrypt.clear();
  wipe(op.state->oaepSourceData);
}

Rv endOnResult(const OpSession& op, bool update, const void* output, Rv result) {
  if (endsOperation(update, output, result)) endDecrypt(op);
  return result;
}

// The worker: decrypts the held bytes and the input, keeping an incomplete block, or with the
// holdback flag everything past `expected` bytes, and the new chaining value.
Rv decryptUpdate(const OpSession& op, const uint8_t* in, size_t inLength, uint8_t* out, size_t expected,
                 bool holdback, size_t* produced) {
  // The input joins the bytes held from earlier calls. With 16-byte blocks, 5 held and 30 new
  // bytes make 35: 32 are decrypted and 3 kept. With holdback and expected 16, a total of 32 keeps
  // the last 16, as that block may carry the padding.
  CipherState& c = op.state->decrypt;
  c.buffer.insert(c.buffer.end(), in, in + inLength);
  const size_t total = c.buffer.size();
  size_t keep = isFeedbackMechanism(c.mechanism) ? 0 : total % c.blockSize;
  if (holdback) keep = total - expected;
  const size_t n = total - keep;
  *produced = 0;
  // With nothing to put out, no token command is sent and the chaining value stays; the bytes just
  // wait in the buffer.
  if (expected != 0) {
    Rv rc = tovelin::s_Decrypt(op.who, c.buffer.data(), static_cast<uint32_t>(n), out,
                               static_cast<uint32_t>(n), static_cast<uint32_t>(c.key), c.current());
    if (rc.failed()) {
      if (rc != rv::BufferTooSmall) endDecrypt(op);
      return rc;
    }
    *produced = n;
    // Must run while c.buffer still has the ciphertext just decrypted, because the chaining value
    // is taken forward from it; the lines below replace the buffer.
    advanceChainingValue(c, c.buffer.data(), out, c.buffer.data(), n);
  }
  // The kept tail is copied out first so that the whole old buffer can be wiped before it is
  // replaced.
  std::vector<uint8_t> rest(c.buffer.end() - static_cast<long>(keep), c.buffer.end());
  wipe(c.buffer);
  c.buffer = std::move(rest);
  return rv::Ok;
}

// Decrypts a complete message: RSA in one token command, other mechanisms in chunks. C_Decrypt
// calls it directly, and decryptPadded calls it with a scratch buffer to get the plaintext with
// its padding still on.
Rv decryptNotPadded(const OpSession& op, const uint8_t* in, size_t length, uint8_t* out,
                    CK_ULONG_PTR outLength) {
  CryptoState& s = *op.state;
  CipherState& c = s.decrypt;
  if (isRsaCipher(c.mechanism)) {
    // The result's length is known only after the token has decrypted, so even a length query runs
    // the command. It lands here first, and the caller's buffer is touched only once it is known
    // to be large enough.
    std::vector<uint8_t> result(kRsaReplyBytes);
    uint32_t resultLength = kRsaReplyBytes;
    // For OAEP the token does only the raw RSA operation; RSA_OAEP_Decode removes the padding on
    // the host.
    const CK_MECHANISM m =
        c.mechanism == CKM_RSA_PKCS_OAEP ? CK_MECHANISM{CKM_RSA_X_509, nullptr, 0} : c.current();
    Rv rc = tovelin::s_Decrypt_RSA(op.who, in, static_cast<uint32_t>(length), result.data(), &resultLength,
                                   static_cast<uint32_t>(c.key), m);
    if (rc.failed()) {
      wipe(result);
      return endOnResult(op, false, out, rc);
    }
    if (!out) {
      *outLength = resultLength;
      wipe(result);
      return rv::Ok;
    }
    // The capacity is compared with the token's reply, before OAEP decoding. If the reply is 256
    // bytes, a 100-byte buffer is refused with 256 as the need, even for a 20-byte message. The
    // operation stays active for a repeat.
    if (*outLength == 0 || *outLength < resultLength) {
      *outLength = resultLength;
      wipe(result);
      return rv::BufferTooSmall;
    }
    if (c.mechanism == CKM_RSA_PKCS_OAEP) {
      rc = RSA_OAEP_Decode(op, result.data(), resultLength, out, outLength);
    } else {
      std::memcpy(out, result.data(), resultLength);
      *outLength = resultLength;
    }
    wipe(result);
    return endOnResult(op, false, out, rc);
  }
  size_t needed = length;
  // Feedback mechanisms skip the block-length check and give as many bytes as they take. For the
  // others a refused length ends the operation.
  Rv rc = isFeedbackMechanism(c.mechanism) ? rv::Ok : blockAlignedLength(&needed, c.mechanism, length, false);
  if (rc.failed()) {
    endDecrypt(op);
    return rc;
  }
  // Settled before any token command, so a length query or a short buffer leaves the chaining
  // value as it was and the call can be repeated.
  const Output o = checkOutputBuffer(needed, out, outLength);
  if (o != Output::Fits) return fromOutput(o);
  for (size_t at = 0; at < length; at += kChunkBytes) {
    const size_t chunk = std::min(kChunkBytes, length - at);
    size_t produced = 0;
    rc = decryptUpdate(op, in + at, chunk, out + at, chunk, false, &produced);
    if (rc.failed()) {
      endDecrypt(op);
      return endOnResult(op, false, out, rc);
    }
  }
  endDecrypt(op);
  *outLength = needed;
  return rv::Ok;
}

// Decrypts everything into a scratch buffer, since only the last plaintext block tells how much is
// padding. A length query therefore does the full decryption too.
Rv decryptPadded(const OpSession& op, const uint8_t* in, size_t length, uint8_t* out,
                 CK_ULONG_PTR outLength) {
  CipherState& c = op.state->decrypt;
  // The inner call ends the operation and wipes the IV when it succeeds, so what startCipher needs
  // for a repeat is copied beforehand.
  const CK_OBJECT_HANDLE key = c.key;
  const CK_MECHANISM_TYPE mechanism = c.mechanism;
  const std::vector<uint8_t> iv = c.iv;
  const size_t bs = c.blockSize;
  // Two spare blocks beyond the input, and never a null pointer, so the inner call does not take
  // this for a length query.
  std::vector<uint8_t> plain(length + 2 * bs);
  CK_ULONG plainLength = plain.size();
  Rv rc = decryptNotPadded(op, in, length, plain.data(), &plainLength);
  if (rc.failed()) {
    wipe(plain);
    return endOnResult(op, false, out, rc);
  }
  // A result shorter than one block and a padding that does not check out both give 0 and the same
  // error. With 32 bytes decrypted and a padding of 5, the caller gets 27.
  const size_t n = plainLength >= bs ? checkedPaddingLength(plain.data() + plainLength - bs, bs) : 0;
  if (n == 0) {
    wipe(plain);
    return Rv{CKR_ENCRYPTED_DATA_INVALID};
  }
  const Output o = checkOutputBuffer(plainLength - n, out, outLength);
  if (o != Output::Fits) {
    // The caller repeats the call: the whole input is decrypted again from the first IV.
    startCipher(op, op.state->decrypt, &Session_Record::decryptActive, key, mechanism, iv);
    wipe(plain);
    return fromOutput(o);
  }
  // When the padding is all there is, as with 16 bytes of padding in a single 16-byte block,
  // nothing is copied and the length stays 0.
  if (plainLength > n) std::memcpy(out, plain.data(), plainLength - n);
  wipe(plain);
  return rv::Ok;
}

}  // namespace

extern "C" {

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_DecryptInit", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->record.activeOperation()) return fail(4, Rv{CKR_OPERATION_ACTIVE});
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!isCipherMechanism(m)) return fail(5, rv::MechanismInvalid);
    if ((isFeedbackMechanism(m) || m == CKM_RSA_PKCS_OAEP) && !tovelin::isFirmwareAtLeast_3_93(op->slot()))
      return fail(6, rv::MechanismInvalid);
    if (needsParameter(m) && pMechanism->ulParameterLen == 0) return fail(6, Rv{CKR_MECHANISM_PARAM_INVALID});
    if (hKey == 0) return fail(7, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // Fetched again because the session may have closed or changed while this call waited for the
    // lock; the login and key checks below use this copy.
    op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(8, rv::UserTypeInvalid);
    if (op->notUser()) return fail(9, rv::UserNotLoggedIn);
    uint32_t modulusLength = 0;
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_DECRYPT, &modulusLength);
    // Taken out before the general failure test, which would hand these small numbers to the
    // caller as they are.
    if (rc == 1 || rc == 2) return fail(11, Rv{CKR_KEY_NOT_NEEDED});
    if (rc.failed()) return fail(10, rc);
    std::vector<uint8_t> iv;
    if (auto e = cipherParameters(*op, *pMechanism, op->state->decrypt, modulusLength, iv, {12, 6}))
      return *e;
    // Comes last, so an init refused by any check above leaves the session without a started
    // decryption.
    startCipher(*op, op->state->decrypt, &Session_Record::decryptActive, hKey, m, std::move(iv));
    return done();
  });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return exportCall({"C_Decrypt", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // Turns away an unknown handle without waiting for the lock; opSession repeats the lookup
    // under it, as the session may close in between.
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    if (auto e = failEnding(*op, pEncryptedData && ulEncryptedDataLen != 0, pulDataLen != nullptr, {3, 4, 6},
                            endDecrypt))
      return *e;
    if (!op->record.decryptActive) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
    const bool padded = isPaddedMechanism(op->state->decrypt.mechanism);
    Rv rc = padded ? decryptPadded(*op, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen)
                   : decryptNotPadded(*op, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    // The workers may have ended the operation already, which is harmless. This call also covers
    // the padded path's own results: success with output ends the operation, while a length query
    // or CKR_BUFFER_TOO_SMALL leaves it active.
    rc = endOnResult(*op, false, pData, rc);
    return rc.ok() ? done() : fail(padded ? 8 : 9, rc);
  });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return exportCall({"C_DecryptUpdate", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    if (auto e = failEnding(*op, pEncryptedPart && ulEncryptedPartLen != 0, pulPartLen != nullptr, {3, 4, 6},
                            endDecrypt))
      return *e;
    if (!op->record.decryptActive) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CipherState& c = op->state->decrypt;
    // RSA input is not gathered over several parts: such a call ends the operation, and only
    // C_Decrypt serves these mechanisms.
    if (isRsaCipher(c.mechanism)) {
      endDecrypt(*op);
      return fail(8, rv::GeneralError);
    }
    const bool padded = isPaddedMechanism(c.mechanism);
    const size_t bs = c.blockSize;
    // The bytes a run of `count` held and new bytes gives: whole blocks, less a held-back last block.
    auto outputOf = [&](size_t count) {
      size_t n = isFeedbackMechanism(c.mechanism) ? count : count - count % bs;
      // With 16-byte blocks and padding, 32 bytes give 16, since the last block may be the final
      // one. 35 bytes give 32, because the 3 extra bytes show that more must follow. 16 bytes give
      // 0.
      if (padded && count % bs == 0 && n >= bs) n -= bs;
      return n;
    };
    const size_t needed = outputOf(c.buffer.size() + ulEncryptedPartLen);
    if (auto e = outputExit(checkOutputBuffer(needed, pPart, pulPartLen), 10)) return *e;
    // Whole chunks, and a last chunk that is never empty.
    size_t wholeChunks = ulEncryptedPartLen / kChunkBytes;
    // Cannot wrap below zero: failEnding has refused an empty part, so a length that divides
    // evenly holds at least one chunk. A part of two full chunks becomes one loop pass and one
    // last chunk.
    if (ulEncryptedPartLen % kChunkBytes == 0) --wholeChunks;
    size_t produced = 0, at = 0;
    Rv rc;
    for (size_t i = 0; i < wholeChunks; ++i, at += kChunkBytes) {
      size_t n = 0;
      // In the padded case asking for exactly one chunk of output leaves as many bytes held as
      // before. No block needs special care here, because a non-empty last chunk still follows.
      rc = decryptUpdate(*op, pEncryptedPart + at, kChunkBytes, pPart + produced, kChunkBytes, padded, &n);
      if (rc.failed()) return fail(11, endOnResult(*op, true, pPart, rc));
      if (padded && n != kChunkBytes) return fail(12, tovelin::kReplyOutputShort);
      produced += n;
    }
    const size_t last = ulEncryptedPartLen - at;
    const size_t expected = needed - produced;
    // The remaining output is worked out again from the bytes now held and must match the size
    // promised to the caller. A feedback mechanism also needs its last chunk to be a multiple of
    // blockSize. A mismatch ends the operation before the last chunk is sent.
    if (isFeedbackMechanism(c.mechanism) ? (last % bs != 0 || expected != c.buffer.size() + last)
                                         : expected != outputOf(c.buffer.size() + last)) {
      endDecrypt(*op);
      return fail(13, rv::ReplyNotExpected);
    }
    size_t n = 0;
    // For a padded mechanism with 16 bytes held and 20 new ones, expected is 32, so 4 bytes stay
    // for the next call.
    rc = decryptUpdate(*op, pEncryptedPart + at, last, pPart + produced, expected, padded, &n);
    if (rc.failed()) return fail(14, endOnResult(*op, true, pPart, rc));
    if (padded && n != expected) return fail(15, tovelin::kReplyOutputShort);
    produced += n;
    *pulPartLen = produced;
    return done();
  });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return exportCall({"C_DecryptFinal", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // Unlike in C_Decrypt and C_DecryptUpdate, a missing length pointer leaves the operation
    // active, so the caller can try again.
    if (!pulLastPartLen) return fail(4, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(5, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(5, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
    if (!op->record.decryptActive) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CipherState& c = op->state->decrypt;
    if (isRsaCipher(c.mechanism)) {
      endDecrypt(*op);
      return fail(8, rv::GeneralError);
    }
    if (auto e = finishUnpadded(*op, c, pLastPart, pulLastPartLen, endDecrypt)) return *e;
    const size_t bs = c.blockSize;
    // The updates hold back exactly one block when the ciphertext was whole blocks. After 35 bytes
    // in 16-byte blocks only 3 are held, and with no update at all none are; both end here.
    if (c.buffer.size() != bs) {
      endDecrypt(*op);
      return fail(9, Rv{CKR_DATA_LEN_RANGE});
    }
    // decryptUpdate empties the buffer and moves the chaining value on, so both are saved for a
    // caller that has to repeat this call.
    const std::vector<uint8_t> held = c.buffer, iv = c.iv;
    std::vector<uint8_t> block(bs);
    size_t n = 0;
    // No new input and no holdback: the held block alone is decrypted, into a local buffer because
    // its padding has to be checked before the caller sees anything.
    Rv rc = decryptUpdate(*op, nullptr, 0, block.data(), bs, false, &n);
    if (rc.failed() || n != bs) {
      endDecrypt(*op);
      return fail(9, rc.failed() ? rc : Rv{CKR_DATA_LEN_RANGE});
    }
    const size_t padding = checkedPaddingLength(block.data(), bs);
    if (padding == 0) {
      wipe(block);
      endDecrypt(*op);
      return fail(9, Rv{CKR_ENCRYPTED_DATA_INVALID});
    }
    const Output o = checkOutputBuffer(bs - padding, pLastPart, pulLastPartLen);
    if (o != Output::Fits) {
      // Kept for the next call: the held block and the chaining value it needs.
      c.buffer = held;
      c.iv = iv;
      wipe(block);
      return o == Output::TooSmall ? fail(9, rv::BufferTooSmall) : done();
    }
    // A block that is all padding copies nothing and reports length 0, for which a capacity of 0
    // is enough.
    std::memcpy(pLastPart, block.data(), bs - padding);
    wipe(block);
    endDecrypt(*op);
    return done();
  });
}

}  // extern "C"
