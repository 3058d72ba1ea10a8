/*
 * Signs data with a private key held on the token, picking the key by ID, by handle or by the
 * certificate that belongs to it. Each of the three signing operations first tests the login and
 * the settings, then lets checkSignMech settle digest, text and mechanism. PKCS#1 formats continue
 * through tokenData to pkcs1_sign, PKCS#7 formats to pkcs7_sign. The settings are shared state
 * under the API lock: two operations let the lock go while they prepare their input and take it
 * back before reading the settings, which SettingsSpend clears at the end.
 */
#include "ops/sign.h"

#include <cstring>
#include <memory>
#include <vector>

#include "frame/call.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/codec.h"
#include "ops/key_cache.h"
#include "ops/objects.h"
#include "ops/pkcs7_sign.h"
#include "ops/sign_check.h"
#include "ops/sign_settings.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// The opening checks of every signing operation, under the lock: the library started (notStarted is
// the code to give otherwise), the current slot logged in, the settings set.
int signingPreconditions(int notStarted) {
  // The session found here only proves the login and is dropped; later steps ask for it again. The
  // order decides which code wins: if the library is not started, the caller gets notStarted even
  // when the settings are missing too.
  CK_SESSION_HANDLE session = 0;
  if (!libraryStarted()) return notStarted;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (!signMechSettings().isSet) return kSignMechNotSet;
  return kOk;
}

// Spends the signing settings (clears isSet) when the scope ends, once armed and when the caller
// asked for it, taking the lock back for that when it was let go.
class SettingsSpend {
 public:
  SettingsSpend(ApiLock& lock, bool wanted) : lock_(lock), wanted_(wanted) {}
  // The object must end before the OpCall whose lock it refers to. Declared after call, it is
  // destroyed first, so the lock object still exists when acquire runs. Unarmed, it leaves isSet
  // alone, and an early failure does not cost the caller the settings.
  ~SettingsSpend() {
    if (!armed_ || !wanted_) return;
    lock_.acquire();
    signMechSettings().isSet = false;
  }
  SettingsSpend(const SettingsSpend&) = delete;
  SettingsSpend& operator=(const SettingsSpend&) = delete;
  void arm() { armed_ = true; }

 private:
  ApiLock& lock_;
  bool wanted_;
  bool armed_ = false;
};

// What the mechanism check made of the data.
struct CheckedData {
  // The fields stay empty where checkSignMech produces nothing, as in formats 2 and 3. The record
  // is handed on by reference, since SignMechanism cannot be copied.
  std::vector<unsigned char> digest;
  std::string digestHex, tbsText;
  SignMechanism mechanism;
};

int check(int tbsType, int tbsHashAlg, const PKI_Buf& data, CheckedData& out) {
  return checkSignMech(tbsType, tbsHashAlg, data.start, data.len, out.digest, out.digestHex, out.tbsText,
                       out.mechanism);
}

// The bytes the token signs for formats 0 and 1 (see checkSignMech's outputs). badHex: the code for a
// DigestInfo text that is not hex.
int tokenData(const PKI_Buf& given, int tbsHashAlg, const CheckedData& checked, int badHex, PKI_Buf& out) {
  const SignMechSettings& s = signMechSettings();
  // PSS signs the bare digest: the hash is named in the mechanism's parameters, so no DigestInfo
  // header goes in front. For SHA-256 that is 32 bytes.
  if (s.signMechanism == 2) {
    PKI_Buf d;
    if (checked.digest.empty() || d.allocate(static_cast<int>(checked.digest.size())) != 0) {
      logErrorCode("PKI_Buf.init", 1);
      return kPkiInvalidInput;
    }
    std::memcpy(d.start, checked.digest.data(), checked.digest.size());
    out.swap(d);
    return kOk;
  }
  // CKM_RSA_PKCS pads but does not add a DigestInfo, so the header has to be part of the data.
  // tbsText holds header and digest in hex: for SHA-256, 38 + 64 = 102 characters, which become 51
  // bytes.
  if (s.signMechanism == 1 && (s.signHashAlg > 0 || tbsHashAlg > 0)) {
    int e = out.initHex(checked.tbsText.c_str());
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return badHex;
    }
    return kOk;
  }
  // With no hash involved, the token gets the caller's bytes unchanged, zero bytes included.
  // tbsText would not do here, because it ends at the first zero.
  int e = out.copy(given);
  if (e != 0) {
    logErrorCode("PKI_Buf.copy", e);
    return kCopyFailed;
  }
  return kOk;
}

