// Signing: C_SignInit, C_Sign, C_SignUpdate, C_SignFinal and the paths behind them. The token signs
// raw RSA and ECDSA blocks; the host hashes for the hash-and-sign mechanisms, builds the PSS encoding,
// and feeds HMAC contexts that the token starts and finishes.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <cstring>

#include "crypto_state.h"
#include "ec_curves.h"
#include "hmac_context.h"
#include "key_checks.h"
#include "module.h"
#include "sign.h"
#include "token_commands.h"

using namespace tovelin11;

namespace tovelin11 {

// Picks the mechanisms that go through the digest in CryptoState. Plain CKM_RSA_PKCS_PSS is absent
// because its caller supplies a finished digest. A mechanism added here also needs a length rule
// and a token call in C_SignFinal_SHA_RSA, where whatever is neither PSS nor CKM_SHA1_RSA_PKCS is
// signed as ECDSA.
bool isHashSignMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA1_RSA_PKCS || m == CKM_ECDSA_SHA1 || m == CKM_SHA1_RSA_PKCS_PSS ||
         m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

// Overlaps isHashSignMechanism: four of the five also hash the message, and CKM_RSA_PKCS_PSS alone
// does not.
bool isPssMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA256_RSA_PKCS_PSS ||
         m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

// Derives the signature length from the key's curve: r and s each take the order's size rounded up
// to whole bytes. A 256-bit order gives 2 * 32 = 64, a 521-bit order 2 * ((521 + 7) / 8) = 132. On
// success params holds the curve encoding at its exact length, which the callers pass on to
// s_Sign_ECDSA.
Rv Get_EC_Signature_Length(const OpSession& op, CK_OBJECT_HANDLE key, CK_ULONG* length,
                           std::vector<uint8_t>& params) {
  params.assign(30, 0);
  CK_ATTRIBUTE t{CKA_EC_PARAMS, params.data(), params.size()};
  Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), &t, 1);
  // BufferTooSmall here concerns the 30-byte params buffer. Returned as it is, it would look to
  // the application like a signature buffer that is too short, so the length test below decides
  // instead.
  if (rc.failed() && rc != rv::BufferTooSmall) return rc;
  if (t.ulValueLen == CK_UNAVAILABLE_INFORMATION || t.ulValueLen > params.size()) return rv::ArgumentsBad;
  params.resize(t.ulValueLen);
  int bits = 0;
  if (tovelin::findCurveOrderBits(params.data(), params.size(), &bits) != 0) return rv::ArgumentsBad;
  *length = 2 * ((static_cast<CK_ULONG>(bits) + 7) / 8);
  return rv::Ok;
}

// Prepares the state for PSS. keyModulusBytes is stored before checkPssParams gets the same state,
// and a modulusLength of 0 leaves it as it was. Later calls use keyModulusBytes both as the length
// of the encoded block and as the length of the signature.
Rv startPss(const OpSession& op, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, uint32_t modulusLength) {
  std::vector<uint8_t> modulus;
  Rv rc = readModulus(op, key, modulus);
  if (rc.failed()) return rc;
  if (modulusLength) op.state->keyModulusBytes = modulusLength;
  return checkPssParams(*m, *op.state, m->mechanism);
}

// The two member pointers choose which operation's flag and mechanism are tested, so the checks
// are not tied to signing. Signing passes signActive and signMechanism.
Exit hashUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                uint32_t Session_Record::*active, CK_MECHANISM_TYPE CryptoState::*mechanism) {
  if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
  if (!pPart || ulPartLen == 0) return fail(2, rv::ArgumentsBad);
  // An early refusal without waiting for the lock. It proves nothing later on, since another
  // thread can close the session in between, so opSession looks it up again under the lock.
  if (!sessionTable().find(hSession)) return fail(3, rv::SessionHandleInvalid);
  std::lock_guard<std::recursive_mutex> g(moduleLock());
  auto op = opSession(hSession);
  if (!op) return fail(3, rv::SessionHandleInvalid);
  if (op->isOtherUserType()) return fail(4, rv::UserTypeInvalid);
  if (!(op->record.*active)) return fail(5, Rv{CKR_OPERATION_NOT_INITIALIZED});
  if (!isHashSignMechanism(op->state->*mechanism)) return fail(6, rv::MechanismInvalid);
  if (!op->state->digest.update(pPart, ulPartLen)) return fail(7, rv::GeneralError);
  return done();
}

