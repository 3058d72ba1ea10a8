// The signing operations: by key ID (the sign export), by key handle (requests) and by certificate
// (orders).
#include <cstring>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_sign.h"
#include "configlog.h"
#include "frame.h"
#include "pki/subject.h"
#include "resultcodes.h"
#include "state.h"

namespace kmtvxe {

namespace {

// Asks about the current slot, whatever slot number a caller was given, and drops the session
// handle. The answer holds only while apiMutex is held, so the signing operations fetch the
// session again later.
bool currentSlotLoggedIn() {
  CK_SESSION_HANDLE s = 0;
  return currentLoginSession(s);
}

// The bytes the token signs for formats 0 and 1 (see checkSignMech's outputs).
int tokenData(const PKI_Buf& given, int tbsHashAlg, const std::vector<unsigned char>& digest,
              const std::string& tbsText, PKI_Buf& out) {
  const SignMechSettings& s = signMechSettings();
  // The PSS mechanism expects the bare digest, not a DigestInfo, so the digest bytes go to the
  // token as they are.
  if (s.signMechanism == 2) {
    PKI_Buf d;
    if (digest.empty() || d.allocate(static_cast<int>(digest.size())) != 0) {
      logErrorCode("PKI_Buf.init", 1);
      return 1021;
    }
    std::memcpy(d.start, digest.data(), digest.size());
    // The filled buffer is handed over only once complete, so out is not touched on failure.
    out.swap(d);
    return 0;
  }
  // CKM_RSA_PKCS pads but adds no DigestInfo, so the text built by checkSignMech is turned into
  // bytes and signed. For SHA-256 that is 51 bytes, from either a host digest or a given one.
  if (s.signMechanism == 1 && (s.signHashAlg > 0 || tbsHashAlg > 0)) {
    int e = out.initHex(tbsText.c_str());
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return 1022;
    }
    return 0;
  }
  // With no digest involved the token gets the given bytes in full, including any zero bytes at
  // which tbsText would have stopped.
  int e = out.copy(given);
  if (e != 0) {
    logErrorCode("PKI_Buf.copy", e);
    return 539;
  }
  return 0;
}

}  // namespace