// Just these two codes say that the handle no longer names an object. After other failures a new
// lookup would not help, so they are returned at once.
bool handleRefused(int rc) { return rc == CKR_KEY_HANDLE_INVALID || rc == CKR_OBJECT_HANDLE_INVALID; }

// PKCS#1 signing with the current slot's private key of keyId. A remembered handle that the module
// refuses (the key went meanwhile) is looked up afresh, once.
int signWithKeyId(const PKI_Buf& keyId, const PKI_Buf& data, int tbsHashAlg, const CheckedData& checked,
                  int badHex, std::string& signature) {
  CK_SESSION_HANDLE session = 0;
  // The session is fetched again because the lock may have been released since the preconditions,
  // and the login can have changed in between.
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_OBJECT_HANDLE key = 0;
  bool remembered = false;
  int rc = privateKeyById(session, keyId, key, remembered);
  if (rc != kOk) return rc;
  PKI_Buf toSign;
  rc = tokenData(data, tbsHashAlg, checked, badHex, toSign);
  if (rc != kOk) return rc;
  rc = pkcs1_sign(toSign, key, checked.mechanism.mechanism, signature);
  // A handle fresh from the token is not retried. The forget has to come before the second lookup,
  // which could otherwise return the same stale handle. The prepared toSign is used again as it
  // is.
  if (!remembered || !handleRefused(rc)) return rc;
  forgetPrivateKey(session, keyId);
  rc = privateKeyById(session, keyId, key, remembered);
  if (rc != kOk) return rc;
  return pkcs1_sign(toSign, key, checked.mechanism.mechanism, signature);
}

// The data of the sign export in bytes, decoded as its type says.
int decodeSignInput(int tbsType, const unsigned char* tbs, int tbsLen, PKI_Buf& data) {
  const size_t given = static_cast<size_t>(tbsLen);
  // The caller's buffer need not end in a zero, so the search for one is bounded by tbsLen. The
  // text forms stop at the first zero, while types 0 and 2 below keep all tbsLen bytes.
  const std::string text(reinterpret_cast<const char*>(tbs),
                         strnlen(reinterpret_cast<const char*>(tbs), given));
  if (tbsType == 0 || tbsType == 2) {
    if (data.allocate(tbsLen) != 0) {
      logErrorCode("PKI_Buf.allocate", 1);
      return kNoMemory;
    }
    std::memcpy(data.start, tbs, given);
    return kOk;
  }
  if (tbsType == 3) {
    std::vector<unsigned char> bytes = isBase64(text);
    if (bytes.empty()) return kNotBase64;
    if (data.allocate(static_cast<int>(bytes.size())) != 0) return kNoMemory;
    std::memcpy(data.start, bytes.data(), bytes.size());
    return kOk;
  }
  // Type 4 is hex; what remains, type 1 and unknown numbers, is taken as plain text. An unknown
  // type is therefore not refused here but, for formats 0 and 1, by checkSignMech.
  int e = tbsType == 4 ? data.initHex(text.c_str()) : data.init(text);
  if (e != 0) {
    logErrorCode(tbsType == 4 ? "PKI_Buf.initHex" : "PKI_Buf.init", e);
    return tbsType == 4 ? kPkiNotHex : kPkiInvalidInput;
  }
  return kOk;
}

// PKCS#7 signing with the key of keyId through the engine, the signer's certificate taken from the
// token.
int pkcs7WithTokenCertificate(int slot, const char* pin, const char* keyIdText, const PKI_Buf& keyId,
                              const PKI_Buf& data, int tbsType, std::string& signature) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_OBJECT_HANDLE certObj = 0, key = 0;
  int rc = findObjectById(kCertificate, keyId, session, certObj);
  if (rc != kOk) return rc;
  PKI_Buf der;
  rc = readObjectValue(session, certObj, kCertificate, der);
  if (rc != kOk) return rc;
  std::string certText;
  rc = derToBase64(der, certText);
  if (rc != kOk) return rc;
  // The handle goes no further, since pkcs7_sign gets the key by its ID text. The lookup makes a
  // certificate without a matching private key fail here, before the engine is called.
  rc = findObjectById(kPrivateKey, keyId, session, key);
  if (rc != kOk) return rc;
  return pkcs7_sign(slot, pin, keyIdText, certText.c_str(), data.start, data.len, tbsType, signature);
}

}  // namespace