// A returned Exit is the caller's final answer, whether success or failure. An empty result means
// that the mechanism is not a hash-and-sign one and the caller must go on by itself. The caller
// holds moduleLock while hashed runs and locks it again, which works because the mutex is
// recursive.
std::optional<Exit> partCallChecks(const std::optional<OpSession>& op, uint32_t Session_Record::*active,
                                   CK_MECHANISM_TYPE CryptoState::*mechanism,
                                   const std::function<CK_RV()>& hashed) {
  if (!op) return fail(3, rv::SessionHandleInvalid);
  if (fw254(op->slot())) return fail(4, rv::FunctionNotSupported);
  // Comes before the user type and active tests because the hashed functions make both themselves
  // and report them under their own exit numbers.
  if (isHashSignMechanism(op->state->*mechanism)) return fromCk(hashed(), 5);
  if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
  if (!(op->record.*active)) return fail(7, Rv{CKR_OPERATION_NOT_INITIALIZED});
  return std::nullopt;
}

}  // namespace tovelin11

namespace {

// Given to each exportCall in this file. No fail() exit here uses 40, so keep the number free when
// adding exits.
constexpr int kUnexpected = 40;

// The signature's end: the active flag and what it holds.
void endSign(const OpSession& op) {
  // Flag and state go together: a flag left set would make the next C_SignInit fail with
  // CKR_OPERATION_ACTIVE. Afterwards the key and mechanism in the state can no longer be relied
  // on, so read them first.
  setActive(op.handle, &Session_Record::signActive, false);
  op.state->clearSign();
}

// endsOperation weighs the kind of call, the output pointer and the result to decide whether the
// operation is over. The callers here pass update as false, even C_Sign after a failed
// C_SignUpdate, since to the application that was one single-part call.
Exit endOnResult(const OpSession& op, bool update, const void* output, Rv result, int failExit) {
  if (endsOperation(update, output, result)) endSign(op);
  return result.ok() ? done() : fail(failExit, result);
}

// CKR_KEY_NOT_NEEDED for a key check that does not cover the mechanism.
Rv keyCheckResult(Rv rc) { return (rc == 1 || rc == 2) ? Rv{CKR_KEY_NOT_NEEDED} : rc; }

// Starts the mechanisms whose input is not hashed on the host, and C_SignInit uses it on newer
// firmware too. It only checks the key and records what C_Sign will need.
CK_RV C_SignInit_FIRMWARE_2_54_AND_BEFORE(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_SignInit_FIRMWARE_2_54_AND_BEFORE", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(4, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(5, rv::SessionHandleInvalid);
    const int slot = op->slot();
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // C_SignInit forwards CKM_RSA_X_509 without looking at the firmware, so this is where slots at
    // 3.80 or below refuse it.
    const bool allowed = m == CKM_RSA_PKCS || (m == CKM_RSA_X_509 && tovelin::isFirmwareAbove_3_80(slot)) ||
                         (m == CKM_RSA_PKCS_PSS && tovelin::isFirmwareAtLeast_3_93(slot)) ||
                         (m == CKM_ECDSA && tovelin::isFirmwareMajorAbove_4(slot));
    if (!allowed) return fail(3, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // The first lookup served only to find the slot. The session may have been closed while this
    // thread waited for the lock, so it is fetched again before its record is used.
    op = opSession(hSession);
    if (!op) return fail(5, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
    if (op->notUser()) return fail(7, rv::UserNotLoggedIn);
    if (op->record.activeOperation()) return fail(8, Rv{CKR_OPERATION_ACTIVE});
    uint32_t modulusLength = 0;
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_SIGN, &modulusLength);
    // 1 and 2 are verdicts of the key check, not codes for the application, so they are translated
    // before the general failure test can pass them on.
    if (rc == 1 || rc == 2) return fail(10, keyCheckResult(rc));
    if (rc.failed()) return fail(9, rc);
    // Must come before startPss, which writes its results into this same state.
    op->state->clearSign();
    if (m == CKM_RSA_PKCS_PSS) {
      if (!pMechanism->pParameter || pMechanism->ulParameterLen == 0)
        return fail(12, Rv{CKR_MECHANISM_PARAM_INVALID});
      rc = startPss(*op, pMechanism, hKey, modulusLength);
      if (rc.failed()) return fail(11, rc);
    }
    op->state->signKey = hKey;
    op->state->signMechanism = m;
    // Set last, so that a failure at any earlier step leaves no signing operation active.
    setActive(hSession, &Session_Record::signActive, true);
    return done();
  });
}

