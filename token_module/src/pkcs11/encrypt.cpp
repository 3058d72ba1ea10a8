// Encryption: C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal. The token does the cipher;
// the host pads the padded CBC mechanisms, encodes OAEP, cuts long input into chunks, holds
// incomplete blocks between calls and carries the chaining value from one token command to the next.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>

#include "cipher_rules.h"
#include "crypto_state.h"
#include "encrypt.h"
#include "key_checks.h"
#include "module.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// The exit number logged when an exception leaves one of the four exported bodies below. It lies
// above the numbers those bodies give to fail themselves, so the log tells the two cases apart.
constexpr int kUnexpected = 40;

// Lowers the active flag and removes the key reference, held bytes and OAEP source data. Some
// failure paths come through here twice, once in the worker and once in endOnResult, so each step
// must also work on an operation that has already ended.
void endEncrypt(const OpSession& op) {
  setActive(op.handle, &Session_Record::encryptActive, false);
  op.state->encrypt.clear();
  wipe(op.state->oaepSourceData);
}

// Applies the shared rule in endsOperation for which results finish an operation, then hands the
// result back so that callers can return it in one expression. The output pointer takes part in
// the decision, so pass the caller's own pointer, null included.
Rv endOnResult(const OpSession& op, bool update, const void* output, Rv result) {
  if (endsOperation(update, output, result)) endEncrypt(op);
  return result;
}

// The worker: encrypts the held bytes and the input, as many whole blocks as `expected` says
// (everything for the feedback mechanisms), keeping the rest and the new chaining value.
Rv encryptUpdate(const OpSession& op, const uint8_t* in, size_t inLength, uint8_t* out, size_t expected,
                 bool log) {
  CipherState& c = op.state->encrypt;
  // New input goes behind the bytes held from earlier calls, so the token sees one continuous
  // stream.
  c.buffer.insert(c.buffer.end(), in, in + inLength);
  const size_t total = c.buffer.size();
  // With 16-byte blocks, 5 held bytes and 30 new ones make 35: keep is 3 and n is 32. Callers must
  // pass that same 32 as expected. If they passed 0 while n was not 0, the whole blocks would be
  // discarded below without being encrypted.
  const size_t keep = isFeedbackMechanism(c.mechanism) ? 0 : total % c.blockSize;
  const size_t n = total - keep;
  // Zero means that no whole block has come together yet. The token is not called and the input
  // just stays in the buffer.
  if (expected != 0) {
    const CK_MECHANISM m = c.current();
    Rv rc = tovelin::s_Encrypt(op.who, c.buffer.data(), static_cast<uint32_t>(n), out,
                               static_cast<uint32_t>(expected), static_cast<uint32_t>(c.key), m, log);
    if (rc.failed()) {
      if (rc != rv::BufferTooSmall) endEncrypt(op);
      return rc;
    }
    // This reads the plaintext in the buffer as well as the output, so it has to run before the
    // buffer is wiped. The next token command starts from the chaining value it leaves in c.
    advanceChainingValue(c, c.buffer.data(), out, out, n);
  }
  // The tail is copied out first because wiping the buffer destroys it. In the example of 35 bytes
  // these are the last 3, and they become the start of the next block.
  std::vector<uint8_t> rest(c.buffer.end() - static_cast<long>(keep), c.buffer.end());
  wipe(c.buffer);
  c.buffer = std::move(rest);
  return rv::Ok;
}

