// Key generation: C_GenerateKey (secret keys; drawn on the host for firmware 2.54 and older) and
// C_GenerateKeyPair (RSA, RSA X9.31, EC).
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "frame.h"
#include "keygen_commands.h"
#include "module.h"
#include "objects.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// When exactly one of CKA_EXTRACTABLE and CKA_SENSITIVE is given, the other follows as its opposite.
void fixExtSen(WireTemplate& t) {
  TLOG_DEBUG("fixExtSen");
  // Both presence flags are taken before anything is appended, so an entry added by the first rule
  // cannot set off the second. With both attributes given, or neither, the template stays
  // unchanged.
  const auto extractable = boolOf(t, CKA_EXTRACTABLE), sensitive = boolOf(t, CKA_SENSITIVE);
  const bool hasE = tovelin::findAttribute(t, CKA_EXTRACTABLE),
             hasS = tovelin::findAttribute(t, CKA_SENSITIVE);
  // CKA_EXTRACTABLE true adds CKA_SENSITIVE false, and the reverse. A given attribute from which
  // boolOf gets no value counts as false, so its counterpart becomes true.
  if (hasE && !hasS) t.emplace_back(CKA_SENSITIVE, tovelin::boolValue(!extractable.value_or(false)));
  if (hasS && !hasE) t.emplace_back(CKA_EXTRACTABLE, tovelin::boolValue(!sensitive.value_or(false)));
}

// An entry the caller supplied stays as it is, even when it is false.
void appendIfAbsent(WireTemplate& t, uint32_t type, bool value) {
  if (!tovelin::findAttribute(t, type)) t.emplace_back(type, tovelin::boolValue(value));
}

// Gives the key type that a generation mechanism implies. C_GenerateKey refuses a mechanism
// without one, and holds a CKA_KEY_TYPE in the template against it.
std::optional<uint32_t> keyTypeOf(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_DES_KEY_GEN:
      return CKK_DES;
    case CKM_DES3_KEY_GEN:
      return CKK_DES3;
    case CKM_AES_KEY_GEN:
      return CKK_AES;
    case CKM_GENERIC_SECRET_KEY_GEN:
      return CKK_GENERIC_SECRET;
    default:
      return std::nullopt;
  }
}

// Old firmware makes no secret keys: the host draws the value and creates the object.
CK_RV generateKeyOnHost(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return exportCall({"C_GenerateKey_FIRMWARE_2_54_AND_BEFORE", 13}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pTemplate == nullptr && ulCount > 0) return fail(2, rv::ArgumentsBad);
    if (phKey == nullptr) return fail(3, rv::ArgumentsBad);
    if (pMechanism == nullptr) return fail(3, rv::ArgumentsBad);
    // An early test without the module lock; checkSession looks at the session again under the
    // lock and fills the record used from there on.
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (m != CKM_DES3_KEY_GEN && m != CKM_DES_KEY_GEN && m != CKM_AES_KEY_GEN)
      return fail(5, rv::MechanismInvalid);
    // Held to the end of the call, so the session check and the creation of the object run under
    // one lock.
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 4, 6, &s)) return *e;
    // Here the session's rights are tested before the template is converted, while C_GenerateKey
    // converts first. With both at fault, the two paths therefore report different errors.
    if (!s.isReadWrite()) return fail(7, Rv(CKR_SESSION_READ_ONLY));
    if (s.state == CKS_RW_PUBLIC_SESSION) return fail(8, rv::UserNotLoggedIn);
    WireTemplate t;
    Rv rc = toWire(pTemplate, ulCount, t);
    if (rc.failed()) return fail(9, rc);
    // DES takes 8 bytes and triple DES 24; for AES the length is replaced by the one in the
    // template.
    size_t length = m == CKM_DES_KEY_GEN ? 8 : 24;
    WireAttribute* valueLen = nullptr;
    if (m == CKM_AES_KEY_GEN) {
      // This pointer leads into the template's own storage, so nothing may be appended to the
      // template while it is in use.
      valueLen = tovelin::findAttribute(t, CKA_VALUE_LEN);
      if (!valueLen) return fail(11, Rv(CKR_TEMPLATE_INCOMPLETE));
      // A length that cannot be read becomes 0 and fails the size test below.
      length = ulongOf(t, CKA_VALUE_LEN).value_or(0);
      if (length != 16 && length != 24 && length != 32) return fail(10, Rv(CKR_ATTRIBUTE_VALUE_INVALID));
    }
    std::vector<uint8_t> value(length);
    if (RAND_bytes(value.data(), static_cast<int>(length)) != 1) return fail(12, rv::GeneralError);
    // For AES the entry is changed in place: its type turns from length to value and its bytes
    // become the drawn key. DES and triple DES have no such entry to reuse, so the value is
    // appended.
    if (valueLen) {
      // The length entry becomes the value.
      valueLen->type = CKA_VALUE;
      valueLen->value = std::move(value);
    } else {
      t.emplace_back(CKA_VALUE, std::move(value));
    }
    const Requester r = requesterOf(s);
    uint32_t handle = 0;
    rc = tovelin::s_CreateObj(r.slot, r.processId, r.session, t, &handle, r.flag);
    if (rc.failed()) return fail(12, rc);
    *phKey = handle;
    return done();
  });
}

}  // namespace