// Starts the mechanisms hashed on the host, CKM_ECDSA_SHA1 as well as the RSA ones. It leaves a
// fresh digest in the state for C_SignUpdate_SHA_RSA to feed and C_SignFinal_SHA_RSA to finish.
CK_RV C_SignInit_SHA_RSA(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_SignInit_SHA_RSA", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(3, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!isHashSignMechanism(m)) return fail(5, rv::MechanismInvalid);
    if (isPssMechanism(m) && !tovelin::isFirmwareAtLeast_3_93(op->slot()))
      return fail(6, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(7, rv::UserTypeInvalid);
    if (op->notUser()) return fail(8, rv::UserNotLoggedIn);
    if (op->record.activeOperation()) return fail(9, Rv{CKR_OPERATION_ACTIVE});
    uint32_t modulusLength = 0;
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_SIGN, &modulusLength);
    if (rc == 1 || rc == 2) return fail(11, keyCheckResult(rc));
    if (rc.failed()) return fail(10, rc);
    op->state->clearSign();
    // Right as it stands for CKM_SHA1_RSA_PKCS and CKM_ECDSA_SHA1. For PSS the hash is taken from
    // hashAlg, which is read only after startPss has succeeded.
    CK_MECHANISM_TYPE hash = CKM_SHA_1;
    if (isPssMechanism(m)) {
      if (!pMechanism->pParameter || pMechanism->ulParameterLen == 0)
        return fail(13, Rv{CKR_MECHANISM_PARAM_INVALID});
      rc = startPss(*op, pMechanism, hKey, modulusLength);
      if (rc.failed()) return fail(12, rc);
      hash = op->state->hashAlg;
    }
    op->state->signKey = hKey;
    op->state->signMechanism = m;
    if (!op->state->digest.init(hash)) return fail(14, rv::MechanismInvalid);
    setActive(hSession, &Session_Record::signActive, true);
    return done();
  });
}

CK_RV C_Sign_FIRMWARE_2_54_AND_BEFORE(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return exportCall({"C_Sign_FIRMWARE_2_54_AND_BEFORE", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(0, rv::CryptokiNotInitialized);
    if (!pData || ulDataLen == 0) return fail(1, rv::ArgumentsBad);
    if (!pulSignatureLen) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(4, rv::UserTypeInvalid);
    if (!op->record.signActive) return fail(5, Rv{CKR_OPERATION_NOT_INITIALIZED});
    // A null pSignature is a size query and goes down with length 0, whatever the caller left in
    // *pulSignatureLen.
    uint32_t length = pSignature ? static_cast<uint32_t>(*pulSignatureLen) : 0;
    Rv rc =
        tovelin::s_Sign_FIRMWARE_2_54_AND_BEFORE(op->who, pData, static_cast<uint32_t>(ulDataLen), pSignature,
                                                 &length, static_cast<uint32_t>(op->state->signKey));
    if (rc.ok() || rc == rv::BufferTooSmall) *pulSignatureLen = length;
    // For a size query BufferTooSmall is the expected answer, so it becomes success. The operation
    // stays active and the caller can return with a buffer of the reported length.
    if (rc == rv::BufferTooSmall && !pSignature) return fail(6, rv::Ok);
    if (rc.failed()) return fail(7, rc);
    endSign(*op);
    return done();
  });
}