// Works out the output size for the mechanism, checks the caller's buffer, then takes one of three
// routes: a single RSA command, OAEP encoding followed by raw RSA, or chunks through
// encryptUpdate. encryptPadded also ends here, with data it has already padded.
Rv encryptNotPadded(const OpSession& op, const uint8_t* data, size_t length, uint8_t* out,
                    CK_ULONG_PTR outLength, bool log) {
  CryptoState& s = *op.state;
  CipherState& c = s.encrypt;
  size_t needed = 0;
  Rv rc;
  if (cipherBlockSize(c.mechanism) && !isFeedbackMechanism(c.mechanism)) {
    rc = blockAlignedLength(&needed, c.mechanism, length, false);
  } else if (isFeedbackMechanism(c.mechanism)) {
    // Feedback mechanisms give one output byte for each input byte, so 17 bytes in are 17 bytes
    // out and no alignment is asked for.
    needed = length;
  } else if (c.mechanism == CKM_RSA_PKCS_OAEP) {
    // RSA output is as long as the modulus whatever the input length: a 2048-bit key gives 256
    // bytes.
    needed = s.keyModulusBytes;
  } else {
    // For the other RSA mechanisms the modulus length is looked up from the key at this point.
    // C_EncryptInitWithoutLog starts CKM_RSA_PKCS without determining it, so a stored value could
    // not be relied on.
    CK_ULONG modulus = 0;
    rc = Get_Modulus_Length(op, c.key, &modulus);
    needed = modulus;
  }
  if (rc.failed()) {
    endEncrypt(op);
    return rc;
  }
  // A length query or a short buffer returns here before any data reaches the token. Whether the
  // operation survives is left to endOnResult in the caller.
  const Output o = checkOutputBuffer(needed, out, outLength);
  if (o != Output::Fits) return fromOutput(o);
  if (c.mechanism == CKM_RSA_PKCS || c.mechanism == CKM_RSA_X_509) {
    rc = tovelin::s_Encrypt(op.who, data, static_cast<uint32_t>(length), out, static_cast<uint32_t>(needed),
                            static_cast<uint32_t>(c.key), c.current(), log);
    return endOnResult(op, false, out, rc);
  }
  if (c.mechanism == CKM_RSA_PKCS_OAEP) {
    uint8_t block[kMaxModulusBytes] = {};
    rc = RSA_OAEP_Encode(op, data, length, block);
    if (rc.ok()) {
      if (log) TLOG_DEBUG("key len for ENCCCC=  %d", static_cast<int>(s.keyModulusBytes));
      // The block already carries the OAEP padding and is as long as the modulus, so the token
      // must apply plain RSA. Sending the OAEP mechanism itself would ask for the encoding a
      // second time.
      const CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
      rc = tovelin::s_Encrypt(op.who, block, s.keyModulusBytes, out, static_cast<uint32_t>(needed),
                              static_cast<uint32_t>(c.key), raw, log);
    }
    // The encoded block still contains the message, so it is cleared whether the token command
    // succeeded or failed.
    OPENSSL_cleanse(block, sizeof block);
    return endOnResult(op, false, out, rc);
  }
  // Input and output advance together because each chunk gives as many bytes as it takes. Two and
  // a half chunks of data make three token commands. The chunk size must be a multiple of the
  // block size, otherwise the worker would hold bytes back that expected already counts.
  for (size_t at = 0; at < length; at += kChunkBytes) {
    const size_t chunk = std::min(kChunkBytes, length - at);
    rc = encryptUpdate(op, data + at, chunk, out + at, chunk, log);
    if (rc.failed()) {
      endEncrypt(op);
      return endOnResult(op, false, out, rc);
    }
  }
  endEncrypt(op);
  *outLength = needed;
  return rv::Ok;
}

// Pads a copy of the data to whole blocks and passes it on. With 16-byte blocks 20 bytes become
// 32, and 32 become 48, since PKCS padding adds a full block to aligned input.
Rv encryptPadded(const OpSession& op, const uint8_t* data, size_t length, uint8_t* out,
                 CK_ULONG_PTR outLength, bool log) {
  size_t total = 0;
  Rv rc = paddedLength(&total, op.state->encrypt.mechanism, length);
  if (rc.failed()) return rc;
  // The buffer is checked against the padded size before the copy is made, so a length query costs
  // no allocation. encryptNotPadded repeats the check with the same total.
  const Output o = checkOutputBuffer(total, out, outLength);
  if (o != Output::Fits) return fromOutput(o);
  std::vector<uint8_t> padded(total);
  padLastBlock(data, length, padded.data(), total);
  rc = encryptNotPadded(op, padded.data(), total, out, outLength, log);
  // The copy holds the caller's plaintext and is wiped for failing results too.
  wipe(padded);
  return rc;
}

}  // namespace

namespace tovelin11 {

void endEncryption(CK_SESSION_HANDLE hSession) {
  // An unknown handle has nothing to end and is ignored.
  if (auto op = opSession(hSession)) endEncrypt(*op);
}

}  // namespace tovelin11

// The internal paths exported under their C++ names (p11.h).