// Works in three stages: state checks under apiMutex, decoding of the input without it, then the
// check and the signature under it again. slot and pin are used just for PKCS#7; formats 0 and 1
// sign on the current slot's session.
void inSignEx(bool resetSignMech, int slot, const char* pin, const char* signerKeyId, int tbsType,
              int tbsHashAlg, const unsigned char* tbs, int tbsLen, std::string& digestHex,
              std::string& signature, int& result) {
  const char* kName = "inSignEx";
  ApiLock lock;
  logOperation("kmtvxe_ls inSignEx", "", "", __LINE__);
  auto fail = [&](int code, int line) {
    logOperationResult(kName, code, line);
    result = code;
  };
  if (!libraryStarted()) return fail(627, __LINE__);
  if (!currentSlotLoggedIn()) return fail(kNotLoggedIn, __LINE__);
  if (!signMechSettings().isSet) return fail(514, __LINE__);
  // Decoding needs no shared state, so other exports may run meanwhile. The settings can change in
  // that time, which is why they are read again after the lock is retaken.
  lock.release();

  // Stage 2: decoding only.
  if (!tbs || tbsLen <= 0) return fail(518, __LINE__);
  PKI_Buf data;
  const size_t given = static_cast<size_t>(tbsLen);
  bool clearOnFail = false;
  // For failures after the lock is retaken, since it writes the shared settings. Earlier failures
  // go through fail and keep the settings for another try, except for bad Base64 below.
  auto failLate = [&](int code, int line) {
    if (resetSignMech && clearOnFail) signMechSettings().isSet = false;
    fail(code, line);
  };
  // Plain bytes and a file path are copied unchanged; a path is opened later, when it is digested
  // or put into PKCS#7.
  if (tbsType == 0 || tbsType == 2) {
    if (data.allocate(tbsLen) != 0) {
      logErrorCode("PKI_Buf.allocate", 1);
      return fail(kNoMemory, __LINE__);
    }
    std::memcpy(data.start, tbs, given);
  } else if (tbsType == 3) {
    std::string text(reinterpret_cast<const char*>(tbs), strnlen(reinterpret_cast<const char*>(tbs), given));
    // An empty result stands for text that is not Base64, so text that decodes to nothing is
    // refused as well. For example, QUJD becomes the three bytes of ABC.
    std::vector<unsigned char> bytes = isBase64(text);
    if (bytes.empty()) {
      // Not Base64 is an outcome of the data itself: the settings are spent.
      if (resetSignMech) {
        // The lock was released for decoding and must be held again to change the settings.
        lock.acquire();
        signMechSettings().isSet = false;
      }
      return fail(630, __LINE__);
    }
    if (data.allocate(static_cast<int>(bytes.size())) != 0) return fail(kNoMemory, __LINE__);
    std::memcpy(data.start, bytes.data(), bytes.size());
  } else if (tbsType == 4) {
    std::string text(reinterpret_cast<const char*>(tbs), strnlen(reinterpret_cast<const char*>(tbs), given));
    // Hex text becomes bytes here, 414243 becoming the three bytes of ABC, so later steps treat
    // types 0, 3 and 4 alike.
    int e = data.initHex(text.c_str());
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return fail(1022, __LINE__);
    }
  } else {
    // DigestInfo text, type 1, stays text because checkDigestInfo reads it in that form. Other
    // type values also take this branch and are left to the later steps.
    std::string text(reinterpret_cast<const char*>(tbs), strnlen(reinterpret_cast<const char*>(tbs), given));
    int e = data.init(text);
    if (e != 0) {
      logErrorCode("PKI_Buf.init", e);
      return fail(1021, __LINE__);
    }
  }
  if (!signerKeyId) return fail(641, __LINE__);
  PKI_Buf keyId;
  // Null is refused above, but an empty key ID is let through and leaves keyId empty for the
  // lookups.
  if (signerKeyId[0] != 0) {
    int e = keyId.initHex(signerKeyId);
    if (e != 0) {
      logErrorCode("PKI_Buf.initHex", e);
      return fail(628, __LINE__);
    }
  }
  SignMechanism mech;

  // Stage 3: the token and the settings.
  lock.acquire();
  clearOnFail = true;
  std::vector<unsigned char> digest;
  std::string tbsText;
  // digestHex is the caller's own string, so it keeps what the check wrote even if a later step
  // fails.
  int rc = checkSignMech(tbsType, tbsHashAlg, data.start, data.len, digest, digestHex, tbsText, mech);
  if (rc != 0) return failLate(rc, __LINE__);
  const SignMechSettings& s = signMechSettings();
  CK_SESSION_HANDLE session = 0;
  // Fetched after the check, not before it: checkSignMech may have given up apiMutex while
  // digesting, and the login seen in the first stage may be gone.
  if (!currentLoginSession(session)) return failLate(kNotLoggedIn, __LINE__);
  if (s.signatureFormat == 0 || s.signatureFormat == 1) {
    CK_OBJECT_HANDLE key = 0;
    rc = findObjectById(kPrivateKey, keyId, session, key);
    if (rc != 0) return failLate(rc, __LINE__);
    PKI_Buf toSign;
    rc = tokenData(data, tbsHashAlg, digest, tbsText, toSign);
    if (rc != 0) return failLate(rc, __LINE__);
    std::string sig;
    rc = pkcs1_sign(toSign, key, mech.mechanism, sig);
    if (rc != 0) return failLate(rc, __LINE__);
    signature = sig;
  } else if (s.signatureFormat == 2 || s.signatureFormat == 3) {
    CK_OBJECT_HANDLE certObj = 0, key = 0;
    // The certificate is looked up under the same ID as the key, so PKCS#7 works only if the token
    // stores both with one ID.
    rc = findObjectById(kCertificate, keyId, session, certObj);
    if (rc != 0) return failLate(rc, __LINE__);
    PKI_Buf der, b64;
    rc = readObjectValue(session, certObj, kCertificate, der);
    if (rc != 0) return failLate(rc, __LINE__);
    int e = PKI_Convert::der2Pem(&der, &b64, false);
    if (e != 0) {
      logErrorCode("PKI_Convert.pem2Der", e);
      return failLate(kPkiBase64, __LINE__);
    }
    // Confirms that the private key exists before the PKCS#7 work starts. The handle is not used
    // further, because pkcs7_sign is given the ID text.
    rc = findObjectById(kPrivateKey, keyId, session, key);
    if (rc != 0) return failLate(rc, __LINE__);
    std::string certText = b64.str();
    std::string sig;
    // Receives the decoded data along with tbsType, which tells it whether the bytes are content
    // or a file path.
    rc = pkcs7_sign(slot, pin, signerKeyId, certText.c_str(), data.start, data.len, tbsType, sig);
    if (rc != 0) return failLate(rc, __LINE__);
    signature = sig;
  } else {
    return failLate(541, __LINE__);
  }
  // Success spends the settings too: with resetSignMech set, the next signature needs them set
  // again or gets 514.
  if (resetSignMech) signMechSettings().isSet = false;
  logOperation(kName, "Sign operation has been run successfully.", "0", __LINE__);
  result = 0;
}

