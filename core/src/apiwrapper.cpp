/*
 * Wraps the PKCS#11 module behind fl() in plain functions that return an int: 0 for success, the
 * module's own CK_RV cast to int, or one of the library's k codes for a refusal made here. Public
 * functions that reach the module test fl() first, and the unnamed-namespace helpers rely on that
 * test. Login state lives in state(), as one session record per slot plus a current slot.
 * openLoginSession fills a record, getSlotSession lends its handle or opens a fresh session, and
 * releaseSession closes what was lent unless it is a logged-in one. Key and object calls then run
 * on such a handle.
 */
#include "apiwrapper.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "configlog.h"
#include "resultcodes.h"

namespace kmtvxe {
namespace {

// Slot IDs reach the layer from int-typed exports; a negative int arrives as a huge unsigned value.
bool negativeSlot(CK_SLOT_ID id) { return id > static_cast<CK_SLOT_ID>(LONG_MAX); }

// Starts a search, finishing one left open by an earlier failure.
int beginSearch(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  CK_RV rv = fl()->C_FindObjectsInit(session, tmpl, count);
  // A session can hold only one active search. findObjectById and findObjectsByClass return at
  // once when C_FindObjects fails, which leaves theirs open, and without this step later searches
  // on that session would be refused.
  if (rv == CKR_OPERATION_ACTIVE) {
    CK_RV f = fl()->C_FindObjectsFinal(session);
    if (f != CKR_OK) logErrorCode("C_FindObjectsFinal", static_cast<long>(f));
    rv = fl()->C_FindObjectsInit(session, tmpl, count);
    if (rv != CKR_OK) logErrorCode("C_FindObjectsInit", static_cast<long>(rv));
    return 0;
  }
  return static_cast<int>(rv);
}

}  // namespace

// Wipes the old text before taking the new one. A null leaves the object not present, while an
// empty string counts as present.
void SecretText::set(const char* text) {
  clear();
  if (text) {
    text_ = text;
    present_ = true;
  }
}

void SecretText::clear() {
  // The bytes are overwritten before the string lets go of them, since clear() alone would leave
  // the secret readable in memory. OPENSSL_cleanse is used because a plain memset here could be
  // optimised away.
  if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
  text_.clear();
  text_.shrink_to_fit();
  present_ = false;
}

// The one LibState of the process, built on first use, so it does not depend on the initialisation
// order of other globals.
LibState& state() {
  static LibState s;
  return s;
}

// Maps the library's kind number to a PKCS#11 class. On an unknown kind cls is left unset, so
// callers must test the result before using it.
bool classOfKind(int kind, CK_OBJECT_CLASS& cls) {
  switch (kind) {
    case kPrivateKey:
      cls = CKO_PRIVATE_KEY;
      return true;
    case kPublicKey:
      cls = CKO_PUBLIC_KEY;
      return true;
    case kSecretKey:
      cls = CKO_SECRET_KEY;
      return true;
    case kData:
      cls = CKO_DATA;
      return true;
    case kCertificate:
      cls = CKO_CERTIFICATE;
      return true;
    default:
      return false;
  }
}

// Makes a fixed-width field as PKCS#11 wants it, filled with blanks and without a terminator.
// Width 4 turns "ab" into "ab" plus two blanks and cuts "abcdef" to "abcd"; null gives four
// blanks. strnlen stops at width, so a full-width text needs no terminator.
std::string blankPadded(const char* text, size_t width) {
  std::string s = text ? std::string(text, strnlen(text, width)) : std::string();
  s.resize(width, ' ');
  return s;
}

// A null list makes C_GetSlotList report only the number of slots. count is written on success
// only.
int countSlots(CK_ULONG& count, bool tokenPresent) {
  if (!fl()) return kNoFunctionList;
  CK_ULONG n = 0;
  CK_RV rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n);
  if (rv == CKR_OK) count = n;
  return static_cast<int>(rv);
}

namespace {
int slotList(bool tokenPresent, std::vector<CK_SLOT_ID>& ids) {
  CK_ULONG n = 0;
  CK_RV rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  ids.assign(n, 0);
  if (n == 0) return 0;
  rv = fl()->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, ids.data(), &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The second call sets n to the number really written, which can be lower than first reported if
  // a slot went away in between. If slots were added instead, the module reports a too small
  // buffer and that code is returned above.
  ids.resize(n);
  return 0;
}
}  // namespace

// Counts over all slots, with or without a token, unlike getTokenSlotId. If slot 0 is empty and
// slot 5 holds a token, position 0 gives slot 0 here, but index 0 gives slot 5 there.
int getSlotIdAt(CK_ULONG position, CK_SLOT_ID& slotId) {
  if (!fl()) return kNoFunctionList;
  std::vector<CK_SLOT_ID> ids;
  int rc = slotList(false, ids);
  if (rc != 0) return rc;
  if (ids.empty() || position >= ids.size()) return kTokenNotPresent;
  slotId = ids[position];
  return 0;
}