CK_RV C_SignUpdate_SHA_RSA(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return exportCall({"C_SignUpdate_SHA_RSA", kUnexpected}, [&]() -> Exit {
    return hashUpdate(hSession, pPart, ulPartLen, &Session_Record::signActive, &CryptoState::signMechanism);
  });
}

// Works out the signature length, settles the output buffer, and only then finishes the digest and
// has the token sign it. RSA and ECDSA lengths are read from the key, while PSS uses the
// keyModulusBytes stored at init.
CK_RV C_SignFinal_SHA_RSA(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return exportCall({"C_SignFinal_SHA_RSA", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pulSignatureLen) return fail(2, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(3, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(3, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(4, rv::UserTypeInvalid);
    if (!op->record.signActive) return fail(5, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CryptoState& s = *op->state;
    const CK_MECHANISM_TYPE m = s.signMechanism;
    if (!isHashSignMechanism(m)) {
      endSign(*op);
      return fail(6, rv::MechanismInvalid);
    }
    CK_ULONG needed = 0;
    Rv rc = rv::Ok;
    std::vector<uint8_t> params;
    if (m == CKM_SHA1_RSA_PKCS)
      rc = Get_Modulus_Length(*op, s.signKey, &needed);
    else if (m == CKM_ECDSA_SHA1)
      rc = Get_EC_Signature_Length(*op, s.signKey, &needed, params);
    else
      needed = s.keyModulusBytes;
    if (rc.failed()) {
      endSign(*op);
      return fail(7, rc);
    }
    // Must stay ahead of digest.final. A size query or a short buffer returns here with the digest
    // still open, so the caller can repeat the call and get the signature.
    if (auto e = outputExit(checkOutputBuffer(needed, pSignature, pulSignatureLen), 8)) return *e;
    std::vector<uint8_t> digest;
    if (!s.digest.final(digest)) return fail(9, rv::GeneralError);
    const int slot = op->slot();
    // Firmware at 3.80 or below gets 0 in the mechanism field. The PSS branch does not use this
    // value.
    const uint32_t field = tovelin::isFirmwareAbove_3_80(slot) ? CKM_SHA1_RSA_PKCS : 0;
    if (isPssMechanism(m)) {
      uint8_t block[kRsaBlockBytes];
      if (RSA_PSS_Encode(*op, digest.data(), digest.size(), block).failed())
        return fail(10, rv::GeneralError);
      // The padding is already in the block, so the token is asked for a plain RSA operation over
      // keyModulusBytes bytes, 256 for a 2048-bit key.
      rc = tovelin::s_Sign_RSA(op->who, CKM_RSA_X_509, block, s.keyModulusBytes, pSignature,
                               static_cast<uint32_t>(needed), static_cast<uint32_t>(s.signKey));
      return endOnResult(*op, false, pSignature, rc, 11);
    }
    if (m == CKM_SHA1_RSA_PKCS)
      rc = tovelin::s_Sign_RSA(op->who, field, digest.data(), static_cast<uint32_t>(digest.size()),
                               pSignature, static_cast<uint32_t>(needed), static_cast<uint32_t>(s.signKey));
    else
      rc = tovelin::s_Sign_ECDSA(op->who, field, digest.data(), static_cast<uint32_t>(digest.size()),
                                 pSignature, static_cast<uint32_t>(needed), static_cast<uint32_t>(s.signKey),
                                 params.data(), static_cast<uint32_t>(params.size()));
    return endOnResult(*op, false, pSignature, rc, 12);
  });
}

// Whether C_Sign takes the mechanism on this slot.
bool signable(CK_MECHANISM_TYPE m, int slot) {
  // PSS and general HMAC need no firmware test here because C_SignInit has already required 3.93
  // for them.
  if (m == CKM_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || isPssMechanism(m) || isHmacMechanism(m)) return true;
  if (m == CKM_RSA_X_509) return tovelin::isFirmwareAbove_3_80(slot);
  if (m == CKM_ECDSA || m == CKM_ECDSA_SHA1) return tovelin::isFirmwareMajorAbove_4(slot);
  return false;
}

// The requested length of a general HMAC: the parameter as a CK_ULONG, missing bytes zero.
CK_ULONG requestedMacLength(const CryptoState& s) {
  // On a little-endian host with an 8-byte CK_ULONG, the four bytes 14 00 00 00 (hex) fill the low
  // half and give 20. Bytes beyond the size of a CK_ULONG are ignored.
  CK_ULONG v = 0;
  std::memcpy(&v, s.macParameter.data(), std::min(sizeof v, s.macParameter.size()));
  return v;
}

}  // namespace

extern "C" {

// Routes by firmware and mechanism. The two helpers take the lock and store the state themselves,
// and only HMAC is started in this function, with a call to the token.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_SignInit", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(3, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    const int slot = op->slot();
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (fw254(slot)) return fromCk(C_SignInit_FIRMWARE_2_54_AND_BEFORE(hSession, pMechanism, hKey), 5);
    const bool at393 = tovelin::isFirmwareAtLeast_3_93(slot), major5 = tovelin::isFirmwareMajorAbove_4(slot);
    // A mechanism that fails its firmware test here or in the next condition falls through to the
    // HMAC test and is refused there. CKM_ECDSA on a slot with major version 4 leaves by exit 8 in
    // this way.
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || (m == CKM_RSA_PKCS_PSS && at393) ||
        (m == CKM_ECDSA && major5))
      return fromCk(C_SignInit_FIRMWARE_2_54_AND_BEFORE(hSession, pMechanism, hKey), 6);
    if (m == CKM_SHA1_RSA_PKCS || (m == CKM_ECDSA_SHA1 && major5) ||
        (isPssMechanism(m) && m != CKM_RSA_PKCS_PSS && at393))
      return fromCk(C_SignInit_SHA_RSA(hSession, pMechanism, hKey), 7);
    if (!isHmacMechanism(m)) return fail(8, rv::MechanismInvalid);
    if (isGeneralHmac(m) && !at393) return fail(9, rv::MechanismInvalid);

    std::lock_guard<std::recursive_mutex> g(moduleLock());
    op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(10, rv::UserTypeInvalid);
    if (op->notUser()) return fail(11, rv::UserNotLoggedIn);
    if (op->record.activeOperation()) return fail(12, Rv{CKR_OPERATION_ACTIVE});
    CryptoState& s = *op->state;
    s.clearSign();
    s.signKey = hKey;
    s.signMechanism = m;
    if (isGeneralHmac(m)) {
      if (!pMechanism->pParameter || pMechanism->ulParameterLen == 0)
        return fail(15, Rv{CKR_MECHANISM_PARAM_INVALID});
      const auto* p = static_cast<const uint8_t*>(pMechanism->pParameter);
      // Copied because the application's parameter need not outlive this call, and C_Sign and
      // C_SignFinal read the length from it again.
      s.macParameter.assign(p, p + pMechanism->ulParameterLen);
      // Guards the copy in C_SignFinal, which takes this many bytes from a full-length MAC. With a
      // full length of 20, a request for 20 passes and 21 is refused. 0 passes too and later gives
      // an empty signature.
      if (requestedMacLength(s) > hmacFullLength(m)) {
        s.clearSign();
        return fail(14, Rv{CKR_MECHANISM_PARAM_INVALID});
      }
    }
    // The token fills this context, hmacAbsorb feeds the data into it on the host, and s_SignFinal
    // hands it back together with hmacOperationId. Its size must stay what hmacContextSize gives
    // for the mechanism.
    s.signContext.assign(hmacContextSize(m), 0);
    Rv rc = tovelin::s_SignInit(op->who, static_cast<uint32_t>(hKey), static_cast<uint32_t>(m),
                                s.signContext.data(), static_cast<uint32_t>(s.signContext.size()),
                                &s.hmacOperationId);
    if (rc.failed()) {
      s.clearSign();
      return fail(22, rc);
    }
    setActive(hSession, &Session_Record::signActive, true);
    return done();
  });
}

