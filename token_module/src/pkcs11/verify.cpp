// Verification: C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal. Raw RSA and SHA-1 with RSA are
// verified by the token; PSS and ECDSA on the host with the key read from the token; HMACs are
// recomputed through the signing path (the key stays on the token) and compared in constant time.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <openssl/crypto.h>

#include <cstring>

#include "crypto_state.h"
#include "hmac_context.h"
#include "key_checks.h"
#include "module.h"
#include "sign.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// Handed to exportCall with the function's name. It lies above the exit numbers that the functions
// below pass to fail, the highest of which is 15, so the two ranges do not meet.
constexpr int kUnexpected = 40;
// Room offered to the signing path for a MAC. recomputeMac cuts the buffer down to the length that
// was really written.
constexpr size_t kMacBuffer = 1000;

// Closes a verification. HMAC verification runs on the signing context, so the signing half of the
// state is cleared as well as the verification's own digest.
void endVerify(const OpSession& op) {
  setActive(op.handle, &Session_Record::verifyActive, false);
  // Drops a hash that may be half fed, so that data of an abandoned message cannot run into the
  // next one.
  op.state->digest.reset();
  op.state->clearSign();
}

// The HMACs that may be verified in parts. C_VerifyUpdate and C_VerifyFinal refuse the general
// ones, which C_Verify handles in one call.
bool isPlainHmac(CK_MECHANISM_TYPE m) { return isHmacMechanism(m) && !isGeneralHmac(m); }

// The mechanism field of verification on the token.
uint32_t tokenField(const OpSession& op, CK_MECHANISM_TYPE m) {
  // Firmware up to 3.80 gets 0 in this field, whatever the mechanism; later firmware gets the
  // mechanism's number.
  return tovelin::isFirmwareAbove_3_80(op.slot()) ? static_cast<uint32_t>(m) : 0;
}

// Starts a hash-then-verify operation. C_VerifyUpdate_SHA_RSA feeds the digest opened here, and
// C_VerifyFinal_SHA_RSA finishes it and checks the signature over the result.
CK_RV C_VerifyInit_SHA_RSA(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_VerifyInit_SHA_RSA", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(3, rv::ArgumentsBad);
    // A cheap refusal before waiting for the module lock. It does not replace the lookup under the
    // lock, because the session can be closed in between.
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!isHashSignMechanism(m)) return fail(5, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
    if (op->notUser()) return fail(7, rv::UserNotLoggedIn);
    if (op->record.activeOperation()) return fail(8, Rv{CKR_OPERATION_ACTIVE});
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_VERIFY, nullptr);
    // The codes 1 and 2 are singled out before the general test; after it they would leave
    // unchanged as exit 9 instead of as CKR_KEY_NOT_NEEDED.
    if (rc == 1 || rc == 2) return fail(10, Rv{CKR_KEY_NOT_NEEDED});
    if (rc.failed()) return fail(9, rc);
    CryptoState& s = *op->state;
    // Holds for the mechanisms with SHA-1 in their name. For PSS the hash is a matter of the
    // caller's parameter, and the value is replaced below.
    CK_MECHANISM_TYPE hash = CKM_SHA_1;
    if (isPssMechanism(m)) {
      if (!pMechanism->pParameter || pMechanism->ulParameterLen == 0)
        return fail(12, Rv{CKR_MECHANISM_PARAM_INVALID});
      // Has to come before hashAlg is read, since that field is taken as the result of this call.
      rc = startPss(*op, pMechanism, hKey, 0);
      if (rc.failed()) return fail(11, rc);
      hash = s.hashAlg;
    }
    s.verifyKey = hKey;
    s.verifyMechanism = m;
    if (!s.digest.init(hash)) return fail(13, rv::MechanismInvalid);
    // Raised last, when the key, the mechanism and the digest are in place, so an init that fails
    // on the way does not leave a verification marked active.
    setActive(hSession, &Session_Record::verifyActive, true);
    return done();
  });
}

CK_RV C_VerifyUpdate_SHA_RSA(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return exportCall({"C_VerifyUpdate_SHA_RSA", kUnexpected}, [&]() -> Exit {
    // The two member pointers tell hashUpdate which flag and which mechanism of the session to
    // work on, here the verification's.
    return hashUpdate(hSession, pPart, ulPartLen, &Session_Record::verifyActive,
                      &CryptoState::verifyMechanism);
  });
}

