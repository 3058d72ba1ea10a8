// Objects: C_CreateObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue,
// C_SetAttributeValue, the search, the refusing C_CopyObject and C_DigestKey, and C_WaitForObjectEvent.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include "objects.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "device_window.h"
#include "ec_curves.h"
#include "forever.h"
#include "frame.h"
#include "key_components.h"
#include "module.h"
#include "object_events.h"
#include "pki/certificate.h"
#include "plat/notify.h"
#include "plat/process.h"
#include "slot_table.h"
#include "token_cache.h"
#include "token_commands.h"
#include "wire.h"

namespace tovelin11 {

// Looks the handle up and copies its record to *out, giving nullopt when the caller may go on, or
// else a finished failure under the caller's own exit numbers. The copy is a snapshot: a change to
// it does not reach the table, so callers that alter a session go through withSession. On failure
// *out is left untouched.
std::optional<Exit> checkSession(CK_SESSION_HANDLE h, int sessionExit, int loginExit, Session_Record* out) {
  const auto s = sessionTable().find(h);
  if (!s) return fail(sessionExit, rv::SessionHandleInvalid);
  // Public and user sessions only: the SO and the vendor user types have no object work.
  if (s->loginUserType() != -1 && s->loginUserType() != static_cast<int>(CKU_USER))
    return fail(loginExit, rv::UserTypeInvalid);
  *out = *s;
  return std::nullopt;
}

// Runs after an object was created or destroyed, when the cached sizes no longer fit. A failed
// read is ignored, because the operation itself has already succeeded; the cache then keeps its
// former numbers.
void refreshFreeMemory(int slot) {
  if (!tovelin::isFirmwareAtLeast_3_87(slot)) return;
  uint32_t total = 0, freeMemory = 0, minPin = 0, maxPin = 0;
  // All four as the token has them: a cache that held no sizes yet must not report zeros for the rest.
  if (tovelin::s_GetTokenAttrs(slot, &total, &freeMemory, &minPin, &maxPin).ok())
    tovelin::theCache().writeTokenAttrs(slot, total, freeMemory, minPin, maxPin);
}

// Same pattern as refreshFreeMemory: older firmware is not asked, and a failed read leaves the
// cached flag word as it was.
void refreshTokenFlags(int slot) {
  if (!tovelin::isFirmwareAbove_3_80(slot)) return;
  uint32_t word = 0;
  if (tovelin::s_GetTokenFlags(slot, &word).ok()) tovelin::theCache().writeTokenFlag(slot, word);
}

// Tells other listeners about a certificate: code 40 after a creation, 50 after a destruction. For
// 40 the broadcast goes out before the event is posted, for other codes after it. Without an event
// block the broadcast is still sent.
void certificateEvent(int slot, int code) {
  tovelin::ObjectEventBlock* block = tovelin::objectEventBlock();
  if (code == 40) plat::broadcastMessage(tovelin::CertificateChangedMessage, 40, static_cast<uint64_t>(slot));
  if (block) block->postEvent(CKO_CERTIFICATE, slot, code);
  if (code != 40)
    plat::broadcastMessage(tovelin::CertificateChangedMessage, code, static_cast<uint64_t>(slot));
}

}  // namespace tovelin11

using namespace tovelin11;