// Raw, PSS-with-digest and plain ECDSA mechanisms take one token call each. Host-hashed and HMAC
// mechanisms run through C_SignUpdate and C_SignFinal, with the lock held across both so that no
// other thread's call can come between them.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return exportCall({"C_Sign", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    // endSign is handed over so that failed argument checks can end the operation too, where
    // C_SignUpdate just returns on a bad argument.
    if (auto e = failEnding(*op, pData && ulDataLen != 0, pulSignatureLen != nullptr, {3, 4, 5}, endSign))
      return *e;
    if (!op->record.signActive) return fail(6, Rv{CKR_OPERATION_NOT_INITIALIZED});
    const int slot = op->slot();
    CryptoState& s = *op->state;
    const CK_MECHANISM_TYPE m = s.signMechanism;
    if (fw254(slot)) {
      CK_RV r = C_Sign_FIRMWARE_2_54_AND_BEFORE(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
      return fromCk(r, 7);
    }
    if (!signable(m, slot)) {
      endSign(*op);
      return fail(9, rv::MechanismInvalid);
    }
    CK_ULONG needed = 0;
    Rv rc = rv::Ok;
    std::vector<uint8_t> params;
    if (m == CKM_ECDSA || m == CKM_ECDSA_SHA1) {
      rc = Get_EC_Signature_Length(*op, s.signKey, &needed, params);
    } else if (isHmacMechanism(m)) {
      needed = hmacFullLength(m);
      if (isGeneralHmac(m)) {
        needed = requestedMacLength(s);
        // Nothing is left to compute, so the call succeeds with an empty signature, even for a
        // null pSignature. fail with rv::Ok reports success under an exit number of its own.
        if (needed == 0) {
          endSign(*op);
          *pulSignatureLen = 0;
          return fail(50, rv::Ok);
        }
      }
    } else if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_SHA1_RSA_PKCS) {
      rc = Get_Modulus_Length(*op, s.signKey, &needed);
    } else {
      // Only the PSS mechanisms reach this branch: signable has refused unknown ones and the
      // branches above take the rest.
      needed = s.keyModulusBytes;
    }
    if (rc.failed()) {
      endSign(*op);
      return fail(10, rc);
    }
    // Has to precede any use of pData. If C_SignUpdate ran during a size query, the second call
    // would absorb the same data again and the signature would cover it twice.
    if (auto e = outputExit(checkOutputBuffer(needed, pSignature, pulSignatureLen), 11)) return *e;
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_RSA_PKCS_PSS) {
      uint32_t field = tovelin::isFirmwareAbove_3_80(slot) ? static_cast<uint32_t>(m) : 0;
      const uint8_t* data = pData;
      uint32_t length = static_cast<uint32_t>(ulDataLen);
      uint8_t block[kRsaBlockBytes];
      if (m == CKM_RSA_PKCS_PSS) {
        field = CKM_RSA_X_509;
        Rv enc = RSA_PSS_Encode(*op, pData, ulDataLen, block);
        // This code reaches the application because it concerns the length of the data it passed.
        // Other encoding failures are reported as GeneralError.
        if (enc == CKR_DATA_LEN_RANGE) return endOnResult(*op, false, pSignature, enc, 12);
        if (enc.failed()) return fail(12, rv::GeneralError);
        data = block;
        length = s.keyModulusBytes;
      }
      rc = tovelin::s_Sign_RSA(op->who, field, data, length, pSignature, static_cast<uint32_t>(needed),
                               static_cast<uint32_t>(s.signKey));
      return endOnResult(*op, false, pSignature, rc, 13);
    }
    if (m == CKM_ECDSA) {
      rc = tovelin::s_Sign_ECDSA(op->who, CKM_ECDSA, pData, static_cast<uint32_t>(ulDataLen), pSignature,
                                 static_cast<uint32_t>(needed), static_cast<uint32_t>(s.signKey),
                                 params.data(), static_cast<uint32_t>(params.size()));
      return endOnResult(*op, false, pSignature, rc, 14);
    }
    CK_RV r = C_SignUpdate(hSession, pData, ulDataLen);
    if (r != CKR_OK) return endOnResult(*op, false, pSignature, Rv{r}, 15);
    r = C_SignFinal(hSession, pSignature, pulSignatureLen);
    // C_SignFinal may already have ended the operation, and endSign then runs once more on cleared
    // state.
    return endOnResult(*op, false, pSignature, Rv{r}, 16);
  });
}