extern "C" {

// Chooses between two paths by the firmware of the session's token: old firmware gets a key drawn
// on the host, newer firmware makes the key itself through s_GenKey.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  // Firmware 2.54 and older: the host's path. Looked up only once the module is initialised.
  if (isInitialized) {
    // The slot is known only through the session. An unknown handle falls through to the regular
    // path, which then reports it as invalid.
    const auto s = sessionTable().find(hSession);
    if (s && tovelin::isFirmware_2_54_OrOlder(static_cast<int>(s->slotID)))
      return generateKeyOnHost(hSession, pMechanism, pTemplate, ulCount, phKey);
  }
  return exportCall({"C_GenerateKey", 14}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pTemplate == nullptr && ulCount > 0) return fail(2, rv::ArgumentsBad);
    if (phKey == nullptr) return fail(3, rv::ArgumentsBad);
    if (pMechanism == nullptr) return fail(3, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(4, rv::SessionHandleInvalid);
    const auto keyType = keyTypeOf(pMechanism->mechanism);
    if (!keyType) return fail(5, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 4, 7, &s)) return *e;
    const Requester r = requesterOf(s);
    // This test needs the slot and so has to wait for the session record, unlike the mechanism
    // test above.
    if (*keyType == CKK_GENERIC_SECRET && !tovelin::isFirmwareAtLeast_3_93(r.slot))
      return fail(6, rv::MechanismInvalid);
    WireTemplate t;
    Rv rc = toWire(pTemplate, ulCount, t);
    if (rc.failed()) return fail(12, rc);
    if (tovelin::isFirmware_3_12(r.slot)) clampTemplate(t);
    if (!s.isReadWrite()) return fail(8, Rv(CKR_SESSION_READ_ONLY));
    if (s.state == CKS_RW_PUBLIC_SESSION) return fail(9, rv::UserNotLoggedIn);
    if (tovelin::findAttribute(t, CKA_KEY_TYPE)) {
      // A key type that cannot be read is an empty optional, which never equals the expected type,
      // so it is refused as inconsistent as well.
      if (ulongOf(t, CKA_KEY_TYPE) != *keyType) return fail(10, Rv(CKR_TEMPLATE_INCONSISTENT));
    } else {
      t.emplace_back(CKA_KEY_TYPE, tovelin::ulongValue(*keyType));
    }
    // Runs on the converted template, so the derived attribute goes to the token together with the
    // caller's own.
    fixExtSen(t);
    // Cipher keys may encrypt and decrypt unless the caller says otherwise; a generic secret gets
    // no such default.
    if (*keyType != CKK_GENERIC_SECRET) {
      appendIfAbsent(t, CKA_ENCRYPT, true);
      appendIfAbsent(t, CKA_DECRYPT, true);
    }
    uint32_t handle = 0;
    rc = tovelin::s_GenKey(r.slot, r.processId, r.session, t, &handle, r.flag);
    if (rc.failed()) return fail(13, rc);
    *phKey = handle;
    // Reached only after the token has made the key; a failed call returns before it.
    refreshFreeMemory(r.slot);
    return done();
  });
}