namespace {

// The one answer for an object that does not exist and for one the session may not see, so a host
// cannot tell the two apart.
constexpr Rv kObjectGone{CKR_OBJECT_HANDLE_INVALID};
// The token's status for an object it does not have.
constexpr uint32_t kTokenNoObject = 49;
const char kImportedLabel[] = "Imported Certificate";
// The text without its terminator: 8 letters, a blank and 11 letters. It is also the width of the
// name that relabelImported writes over it.
constexpr size_t kImportedLabelLength = 20;

// Goes by the session's state in the snapshot, so read-only and read-write user sessions both
// count.
bool userSession(const Session_Record& s) {
  return s.state == CKS_RO_USER_FUNCTIONS || s.state == CKS_RW_USER_FUNCTIONS;
}
bool readOnly(const Session_Record& s) { return !s.isReadWrite(); }

// One attribute of the object read from the token.
Rv readOne(const Requester& r, uint32_t handle, uint32_t type, WireAttribute& out) {
  // A template of one entry, so that the status returned speaks for this attribute alone.
  WireTemplate t(1);
  t[0].type = type;
  t[0].wantValue = true;
  // Room for a 4-byte number or a 1-byte flag, nothing longer: labels, values and other byte
  // strings cannot be read through this helper.
  t[0].capacity = tovelin::isUlongAttribute(type) ? 4 : 1;
  Rv rc = tovelin::s_GetAttrVal(r.slot, r.processId, r.session, handle, t, r.flag);
  // Handed over even when the call failed. Callers test the status, or use ulongIn and boolIn,
  // which give nullopt for an answer of the wrong size.
  out = t[0];
  return rc;
}
// A negative length or a value that is not exactly 4 bytes gives nullopt. The bytes are
// little-endian: 01 00 00 00 is 1, CKO_CERTIFICATE.
std::optional<uint32_t> ulongIn(const WireAttribute& a) {
  if (a.length < 0 || a.value.size() != 4) return std::nullopt;
  return tovelin::getLE32(a.value.data());
}
// Accepts exactly one byte, and any non-zero byte is true. Callers choose with value_or what a
// missing flag means to them.
std::optional<bool> boolIn(const WireAttribute& a) {
  if (a.length != 1 || a.value.size() != 1) return std::nullopt;
  return a.value[0] != 0;
}
// Turns the token's own status 49 into the PKCS#11 one; other results pass unchanged. Code that
// compares with kTokenNoObject must do so before this mapping.
Rv goneOr(Rv rc) { return rc == kTokenNoObject ? kObjectGone : rc; }

// Private objects stay hidden from sessions that are not logged in as the user: 0x82.
Rv hiddenFrom(const Session_Record& s, uint32_t handle) {
  // A logged-in user sees private objects too, so nothing is read here. For such a session Ok does
  // not prove that the object exists; the command that follows finds that out.
  if (userSession(s)) return rv::Ok;
  const Requester r = requesterOf(s);
  CK_BBOOL isPrivate = CK_FALSE;
  CK_ATTRIBUTE cached{CKA_PRIVATE, &isPrivate, 1};
  // The cache is asked only while cachingReadAllObjects is set; otherwise, or on a miss, the flag
  // comes from the token.
  if (!(cachingReadAllObjects && tovelin::theCache().readData(r.slot, handle, &cached))) {
    WireAttribute a;
    Rv rc = readOne(r, handle, CKA_PRIVATE, a);
    if (rc.failed()) return goneOr(rc);
    isPrivate = boolIn(a).value_or(false) ? CK_TRUE : CK_FALSE;
  }
  return isPrivate ? kObjectGone : rv::Ok;
}

// --- creation

bool startsWithImportedLabel(const WireAttribute* label) {
  // Compares the first 20 bytes only, so a longer label with this beginning matches as well. The
  // size test comes first because the label is unterminated and memcmp must not run past its end.
  return label && label->value.size() >= kImportedLabelLength &&
         std::memcmp(label->value.data(), kImportedLabel, kImportedLabelLength) == 0;
}

// A certificate imported by a browser gets its subject's common name as its label (in the module's
// copy), cut or zero-filled to 20 bytes.
void relabelImported(WireTemplate& t) {
  WireAttribute* label = tovelin::findAttribute(t, CKA_LABEL);
  const WireAttribute* value = tovelin::findAttribute(t, CKA_VALUE);
  // The label is compared before the process is looked up, so the /proc lookup is made only for
  // templates that carry this label.
  if (!startsWithImportedLabel(label) || !value || !isMozillaProcess(plat::currentProcessId())) return;
  PKI_Buf der;
  // From here on a certificate that is empty or cannot be parsed keeps the label it came with; the
  // creation itself does not fail for it.
  if (value->value.empty() || der.allocate(static_cast<int>(value->value.size())) != 0) return;
  std::memcpy(der.start, value->value.data(), value->value.size());
  PKI_Certificate cert;
  SubjectFields subject;
  if (cert.load(&der) != 0 || cert.getSubj(&subject) != 0) return;
  // Zeroed first, so a short name needs no padding step: a common name of 7 bytes leaves 13 zeros,
  // one of 30 bytes is cut to 20.
  uint8_t name[kImportedLabelLength] = {};
  std::memcpy(name, subject.commonName.data(), std::min(subject.commonName.size(), kImportedLabelLength));
  // Overwrites in place without changing the label's length; bytes after the twentieth of a longer
  // label stay. The size was checked by startsWithImportedLabel.
  std::memcpy(label->value.data(), name, kImportedLabelLength);
}

// The order is a contract with RsaComponents: entry i belongs to part[i]. The first three are the
// parts that completeCreation hands to completeRsaKey; the other five are what it gets back.
const uint32_t kRsaComponentTypes[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};

// A value the host gave wins over the default. Only the given template is searched, not added, so
// a type must be offered once per creation or it would be appended twice.
void addIfAbsent(const WireTemplate& given, WireTemplate& added, uint32_t type, std::vector<uint8_t> value) {
  if (!tovelin::findAttribute(given, type)) added.emplace_back(type, std::move(value));
}

// Checks and completes a creation template (exits 11 to 26); the attributes to append go to added.
std::optional<Exit> completeCreation(int slot, WireTemplate& t, WireTemplate& added) {
  // Both are optional: a template without class or key type is told apart from one that holds a
  // wrong value.
  const auto cls = ulongOf(t, CKA_CLASS);
  const auto keyType = ulongOf(t, CKA_KEY_TYPE);
  if (const WireAttribute* params = tovelin::findAttribute(t, CKA_EC_PARAMS)) {
    // Done before the class is looked at, so an unknown curve is refused for whatever object
    // carries it. Only the status differs with the firmware.
    if (!tovelin::findNamedCurve(params->value.data(), params->value.size()))
      return tovelin::isFirmwareMajorAbove_4(slot) ? fail(12, Rv(CKR_DOMAIN_PARAMS_INVALID))
                                                   : fail(11, Rv(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  auto has = [&](uint32_t type) { return tovelin::findAttribute(t, type) != nullptr; };
  // A missing class becomes all-ones, which matches no branch below. Such a template, like one for
  // a data object, goes to the token without defaults, and the token decides.
  const uint32_t kind = cls.value_or(0xFFFFFFFFu);

  if (kind == CKO_PUBLIC_KEY || kind == CKO_PRIVATE_KEY) {
    if (!keyType) return fail(13, Rv(CKR_TEMPLATE_INCOMPLETE));
    const bool isPrivate = kind == CKO_PRIVATE_KEY;
    if (*keyType == CKK_EC) {
      // The firmware is tested before completeness, so a token without EC import answers exit 14
      // even for a template that also lacks parts.
      if (!tovelin::isFirmwareMajorAbove_4(slot)) return fail(14, Rv(CKR_ATTRIBUTE_VALUE_INVALID));
      if (!has(CKA_EC_PARAMS)) return fail(15, Rv(CKR_TEMPLATE_INCOMPLETE));
      if (isPrivate && !has(CKA_VALUE)) return fail(16, Rv(CKR_TEMPLATE_INCOMPLETE));
      if (!isPrivate && !has(CKA_EC_POINT)) return fail(17, Rv(CKR_TEMPLATE_INCOMPLETE));
    } else if (*keyType == CKK_RSA) {
      bool all = true;
      for (uint32_t type : kRsaComponentTypes) all = all && has(type);
      // A public key needs modulus and public exponent; the template is refused with exit 18 if
      // either is absent.
      if (!isPrivate) {
        addIfAbsent(t, added, CKA_ENCRYPT, tovelin::boolValue(true));
        if (!all && !(has(CKA_MODULUS) && has(CKA_PUBLIC_EXPONENT)))
          return fail(18, Rv(CKR_TEMPLATE_INCOMPLETE));
      } else {
        addIfAbsent(t, added, CKA_DECRYPT, tovelin::boolValue(true));
        // A private RSA key is accepted in three forms: all eight parts, both primes with the
        // public exponent, or modulus with both exponents. Only the last is completed here; the
        // primes form is sent with the parts it has.
        const bool fromPrimes = has(CKA_PRIME_1) && has(CKA_PRIME_2) && has(CKA_PUBLIC_EXPONENT);
        if (!all && !fromPrimes) {
          if (!has(CKA_MODULUS) || !has(CKA_PRIVATE_EXPONENT) || !has(CKA_PUBLIC_EXPONENT))
            return fail(19, Rv(CKR_TEMPLATE_INCOMPLETE));
          RsaComponents key;
          // The three lookups cannot give null: the test just above has made sure that exactly
          // these parts are present.
          for (int i = 0; i < 3; ++i) key.part[i] = tovelin::findAttribute(t, kRsaComponentTypes[i])->value;
          Rv rc = completeRsaKey(key);
          // Lack of memory is reported apart, as exit 32. Otherwise exit 20 means that the given
          // parts do not fit together, and 22 covers the remaining failures.
          if (rc == rv::HostMemory) return fail(32, rc);
          if (rc.failed()) return fail(rc == CKR_TEMPLATE_INCONSISTENT ? 20 : 22, rc);
          // Offers all eight, but only the missing ones are taken. With modulus and both exponents
          // given, the two primes, two exponents and the coefficient are appended.
          for (int i = 0; i < 8; ++i) addIfAbsent(t, added, kRsaComponentTypes[i], key.part[i]);
        }
      }
    }
    // Applies to each key type, not just EC and RSA, since the branches above return only on
    // failure.
    if (!isPrivate) {
      addIfAbsent(t, added, CKA_VERIFY, tovelin::boolValue(true));
    } else {
      addIfAbsent(t, added, CKA_SIGN, tovelin::boolValue(true));
      // Without a word from the host an imported key is readable: not sensitive and extractable is
      // the one combination that withholdMaterial lets through.
      addIfAbsent(t, added, CKA_SENSITIVE, tovelin::boolValue(false));
      addIfAbsent(t, added, CKA_EXTRACTABLE, tovelin::boolValue(true));
    }
  } else if (kind == CKO_CERTIFICATE) {
    if (!has(CKA_VALUE)) return fail(24, Rv(CKR_TEMPLATE_INCOMPLETE));
    relabelImported(t);
  } else if (kind == CKO_SECRET_KEY) {
    // An absent key type does not equal CKK_GENERIC_SECRET, so it is not refused here.
    if (keyType == CKK_GENERIC_SECRET && !tovelin::isFirmwareAtLeast_3_93(slot))
      return fail(25, Rv(CKR_ATTRIBUTE_VALUE_INVALID));
    if (!has(CKA_VALUE)) return fail(26, Rv(CKR_TEMPLATE_INCOMPLETE));
    // A generic secret gets no cipher usage by default. A template without key type counts as a
    // cipher key here and does get both flags.
    if (keyType != CKK_GENERIC_SECRET) {
      addIfAbsent(t, added, CKA_DECRYPT, tovelin::boolValue(true));
      addIfAbsent(t, added, CKA_ENCRYPT, tovelin::boolValue(true));
    }
    addIfAbsent(t, added, CKA_SENSITIVE, tovelin::boolValue(false));
    addIfAbsent(t, added, CKA_EXTRACTABLE, tovelin::boolValue(true));
  }
  return std::nullopt;
}

// --- reading

bool isPrivateComponent(CK_ATTRIBUTE_TYPE type) {
  // CKA_VALUE is left out on purpose: it can also be a certificate's public content, so callers
  // judge it together with the object's class.
  return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
         type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
}
// Key material of a key that keeps it: CKA_VALUE (secret key, EC private key) and the RSA private parts.
bool isKeyMaterial(CK_ATTRIBUTE_TYPE type) { return type == CKA_VALUE || isPrivateComponent(type); }

// An attribute's value from the cache, or read from the token and stored in the cache.
Rv cachedOrRead(const Requester& r, uint32_t handle, uint32_t type, WireAttribute& out) {
  // The cache works with host attributes and the token with wire values. A number is a CK_ULONG
  // here but 4 bytes on the wire, so both kinds of storage are kept ready and one is chosen by
  // type.
  CK_ULONG word = 0;
  CK_BBOOL flag = 0;
  const bool isUlong = tovelin::isUlongAttribute(type);
  CK_ATTRIBUTE a{type, isUlong ? static_cast<void*>(&word) : static_cast<void*>(&flag),
                 isUlong ? sizeof word : sizeof flag};
  tovelin::ipCache& cache = tovelin::theCache();
  if (cache.readData(r.slot, handle, &a)) {
    // A hit is rebuilt in the shape of a token answer, 4 bytes or 1, so that ulongIn and boolIn
    // treat both sources alike.
    out = WireAttribute(
        type, isUlong ? tovelin::ulongValue(static_cast<uint32_t>(word)) : tovelin::boolValue(flag != 0));
    out.length = isUlong ? 4 : 1;
    out.answered = true;
    return rv::Ok;
  }
  Rv rc = readOne(r, handle, type, out);
  // Failures and empty answers are not stored, so the next call asks the token again.
  if (rc.ok() && out.length >= 0 && !out.value.empty()) {
    if (isUlong) {
      word = tovelin::getLE32(out.value.data());
    } else {
      flag = out.value[0];
    }
    // The attribute already points at word or flag, so filling that variable has filled the
    // attribute.
    cache.writeData(r.slot, handle, &a);
  }
  return rc;
}

// Declared ahead because the two functions call each other: withholdMaterial reads the entries it
// does not withhold through this one.
CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount);

// The key material the key keeps to itself: its entries unavailable, the rest read; 0x11 (exits 19, 20).
std::optional<Exit> withholdMaterial(const Requester& r, CK_SESSION_HANDLE hSession, uint32_t handle,
                                     CK_ATTRIBUTE* t, CK_ULONG count, uint32_t cls) {
  // Returning nullopt means that nothing is withheld and the caller reads the template as a whole.
  // Certificates and data objects take this way at once, without their flags being read.
  if (cls != CKO_SECRET_KEY && cls != CKO_PRIVATE_KEY) return std::nullopt;
  WireAttribute sensitive, extractable;
  Rv rc = cachedOrRead(r, handle, CKA_SENSITIVE, sensitive);
  if (rc.failed()) return fail(17, goneOr(rc));
  rc = cachedOrRead(r, handle, CKA_EXTRACTABLE, extractable);
  if (rc.failed()) return fail(18, goneOr(rc));
  // The material is open only if the token clearly says not sensitive and extractable. A missing
  // or malformed flag falls to the closed side: sensitive by default, not extractable by default.
  if (!boolIn(sensitive).value_or(true) && boolIn(extractable).value_or(false)) return std::nullopt;
  // The entries still to be read, and their places in the host's template. With label and value
  // asked of a sensitive secret key, rest holds the label, where holds 0, and entry 1 is marked
  // unavailable.
  std::vector<CK_ATTRIBUTE> rest;
  std::vector<CK_ULONG> where;
  for (CK_ULONG i = 0; i < count; ++i) {
    const bool material = cls == CKO_SECRET_KEY ? t[i].type == CKA_VALUE : isKeyMaterial(t[i].type);
    if (material) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    } else {
      rest.push_back(t[i]);
      where.push_back(i);
    }
  }
  if (rest.empty()) return fail(20, Rv(CKR_ATTRIBUTE_SENSITIVE));
  // The nested call takes moduleLock again on the same thread, which works because that lock is
  // recursive.
  const CK_RV inner = getAttributeValue(hSession, handle, rest.data(), rest.size());
  // The copies in rest point at the host's own buffers, so values arrive there directly; only the
  // lengths have to be carried back.
  for (size_t i = 0; i < rest.size(); ++i) t[where[i]].ulValueLen = rest[i].ulValueLen;
  // A failure of the remaining entries outweighs the sensitive status. If they were read well, the
  // host still gets CKR_ATTRIBUTE_SENSITIVE, with the readable entries filled in.
  if (inner != CKR_OK) return fail(19, Rv(inner));
  return fail(20, Rv(CKR_ATTRIBUTE_SENSITIVE));
}

CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  return exportCall({"C_GetAttributeValue", 24}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pTemplate == nullptr) return fail(2, rv::ArgumentsBad);
    if (ulCount == 0) return fail(3, rv::ArgumentsBad);
    // Token handles have 32 bits. Without the upper limit the cast below would turn 0x100000005
    // into 5 and address another object.
    if (hObject == 0 || hObject > 0xFFFFFFFFu) return fail(4, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 5, 6, &s)) return *e;
    const Requester r = requesterOf(s);
    const auto handle = static_cast<uint32_t>(hObject);
    if (!tokenPresent(s.slotID)) return fail(7, rv::TokenNotPresent);
    Rv rc = hiddenFrom(s, handle);
    if (rc.failed()) return fail(8, rc);