CK_RV C_VerifyFinal_SHA_RSA(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return exportCall({"C_VerifyFinal_SHA_RSA", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(3, rv::UserTypeInvalid);
    if (!op->record.verifyActive) return fail(4, Rv{CKR_OPERATION_NOT_INITIALIZED});
    CryptoState& s = *op->state;
    const CK_MECHANISM_TYPE m = s.verifyMechanism;
    // The mechanism stored at init is tested again, because this function is also reachable by its
    // own name while a raw or HMAC verification is active.
    if (!isHashSignMechanism(m)) {
      endVerify(*op);
      return fail(5, rv::MechanismInvalid);
    }
    std::vector<uint8_t> digest;
    // From here on the signature is checked against the finished digest; the message itself was
    // not kept.
    if (!s.digest.final(digest)) return fail(6, rv::GeneralError);
    const uint32_t sigLength = static_cast<uint32_t>(ulSignatureLen);
    Rv rc;
    if (isPssMechanism(m)) {
      rc = RSA_PSS_Verify(*op, digest.data(), digest.size(), pSignature, ulSignatureLen);
      if (rc.failed()) return fail(7, rc);
    } else if (m == CKM_ECDSA_SHA1) {
      rc = tovelin::s_Verify_ECDSA(op->who, digest.data(), static_cast<uint32_t>(digest.size()), pSignature,
                                   sigLength, static_cast<uint32_t>(s.verifyKey));
      if (rc.failed()) return fail(11, rc);
    } else {
      CK_ULONG modulus = 0;
      rc = Get_Modulus_Length(*op, s.verifyKey, &modulus);
      if (rc.failed()) {
        endVerify(*op);
        return fail(8, rc);
      }
      // An RSA signature is as long as the modulus, so a wrong length is refused without a verify
      // command. With a 2048-bit key the modulus has 256 bytes, and a signature of 255 gives
      // CKR_SIGNATURE_LEN_RANGE.
      if (ulSignatureLen != modulus) return fail(9, Rv{CKR_SIGNATURE_LEN_RANGE});
      // The token receives the digest in place of the message; the mechanism field, on firmware
      // above 3.80, tells it that SHA-1 with RSA is meant.
      rc = tovelin::s_Verify_FIRMWARE_2_54_AND_BEFORE(
          tokenField(*op, CKM_SHA1_RSA_PKCS), op->who, digest.data(), static_cast<uint32_t>(digest.size()),
          pSignature, sigLength, static_cast<uint32_t>(s.verifyKey));
      if (rc.failed()) return fail(10, rc);
    }
    endVerify(*op);
    return done();
  });
}

// Runs the signing path of the HMAC that the verification borrows: its MAC into mac.
Rv recomputeMac(const OpSession& op, const uint8_t* data, CK_ULONG dataLength, std::vector<uint8_t>& mac) {
  // Full size first, because length goes into the signing call as the capacity and comes back as
  // the number of bytes written.
  mac.assign(kMacBuffer, 0);
  CK_ULONG length = mac.size();
  // The session is marked as verifying, yet the calls below are signing calls, so the two flags
  // change places for their duration. Both callers hold the module lock meanwhile, which keeps the
  // swapped state from others who take that lock.
  setActive(op.handle, &Session_Record::signActive, true);
  setActive(op.handle, &Session_Record::verifyActive, false);
  // Data means a one-shot MAC from C_Verify. Null means that C_VerifyUpdate has already fed the
  // signing context, so it just needs finishing; C_Verify refuses null data, so the two cases
  // cannot be confused.
  const CK_RV r = data ? C_Sign(op.handle, const_cast<uint8_t*>(data), dataLength, mac.data(), &length)
                       : C_SignFinal(op.handle, mac.data(), &length);
  // Swapped back on failure too, so that the session does not stay marked as signing.
  setActive(op.handle, &Session_Record::signActive, false);
  setActive(op.handle, &Session_Record::verifyActive, true);
  // After an error mac keeps its 1000 bytes, which is why the callers return on failure before
  // comparing.
  if (r == CKR_OK) mac.resize(length);
  return Rv{r};
}