// Checks the arguments, session and firmware, converts the two templates separately, fills in
// defaults for each half and has the token make both keys in a single command.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return exportCall({"C_GenerateKeyPair", 15}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount > 0) return fail(2, rv::ArgumentsBad);
    if (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount > 0) return fail(3, rv::ArgumentsBad);
    if (phPublicKey == nullptr) return fail(4, rv::ArgumentsBad);
    if (phPrivateKey == nullptr) return fail(5, rv::ArgumentsBad);
    if (pMechanism == nullptr) return fail(5, rv::ArgumentsBad);
    // Looked up before the lock because the EC test below needs the slot to ask for the firmware.
    const auto found = sessionTable().find(hSession);
    if (!found) return fail(6, rv::SessionHandleInvalid);
    const CK_MECHANISM_TYPE m = pMechanism->mechanism;
    const int slot = static_cast<int>(found->slotID);
    if (!(m == CKM_RSA_PKCS_KEY_PAIR_GEN || m == CKM_RSA_X9_31_KEY_PAIR_GEN ||
          (m == CKM_EC_KEY_PAIR_GEN && tovelin::isFirmwareMajorAbove_4(slot))))
      return fail(7, rv::MechanismInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 6, 9, &s)) return *e;
    // Both conversions share one failure number, so the trace does not tell which template was at
    // fault, though the returned code is that of the failing one.
    WireTemplate pub, priv;
    Rv rc = toWire(pPublicKeyTemplate, ulPublicKeyAttributeCount, pub);
    if (rc.failed()) return fail(13, rc);
    rc = toWire(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, priv);
    if (rc.failed()) return fail(13, rc);
    if (tovelin::isFirmware_3_12(slot)) {
      clampTemplate(pub);
      clampTemplate(priv);
    }
    // Checked after the templates are converted, so an unusable template is reported ahead of
    // firmware that lacks this mechanism.
    if (m == CKM_RSA_X9_31_KEY_PAIR_GEN && !tovelin::isFirmwareAbove_3_76(slot))
      return fail(10, rv::MechanismInvalid);
    if (!s.isReadWrite()) return fail(11, Rv(CKR_SESSION_READ_ONLY));
    if (s.state == CKS_RW_PUBLIC_SESSION) return fail(12, rv::UserNotLoggedIn);
    // The private template's key type goes before the public one's. The result only steers the
    // defaults below; it is neither added to the templates nor passed on by itself.
    const uint32_t keyType =
        ulongOf(priv, CKA_KEY_TYPE).value_or(ulongOf(pub, CKA_KEY_TYPE).value_or(CKK_RSA));
    // Defaults for the public half: visible without login and able to verify. The private half
    // gets the matching right to sign.
    appendIfAbsent(pub, CKA_PRIVATE, false);
    appendIfAbsent(pub, CKA_VERIFY, true);
    if (keyType == CKK_RSA) appendIfAbsent(pub, CKA_ENCRYPT, true);
    appendIfAbsent(priv, CKA_SIGN, true);
    if (keyType == CKK_RSA) appendIfAbsent(priv, CKA_DECRYPT, true);
    // Applied to the private half alone, since sensitivity and extractability concern secret key
    // material.
    fixExtSen(priv);
    const Requester r = requesterOf(s);
    // The handles go into locals first, so the caller's two variables are written together and
    // only when the pair was made.
    uint32_t pubHandle = 0, privHandle = 0;
    // The mechanism number goes along with both templates, and X9.31 is marked once more by a flag
    // of its own.
    rc = tovelin::s_GenKeyPair(r.slot, r.processId, r.session, static_cast<uint32_t>(m), pub, priv,
                               &pubHandle, &privHandle, r.flag, m == CKM_RSA_X9_31_KEY_PAIR_GEN);
    if (rc.failed()) return fail(14, rc);
    *phPublicKey = pubHandle;
    *phPrivateKey = privHandle;
    refreshFreeMemory(r.slot);
    return done();
  });
}

}  // extern "C"