    // One pass sorts the request: asksMaterial calls for the class and the flags, and neverCached
    // keeps RSA private parts out of the cache in both directions.
    bool asksMaterial = false, asksValue = false, neverCached = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      asksMaterial |= isKeyMaterial(pTemplate[i].type);
      asksValue |= pTemplate[i].type == CKA_VALUE;
      neverCached |= isPrivateComponent(pTemplate[i].type);
    }
    // Stays all-ones unless key material is asked for, so an ordinary request costs no extra read
    // of the class.
    uint32_t cls = 0xFFFFFFFFu;
    if (asksMaterial) {
      WireAttribute a;
      rc = cachedOrRead(r, handle, CKA_CLASS, a);
      if (rc == kTokenNoObject) return fail(15, kObjectGone);
      if (rc.failed()) return fail(16, rc);
      cls = ulongIn(a).value_or(0xFFFFFFFFu);
      if (auto e = withholdMaterial(r, hSession, handle, pTemplate, ulCount, cls)) return *e;
    }
    // Only a certificate's CKA_VALUE may be cached. For keys, data objects and an unknown class
    // the request goes to the token and its answer is not stored.
    if (asksValue && cls != CKO_CERTIFICATE) neverCached = true;

    tovelin::ipCache& cache = tovelin::theCache();
    if (!neverCached) {
      // The cache serves the request only as a whole: the first miss ends the loop and the token
      // is asked for the full template, including entries already found.
      bool all = true;
      for (CK_ULONG i = 0; i < ulCount && all; ++i) all = cache.readData(r.slot, handle, &pTemplate[i]);
      if (all) return done();
    }
    WireTemplate q = toQueries(pTemplate, ulCount);
    rc = tovelin::s_GetAttrVal(r.slot, r.processId, r.session, handle, q, r.flag);
    // Done before the status is tested, because a template can fail for one attribute while others
    // were answered, and the host expects its entries updated in both cases.
    fromAnswers(q, pTemplate);
    if (rc == kTokenNoObject) return fail(22, kObjectGone);
    if (!neverCached && cache.enabled()) {
      bool sensitive = false, extractable = false;
      for (CK_ULONG i = 0; i < ulCount; ++i) {
        sensitive |= pTemplate[i].type == CKA_SENSITIVE;
        extractable |= pTemplate[i].type == CKA_EXTRACTABLE;
        // Judged entry by entry, so good answers are cached even if the call failed for another
        // one. Answers without bytes are skipped, as there is no value to store.
        if (q[i].answered && q[i].length > 0 && !q[i].value.empty())
          cache.writeData(r.slot, handle, &pTemplate[i]);
      }
      // Both flags are fetched along so that a later request for key material finds them cached in
      // withholdMaterial. The results are ignored on purpose: an object without these attributes
      // is no error here.
      if (!(sensitive && extractable)) {
        WireAttribute a;
        cachedOrRead(r, handle, CKA_SENSITIVE, a);
        cachedOrRead(r, handle, CKA_EXTRACTABLE, a);
      }
    }
    // Reported only now, after the usable answers have been handed out and cached.
    if (rc.failed()) return fail(23, rc);
    return done();
  });
}