CK_RV C_EncryptInitWithoutLog(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  // This path does not run in exportCall, so it writes no entry or exit line and has to turn
  // exceptions into return codes itself. They must not reach the caller.
  try {
    if (!isInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    auto op = opSession(hSession);
    if (!op) return CKR_SESSION_HANDLE_INVALID;
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // Raw RSA, OAEP and the feedback mechanisms are turned away because they depend on the
    // firmware tests, and OAEP on the parameter set-up, that only C_EncryptInit performs.
    // Check_Key_Type is not run here either, so the caller answers for the choice of key.
    if (m == CKM_RSA_X_509 || m == CKM_RSA_PKCS_OAEP || isFeedbackMechanism(m) || !isCipherMechanism(m))
      return CKR_MECHANISM_INVALID;
    if (needsParameter(m) && (!pMechanism->pParameter || pMechanism->ulParameterLen == 0))
      return CKR_MECHANISM_PARAM_INVALID;
    if (hKey == 0) return CKR_ARGUMENTS_BAD;
    if (op->record.activeOperation()) return CKR_OPERATION_ACTIVE;
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    if (op->isOtherUserType()) return CKR_USER_TYPE_INVALID;
    std::vector<uint8_t> iv;
    if (needsParameter(m)) {
      const auto* p = static_cast<const uint8_t*>(pMechanism->pParameter);
      // The bytes are copied because the caller's parameter need only stay valid during this call,
      // while the operation uses the IV later.
      iv.assign(p, p + pMechanism->ulParameterLen);
    }
    startCipher(*op, op->state->encrypt, &Session_Record::encryptActive, hKey, m, std::move(iv));
    return CKR_OK;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Same work as C_Encrypt with logging switched off. Null or empty arguments return before the
// operation is touched, so it stays active, whereas C_Encrypt hands such a case to failEnding.
CK_RV C_EncryptWithoutLog(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  try {
    if (!isInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pData || ulDataLen == 0 || !pulEncryptedDataLen) return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return CKR_SESSION_HANDLE_INVALID;
    if (op->isOtherUserType()) return CKR_USER_TYPE_INVALID;
    if (!op->record.encryptActive) return CKR_OPERATION_NOT_INITIALIZED;
    Rv rc = isPaddedMechanism(op->state->encrypt.mechanism)
                ? encryptPadded(*op, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, false)
                : encryptNotPadded(*op, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, false);
    return endOnResult(*op, false, pEncryptedData, rc).value();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV EncryptUpdate(tovelin11::Session_Record* session, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                    CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen, bool log) {
  try {
    // Only the handle is taken from the record; the operation is looked up again from it. The
    // caller must already have started an encryption, as encryptActive is not tested here.
    if (!session || !pulEncryptedPartLen) return CKR_ARGUMENTS_BAD;
    auto op = opSession(static_cast<CK_SESSION_HANDLE>(session->handle));
    if (!op) return CKR_SESSION_HANDLE_INVALID;
    // The expected output count comes in through the length and is exact.
    return encryptUpdate(*op, pPart, pPart ? ulPartLen : 0, pEncryptedPart, *pulEncryptedPartLen, log)
        .value();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_EncryptInit", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->record.activeOperation()) return fail(4, Rv{CKR_OPERATION_ACTIVE});
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // The first lookup serves to refuse early without waiting. The session may have been closed
    // while this thread waited for the lock, so it is looked up again and only this result is used
    // from here on.
    op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(5, rv::UserTypeInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const int slot = op->slot();
    if (!isCipherMechanism(m)) return fail(6, rv::MechanismInvalid);
    if (m == CKM_RSA_X_509 && !tovelin::isFirmwareAbove_3_80(slot)) return fail(7, rv::MechanismInvalid);
    if ((isFeedbackMechanism(m) || m == CKM_RSA_PKCS_OAEP) && !tovelin::isFirmwareAtLeast_3_93(slot))
      return fail(8, rv::MechanismInvalid);
    if (needsParameter(m) && pMechanism->ulParameterLen == 0) return fail(9, Rv{CKR_MECHANISM_PARAM_INVALID});
    if (hKey == 0) return fail(10, rv::ArgumentsBad);
    uint32_t modulusLength = 0;
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_ENCRYPT, &modulusLength);
    // Results 1 and 2 of the key check are translated before the general failure test, so they
    // leave as CKR_KEY_NOT_NEEDED under exit 12 and not as bare numbers.
    if (rc == 1 || rc == 2) return fail(12, Rv{CKR_KEY_NOT_NEEDED});
    if (rc.failed()) return fail(11, rc);
    std::vector<uint8_t> iv;
    if (auto e = cipherParameters(*op, *pMechanism, op->state->encrypt, modulusLength, iv, {13, 9}))
      return *e;
    // The active flag is handed over only after every check has passed, so a refused call does not
    // start an operation.
    startCipher(*op, op->state->encrypt, &Session_Record::encryptActive, hKey, m, std::move(iv));
    return done();
  });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return exportCall({"C_Encrypt", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    // failEnding receives endEncrypt so that a call with bad arguments can also end the running
    // operation. The three numbers are the exits it reports.
    if (auto e =
            failEnding(*op, pData && ulDataLen != 0, pulEncryptedDataLen != nullptr, {3, 4, 6}, endEncrypt))
      return *e;
    if (!op->record.encryptActive) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
    const bool padded = isPaddedMechanism(op->state->encrypt.mechanism);
    Rv rc = padded ? encryptPadded(*op, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true)
                   : encryptNotPadded(*op, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true);
    // Both routes meet here, so the rule for ending the operation is applied to the final result
    // whichever one ran.
    rc = endOnResult(*op, false, pEncryptedData, rc);
    return rc.ok() ? done() : fail(padded ? 8 : 9, rc);
  });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return exportCall({"C_EncryptUpdate", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    if (auto e =
            failEnding(*op, pPart && ulPartLen != 0, pulEncryptedPartLen != nullptr, {3, 4, 5}, endEncrypt))
      return *e;
    if (!op->record.encryptActive) return fail(6, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CipherState& c = op->state->encrypt;
    // RSA works on one complete message and cannot be fed in parts, so trying it ends the
    // operation.
    if (isRsaCipher(c.mechanism)) {
      endEncrypt(*op);
      return fail(7, rv::GeneralError);
    }
    const size_t held = c.buffer.size();
    size_t needed = held + ulPartLen;
    // With 16-byte blocks, 10 held bytes and 50 new ones make 60, of which 48 are output now and
    // 12 wait for the next call.
    if (!isFeedbackMechanism(c.mechanism)) needed -= needed % c.blockSize;
    // Returning here has consumed no input, so the caller can repeat the same part with a larger
    // buffer.
    if (auto e = outputExit(checkOutputBuffer(needed, pEncryptedPart, pulEncryptedPartLen), 9)) return *e;
    size_t produced = 0, at = 0;
    Rv rc;
    // Held bytes go out in front of each chunk and the same number stay behind from its end, so a
    // full chunk gives exactly kChunkBytes of output. The subtraction cannot wrap, because at
    // grows only by bytes known to be there.
    for (; ulPartLen - at >= kChunkBytes; at += kChunkBytes, produced += kChunkBytes) {
      rc = encryptUpdate(*op, pPart + at, kChunkBytes, pEncryptedPart + produced, kChunkBytes, true);
      if (rc.failed()) return fail(10, endOnResult(*op, true, pEncryptedPart, rc));
    }
    const size_t last = ulPartLen - at;
    if (last) {
      // What is still owed after the full chunks. It may be 0, in which case the worker only
      // stores the remaining input.
      const size_t expected = needed - produced;
      const size_t heldNow = c.buffer.size();
      // Compares the planned size with what the buffer will really yield, since encryptUpdate
      // relies on the two being equal.
      if (expected != heldNow + last - (heldNow + last) % c.blockSize) return fail(11, rv::ReplyNotExpected);
      rc = encryptUpdate(*op, pPart + at, last, pEncryptedPart + produced, expected, true);
      if (rc.failed()) return fail(12, endOnResult(*op, true, pEncryptedPart, rc));
      produced += expected;
    }
    *pulEncryptedPartLen = produced;
    return done();
  });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  return exportCall({"C_EncryptFinal", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pulLastEncryptedPartLen) return fail(4, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(5, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(5, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
    if (!op->record.encryptActive) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CipherState& c = op->state->encrypt;
    if (c.mechanism == CKM_RSA_PKCS) {
      endEncrypt(*op);
      return fail(8, rv::GeneralError);
    }
    // Mechanisms without padding are finished inside this call; only the padded ones go on to the
    // code below.
    if (auto e = finishUnpadded(*op, c, pLastEncryptedPart, pulLastEncryptedPartLen, endEncrypt)) return *e;
    const size_t held = c.buffer.size();
    size_t total = 0;
    Rv rc = paddedLength(&total, c.mechanism, held);
    if (rc.failed()) return fail(9, rc);
    // This comes before any padding is added to the held bytes, so a length query followed by the
    // real call pads only once.
    if (auto e = outputExit(checkOutputBuffer(total, pLastEncryptedPart, pulLastEncryptedPartLen), 9))
      return *e;
    // Each padding byte holds the padding length. With 16-byte blocks, 5 held bytes get 11 bytes
    // of 0x0B, and an empty buffer gets a full block of 0x10.
    std::vector<uint8_t> padding(total - held, static_cast<uint8_t>(total - held));
    rc = encryptUpdate(*op, padding.data(), padding.size(), pLastEncryptedPart, total, true);
    if (rc.failed()) return fail(9, endOnResult(*op, false, pLastEncryptedPart, rc));
    // Has to be read before endEncrypt, which clears the state that c refers to. Since total
    // counts whole blocks, bytes left over mean that the lengths did not add up.
    const bool leftover = !c.buffer.empty();
    endEncrypt(*op);
    if (leftover) return fail(9, Rv{CKR_DATA_LEN_RANGE});
    *pulLastEncryptedPartLen = total;
    return done();
  });
}

}  // extern "C"