// Neither kind of data goes to the token here: hash-and-sign mechanisms feed the digest and HMAC
// feeds signContext.
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return exportCall({"C_SignUpdate", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pPart || ulPartLen == 0) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (auto e = partCallChecks(op, &Session_Record::signActive, &CryptoState::signMechanism,
                                [&] { return C_SignUpdate_SHA_RSA(hSession, pPart, ulPartLen); }))
      return *e;
    CryptoState& s = *op->state;
    // Mechanisms such as CKM_RSA_PKCS can only be used through C_Sign. Trying them in parts ends
    // the operation, so a C_Sign that follows gets CKR_OPERATION_NOT_INITIALIZED.
    if (!isHmacMechanism(s.signMechanism)) {
      endSign(*op);
      return fail(8, rv::MechanismInvalid);
    }
    if (!hmacAbsorb(s.signMechanism, s.signContext, pPart, ulPartLen)) return fail(9, rv::GeneralError);
    return done();
  });
}

// Finishes HMAC itself and leaves the hash-and-sign mechanisms to C_SignFinal_SHA_RSA. Both HMAC
// branches settle the output buffer before calling the token, so a size query leaves the context
// ready for the real call.
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return exportCall({"C_SignFinal", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pulSignatureLen) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (auto e = partCallChecks(op, &Session_Record::signActive, &CryptoState::signMechanism,
                                [&] { return C_SignFinal_SHA_RSA(hSession, pSignature, pulSignatureLen); }))
      return *e;
    CryptoState& s = *op->state;
    const CK_MECHANISM_TYPE m = s.signMechanism;
    if (!isHmacMechanism(m)) {
      endSign(*op);
      return fail(8, rv::MechanismInvalid);
    }
    const size_t full = hmacFullLength(m);
    Rv rc;
    const Requester& who = op->who;
    if (isGeneralHmac(m)) {
      const CK_ULONG requested = requestedMacLength(s);
      if (requested == 0) {
        endSign(*op);
        *pulSignatureLen = 0;
        return fail(50, rv::Ok);
      }
      if (auto e = outputExit(checkOutputBuffer(requested, pSignature, pulSignatureLen), 11)) return *e;
      // The token is asked for the full MAC, which may be longer than the caller's buffer, so it
      // lands here first. With a full length of 32 and 16 requested, the first 16 bytes are copied
      // out.
      std::vector<uint8_t> mac(full + 10);
      rc = tovelin::s_SignFinal(who, mac.data(), static_cast<uint32_t>(full), static_cast<uint32_t>(m),
                                s.signContext.data(), static_cast<uint32_t>(s.signContext.size()),
                                s.hmacOperationId);
      if (rc.ok()) {
        std::memcpy(pSignature, mac.data(), requested);
        *pulSignatureLen = requested;
      }
      // Runs on failure as well. The bytes past the requested length were never meant for the
      // caller and should not stay in freed memory.
      wipe(mac);
    } else {
      if (auto e = outputExit(checkOutputBuffer(full, pSignature, pulSignatureLen), 10)) return *e;
      // No scratch buffer is needed, since the check above has made sure that pSignature holds the
      // full length.
      rc = tovelin::s_SignFinal(who, pSignature, static_cast<uint32_t>(full), static_cast<uint32_t>(m),
                                s.signContext.data(), static_cast<uint32_t>(s.signContext.size()),
                                s.hmacOperationId);
    }
    return endOnResult(*op, false, pSignature, rc, 13);
  });
}

}  // extern "C"