// For PSS, mechanism.pParameter points into the caller's SignMechanism, and copying the
// CK_MECHANISM does not copy that block. The record must therefore live until this call returns.
int pkcs1_sign(const PKI_Buf& data, CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, std::string& signature) {
  OpCall call("pkcs1_sign", __LINE__);
  if (!fl()) KX_FAIL(call, kNoFunctionList);
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
  // The module writes into 64,000 bytes that need no clearing first.
  constexpr CK_ULONG kSignatureRoom = 64000;
  std::unique_ptr<unsigned char[]> sig(new unsigned char[kSignatureRoom]);
  // C_Sign reads this as the room in the buffer and overwrites it with the signature's length. A
  // 2048-bit RSA key gives 256 bytes, which become 344 Base64 characters.
  CK_ULONG sigLen = kSignatureRoom;
  CK_RV rv = fl()->C_SignInit(session, &mechanism, key);
  if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
  rv = fl()->C_Sign(session, data.start, static_cast<CK_ULONG>(data.len > 0 ? data.len : 0), sig.get(),
                    &sigLen);
  if (rv != CKR_OK) KX_FAIL(call, static_cast<int>(rv));
  // A larger length reported by the module would make derToBase64 read past the buffer.
  if (sigLen > kSignatureRoom) KX_FAIL(call, kGeneralError);
  std::string text;
  int rc = derToBase64(sig.get(), sigLen, text);
  if (rc != kOk) KX_FAIL(call, rc);
  signature = text;
  KX_SUCCEED(call, "pkcs1_sign function has been run successfully.");
}

int inSignEx(bool resetSignMech, int slot, const char* pin, const char* signerKeyId, int tbsType,
             int tbsHashAlg, const unsigned char* tbs, int tbsLen, std::string& digestHex,
             std::string& signature) {
  OpCall call("inSignEx", __LINE__);
  int rc = signingPreconditions(kEngineNotLoaded);
  if (rc != kOk) KX_FAIL(call, rc);
  SettingsSpend spend(call.lock(), resetSignMech);
  call.lock().release();

  // Decoding only, without the lock.
  if (!tbs || tbsLen <= 0) KX_FAIL(call, kDataEmpty);
  PKI_Buf data;
  rc = decodeSignInput(tbsType, tbs, tbsLen, data);
  // Not Base64 is an outcome of the data itself: the settings are spent.
  if (rc == kNotBase64) spend.arm();
  if (rc != kOk) KX_FAIL(call, rc);
  // Null is refused, but an empty text is let through and leaves keyId empty, so the lookups then
  // run with an ID of no bytes.
  if (!signerKeyId) KX_FAIL(call, kBadKeyId);
  PKI_Buf keyId;
  if (signerKeyId[0] != 0) {
    int e = keyId.initHex(signerKeyId);
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      KX_FAIL(call, kKeyIdNotHex);
    }
  }

  // The token and the settings: from here on every outcome spends them.
  call.lock().acquire();
  spend.arm();
  CheckedData checked;
  rc = check(tbsType, tbsHashAlg, data, checked);
  digestHex = checked.digestHex;
  if (rc != kOk) KX_FAIL(call, rc);
  // For formats 2 and 3 the check has left checked unfilled, so that branch signs data itself. The
  // certificate is read from the token because this operation's caller gives only a key ID.
  switch (signMechSettings().signatureFormat) {
    case 0:
    case 1:
      rc = signWithKeyId(keyId, data, tbsHashAlg, checked, kPkiNotHex, signature);
      break;
    case 2:
    case 3:
      rc = pkcs7WithTokenCertificate(slot, pin, signerKeyId, keyId, data, tbsType, signature);
      break;
    default:
      rc = kBadSignFormat;
  }
  if (rc != kOk) KX_FAIL(call, rc);
  KX_SUCCEED(call, "Sign operation has been run successfully.");
}

int inSignByHandle(bool resetSignMech, CK_OBJECT_HANDLE key, const PKI_Buf& data, std::string& signature) {
  OpCall call("inSignByHandle", __LINE__);
  int rc = signingPreconditions(kNotStarted);
  if (rc != kOk) KX_FAIL(call, rc);
  SettingsSpend spend(call.lock(), resetSignMech);
  spend.arm();
  if (data.len < 0) KX_FAIL(call, kDataEmpty);
  CheckedData checked;
  rc = check(0, 0, data, checked);
  if (rc != kOk) KX_FAIL(call, rc);
  const int format = signMechSettings().signatureFormat;
  // checkSignMech accepts formats 2 and 3 without filling in a mechanism, so they have to be
  // stopped here before pkcs1_sign would use an empty one.
  if (format != 0 && format != 1) KX_FAIL(call, kBadSignFormat);
  PKI_Buf toSign;
  rc = tokenData(data, 0, checked, kPkiInvalidInput, toSign);
  if (rc != kOk) KX_FAIL(call, rc);
  rc = pkcs1_sign(toSign, key, checked.mechanism.mechanism, signature);
  if (rc != kOk) KX_FAIL(call, rc);
  KX_SUCCEED(call, "Sign operation has been run successfully.");
}