int getTokenSlotId(int slotIndex, CK_SLOT_ID& slotId) {
  if (!fl()) return kNoFunctionList;
  std::vector<CK_SLOT_ID> ids;
  int rc = slotList(true, ids);
  if (rc != 0) return rc;
  if (ids.empty()) return kTokenNotPresent;
  // -1 means the first slot that has a token; other negative values are refused below.
  if (slotIndex == -1) {
    slotId = ids[0];
    return 0;
  }
  if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= ids.size()) return kTokenNotPresent;
  slotId = ids[static_cast<size_t>(slotIndex)];
  return 0;
}

// Creates a default record when the slot has none, so use find() on the map where a mere lookup
// must not add one.
SlotSession& slotSession(CK_SLOT_ID slotId) { return state().sessions[slotId]; }

// Pair each success with releaseSession, which knows whether the handle is shared or must be
// closed.
int getSlotSession(CK_SLOT_ID slotId, CK_SESSION_HANDLE& session) {
  if (!fl()) return kNoFunctionList;
  auto it = state().sessions.find(slotId);
  if (it != state().sessions.end() && it->second.loggedIn) {
    CK_SESSION_INFO info{};
    // Only an invalid handle counts as a lost session; after other errors the recorded handle is
    // still lent out. When it is lost, the code goes on to open a new session but leaves the
    // record alone, so releaseSession will close the new one.
    if (fl()->C_GetSessionInfo(it->second.sessionHandle, &info) != CKR_SESSION_HANDLE_INVALID) {
      session = it->second.sessionHandle;
      return 0;
    }
  }
  // With a 64-bit CK_SLOT_ID, an int of -1 arrives as 0xFFFFFFFFFFFFFFFF, above LONG_MAX, and is
  // refused before the module sees it.
  if (negativeSlot(slotId)) return kBadSlot;
  return static_cast<int>(
      fl()->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
}

int releaseSession(CK_SESSION_HANDLE session) {
  if (!fl()) return kNoFunctionList;
  // A handle recorded as logged in is shared by later callers, and closing it could end the login,
  // so it is kept and success is reported.
  for (const auto& kv : state().sessions)
    if (kv.second.loggedIn && kv.second.sessionHandle == session) return 0;
  return static_cast<int>(fl()->C_CloseSession(session));
}

// Replaces whatever was open on the slot with one new session and logs in on it. Handles lent
// earlier for this slot become invalid. If the login fails, the new session stays open and
// recorded; loggedIn is not changed here.
int openLoginSession(CK_SLOT_ID slotId, const char* pin, CK_USER_TYPE userType) {
  if (!fl()) return kNoFunctionList;
  if (negativeSlot(slotId)) return kBadSlot;
  fl()->C_CloseAllSessions(slotId);
  SlotSession& rec = slotSession(slotId);
  // Cleared before the open, so a failure does not leave the record naming a session that was just
  // closed.
  rec.sessionHandle = 0;
  CK_SESSION_HANDLE h = 0;
  CK_RV rv = fl()->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return static_cast<int>(rv);
  rec.sessionHandle = h;
  // The result is ignored because not being logged in is the normal case. A login still in force
  // would make C_Login fail.
  fl()->C_Logout(h);
  // A null PIN asks the token for its protected authentication path instead of skipping the login.
  CK_ULONG len = pin ? static_cast<CK_ULONG>(std::strlen(pin)) : 0;
  rv = fl()->C_Login(h, userType, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), len);
  return static_cast<int>(rv);
}

// Logs out first and closes the slot's sessions only if that worked; on an error the recorded
// handle is kept. loggedIn is not changed here.
int closeLoginSession(CK_SLOT_ID slotId) {
  if (!fl()) return kNoFunctionList;
  if (negativeSlot(slotId)) return kBadSlot;
  SlotSession& rec = slotSession(slotId);
  CK_RV rv = fl()->C_Logout(rec.sessionHandle);
  if (rv != CKR_OK) return static_cast<int>(rv);
  rv = fl()->C_CloseAllSessions(slotId);
  if (rv != CKR_OK) return static_cast<int>(rv);
  rec.sessionHandle = 0;
  return 0;
}

int getSessionInfo(CK_SESSION_HANDLE session, CK_SLOT_ID& slotId, CK_STATE& st, CK_FLAGS& flags,
                   CK_ULONG& deviceError) {
  if (!fl()) return kNoFunctionList;
  CK_SESSION_INFO info{};
  CK_RV rv = fl()->C_GetSessionInfo(session, &info);
  if (rv != CKR_OK) return static_cast<int>(rv);
  slotId = info.slotID;
  st = info.state;
  flags = info.flags;
  deviceError = info.ulDeviceError;
  return 0;
}

int getTokenSerial(std::string& serial, int slotIndex) {
  if (!fl()) return kNoFunctionList;
  CK_SLOT_ID id = 0;
  int rc = getTokenSlotId(slotIndex, id);
  if (rc != 0) return rc;
  CK_TOKEN_INFO info{};
  CK_RV rv = fl()->C_GetTokenInfo(id, &info);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The serial number is a fixed-size field with no terminator, so its size is passed explicitly.
  // Trailing blanks stay in the result.
  serial.assign(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  return 0;
}

// keyId.len is the room at keyId.start on entry and the ID's length on return. The buffer belongs
// to the caller.
int getObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId) {
  if (!fl()) return kNoFunctionList;
  CK_ATTRIBUTE a{CKA_ID, keyId.start, static_cast<CK_ULONG>(keyId.len > 0 ? keyId.len : 0)};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= static_cast<CK_ULONG>(keyId.len))
    keyId.len = static_cast<int32_t>(a.ulValueLen);
  return 0;
}