// A search template that asks for key material finds nothing, and sends nothing.
bool findTemplateIsSecret(const WireTemplate& t) {
  const auto cls = ulongOf(t, CKA_CLASS);
  for (const auto& a : t) {
    if (isPrivateComponent(a.type)) return true;
    // A value is refused if the class names a private or secret key, and also, whatever the class,
    // if it is shorter than 70 bytes. A 32-byte value without class is refused; a 900-byte value
    // with CKO_CERTIFICATE is searched for.
    if (a.type == CKA_VALUE &&
        ((cls && (*cls == CKO_PRIVATE_KEY || *cls == CKO_SECRET_KEY)) || a.value.size() < 70))
      return true;
  }
  return false;
}

// Entries kept in a session's foundHandles. It must not exceed that array's size, since
// C_FindObjects fills and shifts it by this count.
constexpr size_t kFoundHandles = 120;

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return exportCall({"C_CreateObject", 34}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pTemplate == nullptr) return fail(3, rv::ArgumentsBad);
    if (ulCount == 0) return fail(4, rv::ArgumentsBad);
    if (phObject == nullptr) return fail(5, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 6, 8, &s)) return *e;
    const Requester r = requesterOf(s);
    WireTemplate t;
    // From here on the work is done on the module's own copy; defaults and the new label never
    // show in the host's template.
    Rv rc = toWire(pTemplate, ulCount, t);
    if (rc.failed()) return fail(7, rc);
    if (tovelin::isFirmware_3_12(r.slot)) clampTemplate(t);
    // A read-only session may still create session objects, and an absent CKA_TOKEN counts as one.
    if (readOnly(s) && boolOf(t, CKA_TOKEN).value_or(false)) return fail(9, Rv(CKR_SESSION_READ_ONLY));
    if (s.state == CKS_RW_PUBLIC_SESSION && boolOf(t, CKA_PRIVATE).value_or(false))
      return fail(10, rv::UserNotLoggedIn);
    // Collected apart and appended only after the checks, so the template does not grow while
    // pointers into it are in use.
    WireTemplate added;
    if (auto e = completeCreation(r.slot, t, added)) return *e;
    for (auto& a : added) t.push_back(std::move(a));
    uint32_t handle = 0;
    rc = tovelin::s_CreateObj(r.slot, r.processId, r.session, t, &handle, r.flag);
    // *phObject is written only after this test, so a failed creation leaves the host's variable
    // alone.
    if (rc.failed()) return fail(33, rc);
    *phObject = handle;
    refreshFreeMemory(r.slot);
    // A template without class compares unequal here and raises no event.
    if (ulongOf(t, CKA_CLASS) == CKO_CERTIFICATE) certificateEvent(r.slot, 40);
    return done();
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return exportCall({"C_DestroyObject", 8}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (hObject == 0 || hObject > 0xFFFFFFFFu) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 3, 4, &s)) return *e;
    const Requester r = requesterOf(s);
    const auto handle = static_cast<uint32_t>(hObject);
    Rv rc = hiddenFrom(s, handle);
    if (rc.failed()) return fail(5, rc);
    WireAttribute cls;
    // The class must be read before the object goes, because the event at the end depends on it. A
    // failure other than a missing object does not stop the destruction; the class then stays
    // unknown and no event is sent.
    rc = readOne(r, handle, CKA_CLASS, cls);
    if (rc == kObjectGone || rc == kTokenNoObject) return fail(5, kObjectGone);
    rc = tovelin::s_DestroyObj(r.slot, r.processId, r.session, handle, readOnly(s), r.flag);
    if (rc.failed()) {
      WireAttribute again;
      // After a failure the object is looked for again. If it is gone, the aim is reached and the
      // call goes on as a success; otherwise the first error is reported, not that of this second
      // read.
      Rv still = readOne(r, handle, CKA_CLASS, again);
      if (still != kObjectGone && still != kTokenNoObject) {
        // The entry is dropped even though the object may still exist: after a failed destruction
        // the next read should come from the token.
        tovelin::theCache().deleteData(r.slot, handle);
        return fail(7, rc);
      }
    }
    tovelin::theCache().deleteData(r.slot, handle);
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      // findState holds the last handle the search returned. If that object is destroyed, the
      // token could no longer go on from it, so the cursor steps back. Destroying another object
      // leaves the cursor as it is.
      if (rec.findState == tovelin11::kNoSearch || rec.findState != handle || rec.foundCount == 0) return;
      rec.foundHandles[--rec.foundCount] = 0;
      // With 5, 9 and 12 found, destroying 12 leaves 5 and 9 and puts the cursor on 9. With no
      // handle left it becomes 0, the start of a search.
      rec.findState = rec.foundCount ? rec.foundHandles[rec.foundCount - 1] : 0;
    });
    refreshFreeMemory(r.slot);
    if (ulongIn(cls) == CKO_CERTIFICATE) certificateEvent(r.slot, 50);
    return done();
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return exportCall({"C_GetObjectSize", 7}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (hObject == 0 || hObject > 0xFFFFFFFFu) return fail(2, rv::ArgumentsBad);
    if (pulSize == nullptr) return fail(3, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 4, 5, &s)) return *e;
    const Requester r = requesterOf(s);
    const auto handle = static_cast<uint32_t>(hObject);
    // The size of a private object is withheld like its attributes, with the same exit for both
    // steps.
    Rv rc = hiddenFrom(s, handle);
    if (rc.failed()) return fail(6, rc);
    uint32_t size = 0;
    rc = tovelin::s_GetObjSize(r.slot, r.processId, r.session, handle, r.flag, &size);
    if (rc.failed()) return fail(6, goneOr(rc));
    *pulSize = hostUlong(size);
    return done();
  });
}