void inSignByHandle(bool resetSignMech, CK_OBJECT_HANDLE key, std::string& signature, int& result,
                    PKI_Buf data) {
  const char* kName = "inSignByHandle";
  ApiLock lock;
  logOperation("kmtvxe_ls inSignByHandle", "", "", __LINE__);
  auto fail = [&](int code, int line) {
    logOperationResult(kName, code, line);
    result = code;
  };
  if (!libraryStarted()) return fail(kNotStarted, __LINE__);
  if (!currentSlotLoggedIn()) return fail(kNotLoggedIn, __LINE__);
  if (!signMechSettings().isSet) return fail(514, __LINE__);
  // The request builder holds apiMutex throughout; keeping this call's own hold as well makes the
  // release around host digesting balanced whoever calls.
  struct Spend {
    bool on;
    // Runs on every return from here on, before lock is destroyed, so the flag is cleared while
    // apiMutex is still held. The three checks above return earlier and leave the settings as they
    // were.
    ~Spend() {
      if (on) signMechSettings().isSet = false;
    }
  } spend{resetSignMech};

  if (data.len < 0) return fail(518, __LINE__);
  SignMechanism mech;
  std::vector<unsigned char> digest;
  std::string digestHex, tbsText;
  // The data goes in as plain bytes that are not yet a digest, so any hashing comes from
  // signHashAlg. Empty data gives 518 for formats 0 and 1.
  int rc = checkSignMech(0, 0, data.start, data.len, digest, digestHex, tbsText, mech);
  if (rc != 0) return fail(rc, __LINE__);
  const SignMechSettings& s = signMechSettings();
  // The PKCS#7 formats pass the check without a mechanism being filled in, so they must be stopped
  // before the token is used.
  if (s.signatureFormat != 0 && s.signatureFormat != 1) return fail(541, __LINE__);
  PKI_Buf toSign;
  rc = tokenData(data, 0, digest, tbsText, toSign);
  // tokenData's code for unusable hex text is reported as 1021 here and in inSign, while inSignEx
  // passes 1022 on.
  if (rc == 1022) rc = 1021;
  if (rc != 0) return fail(rc, __LINE__);
  std::string sig;
  rc = pkcs1_sign(toSign, key, mech.mechanism, sig);
  if (rc != 0) return fail(rc, __LINE__);
  signature = sig;
  logOperation(kName, "Sign operation has been run successfully.", "0", __LINE__);
  result = 0;
}

// Walks the current slot's private keys, finds the certificate that shares each key's ID and
// compares its Base64 with the given text. The first match ends the search. It takes its own
// ApiLock, so inSign can call it after releasing its lock.
void getKeyIdByCert(const char* certificate, std::string& keyId, int& result) {
  const char* kName = "getKeyIdByCert";
  ApiLock lock;
  logOperation("kmtvxe_ls getKeyIdByCert", "", "", __LINE__);
  auto fail = [&](int code, int line) {
    logOperationResult(kName, code, line);
    result = code;
  };
  if (!state().binding.moduleBound || !fl()) return fail(kNotBound, __LINE__);
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return fail(kNotLoggedIn, __LINE__);
  CK_ULONG slotCount = 0;
  int rc = countSlots(slotCount, true);
  if (rc != 0) return fail(rc, __LINE__);
  if (slotCount == 0) return fail(kTokenNotPresent, __LINE__);
  CK_SLOT_ID present = 0;
  // Some slot having a token is not enough; the current slot's index must also resolve to a slot.
  if (getTokenSlotId(state().current.slotIndex, present) != 0) return fail(kTokenNotPresent, __LINE__);

  CK_ULONG count = 0;
  // The first call, without a buffer, just counts the keys; the second fills a vector of that
  // size.
  rc = findObjectsByClass(kPrivateKey, session, nullptr, 0, count);
  if (rc != 0) return fail(rc, __LINE__);
  if (count == 0) return fail(517, __LINE__);
  std::vector<CK_OBJECT_HANDLE> keys(count);
  rc = findObjectsByClass(kPrivateKey, session, keys.data(), count, count);
  if (rc != 0) return fail(rc, __LINE__);
  // The second call may report fewer keys than the first. The unused tail is cut off so that the
  // loop does not visit zero handles.
  if (count < keys.size()) keys.resize(count);

  const std::string given = certificate ? certificate : "";
  // Every key is examined: a token may hold more than a fixed table's worth of them.
  for (CK_OBJECT_HANDLE k : keys) {
    PKI_Buf id;
    rc = readObjectId(session, k, id);
    if (rc != 0) return fail(rc, __LINE__);
    CK_OBJECT_HANDLE certObj = 0;
    // A key without a certificate is normal and is skipped. An ID or a found certificate that
    // cannot be read ends the whole search with an error.
    if (findObjectById(kCertificate, id, session, certObj) != 0) continue;
    std::string hex = toHexUpper(id.start, id.len);
    PKI_Buf der, b64;
    rc = readObjectValue(session, certObj, kCertificate, der);
    if (rc != 0) return fail(rc, __LINE__);
    int e = PKI_Convert::der2Pem(&der, &b64, false);
    if (e != 0) {
      logErrorCode("PKI_Convert.der2Pem", e);
      return fail(kPkiBase64, __LINE__);
    }
    std::string text = b64.str();
    // Only the start of the given text must match, so a trailing line break after the Base64 is
    // tolerated. Empty text has to be excluded because it would match any input.
    if (text.empty() || given.compare(0, text.size(), text) != 0) continue;
    CK_OBJECT_HANDLE again = 0;
    // Makes sure the ID leads back to a private key before it is returned, since callers will look
    // the key up by that ID.
    rc = findObjectById(kPrivateKey, id, session, again);
    if (rc != 0) return fail(rc, __LINE__);
    keyId = hex;
    logOperation(kName, "There is the key id in token", "0", __LINE__);
    result = 0;
    return;
  }
  fail(kNoSuchObject, __LINE__);
}