// The MAC against the signature: CKR_SIGNATURE_LEN_RANGE, CKR_SIGNATURE_INVALID or Ok.
Rv compareMac(const std::vector<uint8_t>& mac, const uint8_t* signature, CK_ULONG length) {
  // Comes first because CRYPTO_memcmp reads length bytes from both sides. A 20-byte MAC against a
  // 16-byte signature ends here with CKR_SIGNATURE_LEN_RANGE.
  if (mac.size() != length) return Rv{CKR_SIGNATURE_LEN_RANGE};
  // The length test keeps a null signature, which C_Verify passes with length 0, away from
  // CRYPTO_memcmp.
  if (length > 0 && CRYPTO_memcmp(mac.data(), signature, length) != 0) return Rv{CKR_SIGNATURE_INVALID};
  return rv::Ok;
}

}  // namespace

// The old firmware's verification, exported under its C++ names (p11.h).

CK_RV C_VerifyInit_FIRMWARE_2_54_AND_BEFORE(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_OBJECT_HANDLE hKey) {
  // Starts verification of data that is not hashed here, so no digest is opened. Despite the name,
  // C_VerifyInit also sends newer firmware this way for raw RSA, ECDSA and CKM_RSA_PKCS_PSS.
  return exportCall({"C_VerifyInit_FIRMWARE_2_54_AND_BEFORE", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(3, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // The slot is needed for the firmware tests before the lock is taken; the session is then
    // looked up again under the lock.
    const int slot = op->slot();
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_ECDSA && m != CKM_RSA_PKCS_PSS)
      return fail(5, rv::MechanismInvalid);
    if (m == CKM_RSA_PKCS_PSS && !tovelin::isFirmwareAtLeast_3_93(slot)) return fail(6, rv::MechanismInvalid);
    // Raw X.509 RSA needs firmware above 3.80 and ECDSA a major version above 4. CKM_RSA_PKCS has
    // no firmware condition.
    if ((m == CKM_RSA_X_509 && !tovelin::isFirmwareAbove_3_80(slot)) ||
        (m == CKM_ECDSA && !tovelin::isFirmwareMajorAbove_4(slot)))
      return fail(7, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(8, rv::UserTypeInvalid);
    if (op->record.activeOperation()) return fail(9, Rv{CKR_OPERATION_ACTIVE});
    Rv rc = Check_Key_Type(*op, hKey, m, CKA_VERIFY, nullptr);
    if (rc == 1 || rc == 2) return fail(11, Rv{CKR_KEY_NOT_NEEDED});
    if (rc.failed()) return fail(10, rc);
    // With this mechanism the caller supplies a ready hash as data. The parameter is still
    // required, as it names the hash, the mask function and the salt length.
    if (m == CKM_RSA_PKCS_PSS) {
      if (!pMechanism->pParameter || pMechanism->ulParameterLen == 0)
        return fail(13, Rv{CKR_MECHANISM_PARAM_INVALID});
      rc = startPss(*op, pMechanism, hKey, 0);
      if (rc.failed()) return fail(12, rc);
    }
    op->state->verifyKey = hKey;
    op->state->verifyMechanism = m;
    setActive(hSession, &Session_Record::verifyActive, true);
    return done();
  });
}

CK_RV C_Verify_FIRMWARE_2_54_AND_BEFORE(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                        CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return exportCall({"C_Verify_FIRMWARE_2_54_AND_BEFORE", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pData || ulDataLen == 0) return fail(2, rv::ArgumentsBad);
    if (!pSignature || ulSignatureLen == 0) return fail(3, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(6, rv::UserTypeInvalid);
    if (!op->record.verifyActive) return fail(5, Rv{CKR_OPERATION_NOT_INITIALIZED});
    const CryptoState& s = *op->state;
    Rv rc;
    // ECDSA has a command path of its own; other mechanisms go out as RSA, with the mechanism
    // field set according to the firmware.
    if (s.verifyMechanism == CKM_ECDSA)
      rc = tovelin::s_Verify_ECDSA(op->who, pData, static_cast<uint32_t>(ulDataLen), pSignature,
                                   static_cast<uint32_t>(ulSignatureLen), static_cast<uint32_t>(s.verifyKey));
    else
      rc = tovelin::s_Verify_FIRMWARE_2_54_AND_BEFORE(
          tokenField(*op, s.verifyMechanism), op->who, pData, static_cast<uint32_t>(ulDataLen), pSignature,
          static_cast<uint32_t>(ulSignatureLen), static_cast<uint32_t>(s.verifyKey));
    // A verdict on the signature ends the operation. Another error leaves it active for a direct
    // caller, while C_Verify ends it in either case.
    if (rc.ok() || rc == CKR_SIGNATURE_INVALID || rc == CKR_SIGNATURE_LEN_RANGE) endVerify(*op);
    return rc.ok() ? done() : fail(6, rc);
  });
}

extern "C" {

// Sorts mechanisms by firmware into three paths: data verified as given, hash-then-verify, and
// HMAC, which is set up here by borrowing a signing operation. The mechanism stored on the way
// decides how the later calls proceed.
CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return exportCall({"C_VerifyInit", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hKey == 0) return fail(3, rv::ArgumentsBad);
    auto op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    const int slot = op->slot();
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // Tested before the mechanism, so on this firmware hash-then-verify and HMAC mechanisms are
    // refused by the called function's own list.
    if (fw254(slot)) return fromCk(C_VerifyInit_FIRMWARE_2_54_AND_BEFORE(hSession, pMechanism, hKey), 5);
    const bool major5 = tovelin::isFirmwareMajorAbove_4(slot);
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || (m == CKM_ECDSA && major5) ||
        (m == CKM_RSA_PKCS_PSS && tovelin::isFirmwareAtLeast_3_93(slot)))
      return fromCk(C_VerifyInit_FIRMWARE_2_54_AND_BEFORE(hSession, pMechanism, hKey), 6);
    // SHA-1 with RSA goes this way on any firmware that gets here; ECDSA with SHA-1 and the
    // hashing PSS mechanisms need a major version above 4.
    if (m == CKM_SHA1_RSA_PKCS ||
        ((m == CKM_ECDSA_SHA1 || (isPssMechanism(m) && m != CKM_RSA_PKCS_PSS)) && major5))
      return fromCk(C_VerifyInit_SHA_RSA(hSession, pMechanism, hKey), 7);
    if (!isHmacMechanism(m)) return fail(8, rv::MechanismInvalid);
    if (isGeneralHmac(m) && !tovelin::isFirmwareAtLeast_3_93(slot)) return fail(9, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    op = opSession(hSession);
    if (!op) return fail(4, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(10, rv::UserTypeInvalid);
    if (op->record.activeOperation()) return fail(11, Rv{CKR_OPERATION_ACTIVE});
    // Sets up the signing context that C_VerifyUpdate feeds and recomputeMac finishes. The check
    // for an active operation has to come before it, since this call starts one.
    CK_RV r = C_SignInit(hSession, pMechanism, hKey);
    if (r != CKR_OK) return fail(12, Rv{r});
    // The operation begun by C_SignInit is relabelled as a verification, so the session's later
    // verify calls accept it.
    setActive(hSession, &Session_Record::signActive, false);
    setActive(hSession, &Session_Record::verifyActive, true);
    op->state->verifyKey = hKey;
    op->state->verifyMechanism = m;
    return done();
  });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return exportCall({"C_Verify", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!sessionTable().find(hSession)) return fail(2, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(2, rv::SessionHandleInvalid);
    if (!pData || ulDataLen == 0) return fail(3, rv::ArgumentsBad);
    // Read before the check for an active operation, because the mechanism decides whether an
    // empty signature is an argument error.
    const CK_MECHANISM_TYPE m = op->state->verifyMechanism;
    // A general HMAC has a length chosen by the caller, so an empty signature is left to
    // compareMac instead of being refused here.
    if ((!pSignature || ulSignatureLen == 0) && !isGeneralHmac(m)) return fail(4, rv::ArgumentsBad);
    if (op->isOtherUserType()) return fail(5, rv::UserTypeInvalid);
    if (!op->record.verifyActive) return fail(6, Rv{CKR_OPERATION_NOT_INITIALIZED});
    const int slot = op->slot();
    CK_RV r;
    if (fw254(slot) || m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_ECDSA) {
      r = C_Verify_FIRMWARE_2_54_AND_BEFORE(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
      // Ends the operation whatever the result, so the session is free for another init after a
      // rejected signature as well.
      endVerify(*op);
      return fromCk(r, fw254(slot) ? 7 : 8);
    }
    if (m == CKM_RSA_PKCS_PSS) {
      Rv rc = RSA_PSS_Verify(*op, pData, ulDataLen, pSignature, ulSignatureLen);
      endVerify(*op);
      return rc.ok() ? done() : fail(9, rc);
    }
    if (isHashSignMechanism(m)) {
      // One call is an update followed by a final, so one-shot and part-wise verification share
      // the same hashing and checks.
      r = C_VerifyUpdate_SHA_RSA(hSession, pData, ulDataLen);
      if (r != CKR_OK) {
        endVerify(*op);
        return fail(10, Rv{r});
      }
      r = C_VerifyFinal_SHA_RSA(hSession, pSignature, ulSignatureLen);
      endVerify(*op);
      return fromCk(r, 11);
    }
    if (isHmacMechanism(m)) {
      std::vector<uint8_t> mac;
      Rv rc = recomputeMac(*op, pData, ulDataLen, mac);
      if (rc.failed()) return fail(13, rc);
      // A null pointer counts as length 0, whatever length came with it.
      rc = compareMac(mac, pSignature, pSignature ? ulSignatureLen : 0);
      // The recomputed MAC is itself a valid signature for the data, so it is not left in memory,
      // even after a mismatch.
      wipe(mac);
      endVerify(*op);
      return rc.ok() ? done() : fail(rc == CKR_SIGNATURE_LEN_RANGE ? 14 : 15, rc);
    }
    endVerify(*op);
    return fail(12, rv::MechanismInvalid);
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return exportCall({"C_VerifyUpdate", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pPart || ulPartLen == 0) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    // The result goes to partCallChecks untested. An exit from there ends the call, whether a
    // check failed or the hash-then-verify function ran; the lines after it use op directly and so
    // rely on a missing session having been answered there.
    auto op = opSession(hSession);
    // Every hash-then-verify mechanism takes its data in parts.
    if (auto e = partCallChecks(op, &Session_Record::verifyActive, &CryptoState::verifyMechanism,
                                [&] { return C_VerifyUpdate_SHA_RSA(hSession, pPart, ulPartLen); }))
      return *e;
    CryptoState& s = *op->state;
    // Raw RSA, ECDSA, CKM_RSA_PKCS_PSS and general HMACs stop here, as they are verified in one
    // call by C_Verify.
    if (!isPlainHmac(s.verifyMechanism)) return fail(8, rv::MechanismInvalid);
    // The data goes into the signing context opened by C_SignInit, the one that C_SignFinal
    // finishes from recomputeMac.
    if (!hmacAbsorb(s.verifyMechanism, s.signContext, pPart, ulPartLen)) return fail(9, rv::GeneralError);
    return done();
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return exportCall({"C_VerifyFinal", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pSignature || ulSignatureLen == 0) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    // As in C_VerifyUpdate, an exit means that the call is already answered, by a failed check or
    // by the hash-then-verify final.
    if (auto e = partCallChecks(op, &Session_Record::verifyActive, &CryptoState::verifyMechanism,
                                [&] { return C_VerifyFinal_SHA_RSA(hSession, pSignature, ulSignatureLen); }))
      return *e;
    if (!isPlainHmac(op->state->verifyMechanism)) return fail(8, rv::MechanismInvalid);
    std::vector<uint8_t> mac;
    // No data is passed: the message was absorbed by the update calls, and null selects
    // C_SignFinal.
    Rv rc = recomputeMac(*op, nullptr, 0, mac);
    if (rc.failed()) return fail(9, rc);
    rc = compareMac(mac, pSignature, ulSignatureLen);
    wipe(mac);
    if (rc.failed()) return fail(rc == CKR_SIGNATURE_LEN_RANGE ? 10 : 11, rc);
    endVerify(*op);
    return done();
  });
}

}  // extern "C"