// The exported name for getAttributeValue, which is a function of its own so that withholdMaterial
// can call it as well.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return getAttributeValue(hSession, hObject, pTemplate, ulCount);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return exportCall({"C_SetAttributeValue", 23}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (pTemplate == nullptr) return fail(2, rv::ArgumentsBad);
    if (ulCount == 0) return fail(3, rv::ArgumentsBad);
    if (hObject == 0 || hObject > 0xFFFFFFFFu) return fail(2, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 4, 5, &s)) return *e;
    const Requester r = requesterOf(s);
    const auto handle = static_cast<uint32_t>(hObject);
    WireTemplate t;
    Rv rc = toWire(pTemplate, ulCount, t);
    if (rc.failed()) return fail(6, rc);
    rc = hiddenFrom(s, handle);
    if (rc.failed()) return fail(7, rc);
    WireAttribute token;
    // Read from the token, not the cache, because this answer decides whether a read-only session
    // may write. Such a session may change session objects only.
    rc = readOne(r, handle, CKA_TOKEN, token);
    if (rc.failed()) return fail(7, goneOr(rc));
    if (readOnly(s) && boolIn(token).value_or(false)) return fail(8, Rv(CKR_SESSION_READ_ONLY));

    const Rv inconsistent{CKR_TEMPLATE_INCONSISTENT};
    // Contradictions within the template itself, found before the object's flags are read. This
    // one needs both attributes present and true.
    if (boolOf(t, CKA_NEVER_EXTRACTABLE) == true && boolOf(t, CKA_EXTRACTABLE) == true)
      return fail(8, inconsistent);
    // Unlike the test above, this also refuses an absent CKA_SENSITIVE: always-sensitive may only
    // be set along with sensitive.
    if (boolOf(t, CKA_ALWAYS_SENSITIVE) == true && boolOf(t, CKA_SENSITIVE) != true)
      return fail(9, inconsistent);
    // One-way attributes: what the object holds decides.
    struct OneWay {
      // The attribute in the host's template that brings the rule into play.
      uint32_t type;
      // The new value the rule is about; the opposite value is let through without a read.
      bool refusedValue;
      // The attribute to read from the object, and with objectValue the content that forbids the
      // change.
      uint32_t objectType;
      bool objectValue;
      // Exit number if that read fails; the refusal itself uses the next one, which is why the
      // rules count in steps of two.
      int exit;
    };
    const OneWay rules[] = {
        {CKA_SENSITIVE, false, CKA_ALWAYS_SENSITIVE, true, 10},
        {CKA_SENSITIVE, false, CKA_SENSITIVE, true, 12},
        {CKA_EXTRACTABLE, true, CKA_NEVER_EXTRACTABLE, true, 14},
        {CKA_EXTRACTABLE, true, CKA_EXTRACTABLE, false, 16},
        {CKA_ALWAYS_SENSITIVE, false, CKA_ALWAYS_SENSITIVE, true, 18},
        {CKA_NEVER_EXTRACTABLE, false, CKA_NEVER_EXTRACTABLE, true, 20},
    };
    for (const OneWay& rule : rules) {
      // An absent attribute is nullopt, which differs from true and from false, so its rules are
      // skipped. Setting CKA_SENSITIVE to false runs the first two: if the object is sensitive now
      // but not always so, the second refuses with exit 13.
      if (boolOf(t, rule.type) != rule.refusedValue) continue;
      WireAttribute now;
      rc = readOne(r, handle, rule.objectType, now);
      // An object type without this attribute is tolerated, since it holds nothing that could
      // forbid the change.
      if (rc.failed() && rc != CKR_ATTRIBUTE_TYPE_INVALID) return fail(rule.exit, goneOr(rc));
      if (boolIn(now) == rule.objectValue) return fail(rule.exit + 1, Rv(CKR_ATTRIBUTE_READ_ONLY));
    }
    rc = tovelin::s_SetAttrVal(r.slot, r.processId, r.session, t, handle, r.flag);
    if (rc.failed()) return fail(22, goneOr(rc));
    tovelin::ipCache& cache = tovelin::theCache();
    // The cache follows only after the token has accepted the change, so it never shows a value
    // that was refused.
    for (CK_ULONG i = 0; i < ulCount; ++i)
      if (!isKeyMaterial(pTemplate[i].type)) cache.writeData(r.slot, handle, &pTemplate[i]);
    return done();
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return exportCall({"C_FindObjectsInit", 7}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // A null template with count 0 is valid and means a search without conditions.
    if (pTemplate == nullptr && ulCount > 0) return fail(2, rv::ArgumentsBad);
    const auto found = sessionTable().find(hSession);
    if (!found) return fail(3, rv::SessionHandleInvalid);
    // An early answer without waiting for moduleLock. It is not final: the same test is repeated
    // on the live record below.
    if (found->activeOperation() != 0) return fail(4, Rv(CKR_OPERATION_ACTIVE));
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 3, 5, &s)) return *e;
    // Shared because C_FindObjects works on a copy of the session record: its copy keeps the
    // template alive even if the search ends meanwhile.
    auto t = std::make_shared<WireTemplate>();
    Rv rc = toWire(pTemplate, ulCount, *t);
    if (rc.failed()) return fail(6, rc);
    if (tovelin::isFirmware_3_12(static_cast<int>(s.slotID))) clampTemplate(*t);
    bool started = false;
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      // Another call may have started an operation since the first test. Testing and setting
      // inside one withSession call keeps two searches from both starting.
      if (rec.activeOperation() != 0) return;
      rec.findTemplate = std::move(t);
      // 0 is a search at its start; kNoSearch is the absence of one.
      rec.findState = 0;
      rec.foundCount = 0;
      std::memset(rec.foundHandles, 0, sizeof rec.foundHandles);
      started = true;
    });
    if (!started) return fail(4, Rv(CKR_OPERATION_ACTIVE));
    return done();
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return exportCall({"C_FindObjects", 9}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (phObject == nullptr) return fail(2, rv::ArgumentsBad);
    if (ulMaxObjectCount == 0) return fail(3, rv::ArgumentsBad);
    if (pulObjectCount == nullptr) return fail(4, rv::ArgumentsBad);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 5, 6, &s)) return *e;
    if (s.findState == kNoSearch || !s.findTemplate) return fail(7, Rv(CKR_OPERATION_NOT_INITIALIZED));
    if (findTemplateIsSecret(*s.findTemplate)) {
      *pulObjectCount = 0;
      // A success with no handles: only the exit number sets it apart. The search stays active, so
      // C_FindObjectsFinal is still due and succeeds.
      return fail(10, rv::Ok);
    }
    const Requester r = requesterOf(s);
    // One step asks for no more than the token's reply and the caller's array can hold.
    const uint32_t maxCount = static_cast<uint32_t>(std::min<CK_ULONG>(ulMaxObjectCount, 2048));
    std::vector<uint32_t> handles(maxCount);
    uint32_t count = 0;
    // findState tells the token where to go on, which is how repeated calls walk through the
    // results.
    Rv rc = tovelin::s_FindObj(r.slot, r.processId, r.session, handles.data(), maxCount, &count, s.findState,
                               *s.findTemplate, r.flag);
    if (rc.failed()) return fail(8, rc);
    for (uint32_t i = 0; i < count; ++i) phObject[i] = handles[i];
    *pulObjectCount = count;
    // The end of the results leaves the cursor alone, so a further call asks again from the same
    // handle.
    if (count == 0) return done();
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      // The record may have changed since the snapshot was taken; a search that has ended must not
      // be revived by setting its cursor.
      if (rec.findState == kNoSearch) return;
      rec.findState = handles[count - 1];
      // Only the last entries serve to step the cursor back: the oldest give way.
      for (uint32_t i = 0; i < count; ++i) {
        // Keeps the newest 120. If a first call returns 121 handles, the last one pushes out the
        // first; memmove is needed because source and target overlap.
        if (rec.foundCount == kFoundHandles) {
          std::memmove(rec.foundHandles, rec.foundHandles + 1,
                       (kFoundHandles - 1) * sizeof rec.foundHandles[0]);
          --rec.foundCount;
        }
        rec.foundHandles[rec.foundCount++] = handles[i];
      }
    });
    return done();
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return exportCall({"C_FindObjectsFinal", 5}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    Session_Record s;
    if (auto e = checkSession(hSession, 2, 3, &s)) return *e;
    bool active = false;
    sessionTable().withSession(hSession, [&](Session_Record& rec) {
      // Must be read before the reset below, since it decides between success and exit 4. The
      // fields are cleared in both cases.
      active = rec.findState != kNoSearch;
      rec.findTemplate.reset();
      std::memset(rec.foundHandles, 0, sizeof rec.foundHandles);
      rec.foundCount = 0;
      rec.findState = kNoSearch;
    });
    if (!active) return fail(4, Rv(CKR_OPERATION_NOT_INITIALIZED));
    return done();
  });
}