void inSign(int slot, const char* pin, const char* certificate, const char* tbs, std::string& signature,
            int& result) {
  const char* kName = "inSign";
  ApiLock lock;
  logOperation("kmtvxe_ls inSign", "", "", __LINE__);
  auto fail = [&](int code, int line) {
    logOperationResult(kName, code, line);
    result = code;
  };
  if (!libraryStarted()) return fail(kNotStarted, __LINE__);
  if (!currentSlotLoggedIn()) return fail(kNotLoggedIn, __LINE__);
  if (!signMechSettings().isSet) return fail(514, __LINE__);
  // From here on the settings are spent whatever the outcome; cleared under the lock.
  struct Spend {
    ApiLock& l;
    ~Spend() {
      // The function may return with the lock released or held, so acquire has to accept both.
      // spend is declared after lock and is destroyed first, so its reference is still valid here.
      l.acquire();
      signMechSettings().isSet = false;
    }
  } spend{lock};
  lock.release();

  if (!tbs || tbs[0] == 0) return fail(518, __LINE__);
  PKI_Buf text;
  int e = text.init(tbs);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return fail(1021, __LINE__);
  }
  if (!certificate) return fail(566, __LINE__);
  std::string keyIdText;
  int rc = 0;
  // Reports through rc, so a failed search ends the call with the lookup's own code.
  getKeyIdByCert(certificate, keyIdText, rc);
  if (rc != 0) return fail(rc, __LINE__);
  PKI_Buf keyId;
  // The ID comes back as hex text. The bytes serve findObjectById, while pkcs7_sign takes the text
  // itself.
  e = keyId.initHex(keyIdText.c_str());
  if (e != 0) {
    logErrorCode("PKI_Buf.initHex", e);
    return fail(1022, __LINE__);
  }
  SignMechanism mech;
  // Needed before checkSignMech, which expects apiMutex held and may release it around digesting.
  lock.acquire();
  std::vector<unsigned char> digest;
  std::string digestHex, tbsText;
  rc = checkSignMech(0, 0, text.start, text.len, digest, digestHex, tbsText, mech);
  if (rc != 0) return fail(rc, __LINE__);
  const SignMechSettings& s = signMechSettings();
  if (s.signatureFormat == 2 || s.signatureFormat == 3) {
    std::string sig;
    // The type is 0 because the order text itself is the content, not a path to a file.
    rc = pkcs7_sign(slot, pin, keyIdText.c_str(), certificate, text.start, text.len, 0, sig);
    if (rc != 0) return fail(rc, __LINE__);
    signature = sig;
  } else {
    CK_SESSION_HANDLE session = 0;
    // Looked up only now, since the lock was released after the first login check and possibly
    // again while digesting.
    if (!currentLoginSession(session)) return fail(kNotLoggedIn, __LINE__);
    CK_OBJECT_HANDLE key = 0;
    rc = findObjectById(kPrivateKey, keyId, session, key);
    if (rc != 0) return fail(rc, __LINE__);
    PKI_Buf toSign;
    rc = tokenData(text, 0, digest, tbsText, toSign);
    if (rc == 1022) rc = 1021;
    if (rc != 0) return fail(rc, __LINE__);
    std::string sig;
    rc = pkcs1_sign(toSign, key, mech.mechanism, sig);
    if (rc != 0) return fail(rc, __LINE__);
    signature = sig;
  }
  logOperation(kName, "Sign operation has been run successfully.", "0", __LINE__);
  result = 0;
}

}  // namespace kmtvxe