int getKeyIdByCert(const char* certificate, std::string& keyId) {
  OpCall call("getKeyIdByCert", __LINE__);
  if (!state().binding.moduleBound || !fl()) KX_FAIL(call, kNotBound);
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) KX_FAIL(call, kNotLoggedIn);
  CK_ULONG slotCount = 0;
  // A login may still be recorded after the token was pulled out, so presence is tested
  // separately, first for any slot and then for the current one.
  int rc = countSlots(slotCount, true);
  if (rc != kOk) KX_FAIL(call, rc);
  if (slotCount == 0) KX_FAIL(call, kTokenNotPresent);
  CK_SLOT_ID present = 0;
  if (getTokenSlotId(state().current.slotIndex, present) != kOk) KX_FAIL(call, kTokenNotPresent);

  std::vector<CK_OBJECT_HANDLE> keys;
  rc = listObjects(kPrivateKey, session, keys);
  if (rc != kOk) KX_FAIL(call, rc);
  if (keys.empty()) KX_FAIL(call, kNoPrivateKeys);

  const std::string given = certificate ? certificate : "";
  // Every key is examined: a token may hold more than a fixed table's worth of them.
  for (CK_OBJECT_HANDLE k : keys) {
    PKI_Buf id;
    rc = readObjectId(session, k, id);
    if (rc != kOk) KX_FAIL(call, rc);
    CK_OBJECT_HANDLE certObj = 0;
    // A key without a certificate is normal and is passed over. A failed read of an ID or
    // certificate, in contrast, ends the search with its code.
    if (findObjectById(kCertificate, id, session, certObj) != kOk) continue;
    PKI_Buf der;
    rc = readObjectValue(session, certObj, kCertificate, der);
    if (rc != kOk) KX_FAIL(call, rc);
    std::string text;
    rc = derToBase64(der, text);
    if (rc != kOk) KX_FAIL(call, rc);
    // The match needs given to begin with the certificate's text, so a trailing newline does no
    // harm. An empty text would match whatever is given, hence the test before it.
    if (text.empty() || given.compare(0, text.size(), text) != 0) continue;
    CK_OBJECT_HANDLE again = 0;
    // The handle is not used: the lookup confirms that this ID leads back to a private key, which
    // is how signing will look for it.
    rc = findObjectById(kPrivateKey, id, session, again);
    if (rc != kOk) KX_FAIL(call, rc);
    keyId = toHexUpper(id.start, id.len);
    KX_SUCCEED(call, "There is the key id in token");
  }
  KX_FAIL(call, kNoSuchObject);
}

int inSign(int slot, const char* pin, const char* certificate, const char* tbs, std::string& signature) {
  OpCall call("inSign", __LINE__);
  int rc = signingPreconditions(kNotStarted);
  if (rc != kOk) KX_FAIL(call, rc);
  // From here on the settings are spent whatever the outcome.
  SettingsSpend spend(call.lock(), true);
  spend.arm();
  call.lock().release();

  if (!tbs || tbs[0] == 0) KX_FAIL(call, kDataEmpty);
  PKI_Buf text;
  int e = text.init(tbs);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    KX_FAIL(call, kPkiInvalidInput);
  }
  // getKeyIdByCert treats null as an empty text and would report kNoSuchObject after a walk
  // through the keys; testing here gives the caller a more exact code.
  if (!certificate) KX_FAIL(call, kBadSignerCertificate);
  std::string keyIdText;
  rc = getKeyIdByCert(certificate, keyIdText);
  if (rc != kOk) KX_FAIL(call, rc);
  PKI_Buf keyId;
  e = keyId.initHex(keyIdText.c_str());
  if (e != 0) {
    logErrorCode("PKI_Buf.initHex", e);
    KX_FAIL(call, kPkiNotHex);
  }
  call.lock().acquire();
  CheckedData checked;
  rc = check(0, 0, text, checked);
  if (rc != kOk) KX_FAIL(call, rc);
  const int format = signMechSettings().signatureFormat;
  if (format == 2 || format == 3)
    rc = pkcs7_sign(slot, pin, keyIdText.c_str(), certificate, text.start, text.len, 0, signature);
  else
    rc = signWithKeyId(keyId, text, 0, checked, kPkiInvalidInput, signature);
  if (rc != kOk) KX_FAIL(call, rc);
  KX_SUCCEED(call, "Sign operation has been run successfully.");
}

}  // namespace kmtvxe