// Returns the first match only, so further objects with the same class and ID go unnoticed. object
// is written only when one is found.
int findObjectById(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& object) {
  if (!fl()) return kNoFunctionList;
  if (!keyId.start || keyId.len < 1) return kKeyIdEmpty;
  CK_OBJECT_CLASS cls;
  if (!classOfKind(kind, cls)) return kBadObjectKind;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, keyId.start, static_cast<CK_ULONG>(keyId.len)},
  };
  int rc = beginSearch(session, tmpl, 2);
  if (rc != 0) return rc;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  CK_RV rv = fl()->C_FindObjects(session, &h, 1, &found);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The search is closed before found is looked at, so that a miss does not leave it active on the
  // session.
  rv = fl()->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (found == 0) return kNoSuchObject;
  object = h;
  return 0;
}

// Counts every match but stores only as many as fit: with 5 keys and a capacity of 3, three
// handles are written and count becomes 5. Null handles just count. Data objects are refused here,
// though findObjectById accepts them.
int findObjectsByClass(int kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG capacity,
                       CK_ULONG& count) {
  if (!fl()) return kNoFunctionList;
  CK_OBJECT_CLASS cls;
  if (kind == kData || !classOfKind(kind, cls)) return kBadObjectKind;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  int rc = beginSearch(session, tmpl, 1);
  if (rc != 0) return rc;
  CK_ULONG n = 0;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG got = 0;
    CK_RV rv = fl()->C_FindObjects(session, &h, 1, &got);
    if (rv != CKR_OK) return static_cast<int>(rv);  // the next search's recovery finishes this one
    if (got == 0) break;
    if (handles && n < capacity) handles[n] = h;
    ++n;
  }
  fl()->C_FindObjectsFinal(session);
  count = n;
  return 0;
}

int getObjectAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  if (!fl()) return kNoFunctionList;
  const CurrentSlot& cur = state().current;
  // Works on the current slot's recorded session, not one passed in. With no current slot the
  // handle is 0, which PKCS#11 reserves as invalid, so the module rejects the call.
  CK_SESSION_HANDLE h = cur.any ? slotSession(cur.slotId).sessionHandle : 0;
  return static_cast<int>(fl()->C_GetAttributeValue(h, object, tmpl, count));
}

int setObjectAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE& attribute) {
  if (!fl()) return kNoFunctionList;
  const CurrentSlot& cur = state().current;
  CK_SESSION_HANDLE h = cur.any ? slotSession(cur.slotId).sessionHandle : 0;
  return static_cast<int>(fl()->C_SetAttributeValue(h, object, &attribute, 1));
}

int destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  if (!fl()) return kNoFunctionList;
  return static_cast<int>(fl()->C_DestroyObject(session, object));
}

// keyPair decides which arguments count: either the public and private templates and handles, or
// the secret ones. The other set is not touched.
int generateKeyOnToken(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, bool keyPair,
                       CK_ATTRIBUTE_PTR pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl,
                       CK_ULONG privCount, CK_ATTRIBUTE_PTR secretTmpl, CK_ULONG secretCount,
                       CK_OBJECT_HANDLE& pubKey, CK_OBJECT_HANDLE& privKey, CK_OBJECT_HANDLE& secretKey) {
  if (!fl()) return kNoFunctionList;
  if (keyPair)
    return static_cast<int>(fl()->C_GenerateKeyPair(session, &mechanism, pubTmpl, pubCount, privTmpl,
                                                    privCount, &pubKey, &privKey));
  return static_cast<int>(fl()->C_GenerateKey(session, &mechanism, secretTmpl, secretCount, &secretKey));
}

// Encrypts in one go, with no multi-part calls. outLen holds the size of out on entry and the
// number of bytes written on return; tokenDecrypt and tokenDigest follow the same pattern.
int tokenEncrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  CK_RV rv = fl()->C_EncryptInit(session, &mechanism, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The cast is needed because PKCS#11 declares its input pointers without const.
  return static_cast<int>(fl()->C_Encrypt(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

int tokenDecrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  CK_RV rv = fl()->C_DecryptInit(session, &mechanism, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  return static_cast<int>(fl()->C_Decrypt(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

// Needs no key, so only the mechanism selects the hash.
int tokenDigest(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, const unsigned char* data,
                CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen) {
  if (!fl()) return kNoFunctionList;
  CK_RV rv = fl()->C_DigestInit(session, &mechanism);
  if (rv != CKR_OK) return static_cast<int>(rv);
  return static_cast<int>(fl()->C_Digest(session, const_cast<unsigned char*>(data), dataLen, out, &outLen));
}

}  // namespace kmtvxe