// Looks at none of its arguments: before initialisation it answers so, afterwards it is not
// supported.
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return exportCall({"C_CopyObject", 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    return fail(2, rv::FunctionNotSupported);
  });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
  return exportCall({"C_DigestKey", 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    return fail(2, rv::FunctionNotSupported);
  });
}

// Hands over one object event as slot and code, at once with CKF_DONT_BLOCK or after waiting. It
// does not take moduleLock, so a waiting thread does not hold up the other functions.
CK_RV C_WaitForObjectEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot, CK_ULONG mask, CK_ULONG* pEvent) {
  return exportCall({"C_WaitForObjectEvent", 7}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    // Only the certificate bit, 0x01 in the table below, is accepted as a mask.
    if (mask != 1) return fail(1, rv::FunctionNotSupported);
    if (pSlot == nullptr || pEvent == nullptr) return fail(2, rv::ArgumentsBad);
    *pSlot = 0;
    // One waiter at a time in the process.
    static tovelin::Forever<std::mutex> waitLock;
    std::lock_guard<std::mutex> g(waitLock.get());
    tovelin::ObjectEventBlock* block = tovelin::objectEventBlock();
    if (!block) return fail(6, rv::CryptokiNotInitialized);
    int32_t cls = 0, slot = 0, code = 0;
    if (flags & CKF_DONT_BLOCK) {
      // First looks without taking, so that an event of an unwanted class stays pending.
      if (block->eventPending() == 0) return fail(3, rv::NoEvent);
      CK_ULONG bit;
      switch (block->objectClass()) {
        case CKO_DATA:
          bit = 0x20;
          break;
        case CKO_CERTIFICATE:
          bit = 0x01;
          break;
        case CKO_PUBLIC_KEY:
          bit = 0x02;
          break;
        case CKO_PRIVATE_KEY:
          bit = 0x04;
          break;
        case CKO_SECRET_KEY:
          bit = 0x10;
          break;
        default:
          return fail(4, rv::NoEvent);
      }
      // With the mask fixed at 1, only a certificate's event gets past this line: a public key
      // gives 0x02 & 1, which is 0.
      if (!(bit & mask)) return fail(5, rv::NoEvent);
      // The event can be gone between the look and the taking, so this failure is again reported
      // as no event.
      if (!block->takeEvent(&cls, &slot, &code)) return fail(3, rv::NoEvent);
    } else {
      // Drops an earlier event's code first, so the wait is for a new event.
      block->discardEventCode();
      for (;;) {
        // Tested in each round so that a C_Finalize on another thread ends the wait instead of
        // leaving it to run forever.
        if (!isInitialized) return fail(6, rv::CryptokiNotInitialized);
        if (block->eventPending() == 1 && block->eventCode() != -1 && block->takeEvent(&cls, &slot, &code))
          break;
        // The block is polled, so an event is noticed up to about 15 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    }
    *pSlot = static_cast<CK_SLOT_ID>(slot);
    *pEvent = static_cast<CK_ULONG>(code);
    return done();
  });
}

}  // extern "C"
