/*
 * Turns request templates into token objects, holds their attributes to the rules of their class
 * and decides who can see them. A template is parsed from the request bytes, checked and copied
 * into an object by startObject, filled out by completeCreated or completeGenerated, and handed to
 * storeObject, which charges its size and gives it a handle. That order counts: later defaults
 * yield to template values, and the charged size includes the defaults. Erasing gives the memory
 * back and wipes the values, and the bulk removals go through the same eraseObject.
 */
#include "object_store.h"

#include "key_crypto.h"
#include "link_cipher.h"

#include <algorithm>
#include <set>

namespace tovsim {

namespace {

constexpr uint32_t kNoValue = 0xFFFFFFFFu;
constexpr size_t kMaxGenericSecret = 512;
constexpr size_t kClampedLength = 32;  // firmware 3.12 keeps labels, applications and ids this long

bool isUlongType(uint32_t type) {
  return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE ||
         type == CKA_MODULUS_BITS || type == CKA_VALUE_LEN;
}

bool isBoolType(uint32_t type) {
  switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
      return true;
    default:
      return false;
  }
}

// Set by the token alone: what it knows of a key's history.
bool isTokenSet(uint32_t type) {
  return type == CKA_LOCAL || type == CKA_ALWAYS_SENSITIVE || type == CKA_NEVER_EXTRACTABLE;
}

// emplace leaves an existing entry alone, so the template's value wins over the default; setBool
// and setUlong overwrite instead.
void setDefault(TokenObject& o, uint32_t type, const Bytes& value) { o.attributes.emplace(type, value); }
void setDefaultBool(TokenObject& o, uint32_t type, bool value) {
  setDefault(o, type, {value ? uint8_t{1} : uint8_t{0}});
}

bool secretLengthFits(uint32_t type, size_t length) {
  switch (type) {
    case CKK_DES:
      return length == 8;
    case CKK_DES3:
      return length == 24;
    case CKK_AES:
      return length == 16 || length == 24 || length == 32;
    case CKK_GENERIC_SECRET:
      return length >= 1 && length <= kMaxGenericSecret;
    default:
      return false;
  }
}

// Leaves CKA_SENSITIVE and CKA_EXTRACTABLE of private and secret keys to the callers: both callers
// default to extractable, but a created key starts as not sensitive and a generated one as
// sensitive.
void keyDefaults(TokenObject& o, uint32_t cls) {
  setDefault(o, CKA_ID, {});
  setDefaultBool(o, CKA_DERIVE, false);
  if (cls == CKO_PUBLIC_KEY) {
    setDefault(o, CKA_SUBJECT, {});
    for (uint32_t t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED})
      setDefaultBool(o, t, false);
    // A public key answers these too: key wrapping reads them with the class and key type of any key.
    setDefaultBool(o, CKA_SENSITIVE, false);
    setDefaultBool(o, CKA_EXTRACTABLE, true);
    return;
  }
  if (cls == CKO_PRIVATE_KEY) {
    setDefault(o, CKA_SUBJECT, {});
    for (uint32_t t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_ALWAYS_AUTHENTICATE})
      setDefaultBool(o, t, false);
  } else {
    for (uint32_t t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP})
      setDefaultBool(o, t, false);
  }
}

// The value itself fixes CKA_VALUE_LEN; a length in the template is accepted only if it agrees. An
// AES value of 20 bytes fails the length check, and one of 24 bytes with CKA_VALUE_LEN 16 is
// kTemplateInconsistent.
uint32_t completeSecretKey(const TokenState& s, TokenObject& o) {
  const Bytes* value = attribute(o, CKA_VALUE);
  if (!value) return kTemplateIncomplete;
  uint32_t type = keyType(o);
  if (type == CKK_GENERIC_SECRET && !firmwareAtLeast(s, 3, 93)) return kAttributeValueInvalid;
  if (!secretLengthFits(type, value->size())) return kAttributeValueInvalid;
  auto given = ulongAttribute(o, CKA_VALUE_LEN);
  if (given && *given != value->size()) return kTemplateInconsistent;
  setUlong(o, CKA_VALUE_LEN, static_cast<uint32_t>(value->size()));
  return kOk;
}

}  // namespace

uint32_t readTemplate(const Bytes& request, size_t& offset, uint32_t count, Template& out) {
  // An attribute takes at least 8 bytes of header, so 20 bytes left can hold no more than 2.
  // Checking this first keeps a huge count from reaching reserve.
  if (offset > request.size() || count > (request.size() - offset) / 8) return kArgumentsBad;
  out.clear();
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (request.size() - offset < 8) return kArgumentsBad;
    Attribute a;
    a.type = le32(request.data() + offset);
    uint32_t length = le32(request.data() + offset + 4);
    offset += 8;
    // offset never passes the request's size, so the subtraction cannot wrap; comparing offset +
    // length instead could overflow where size_t has 32 bits.
    if (length > request.size() - offset) return kArgumentsBad;
    a.value.assign(request.begin() + offset, request.begin() + offset + length);
    offset += length;
    out.push_back(std::move(a));
  }
  return kOk;
}

uint32_t readLastTemplate(const Bytes& request, size_t offset, uint32_t count, Template& out) {
  if (uint32_t st = readTemplate(request, offset, count, out)) return st;
  return offset == request.size() ? kOk : kArgumentsBad;
}

uint32_t checkTemplate(const TokenState& state, const Template& t) {
  std::set<uint32_t> seen;
  // Exactly 3.12, not 3.12 and later: a label of 33 bytes fails there and passes on 3.13.
  const bool clamped = state.firmware[0] == 3 && state.firmware[1] == 12;
  for (const Attribute& a : t) {
    // insert reports a type that is already there; without this test a repeated type would
    // silently overwrite the first one in startObject.
    if (!seen.insert(a.type).second) return kTemplateInconsistent;
    if (isUlongType(a.type) && a.value.size() != 4) return kAttributeValueInvalid;
    if (isBoolType(a.type) && (a.value.size() != 1 || a.value[0] > 1)) return kAttributeValueInvalid;
    if (clamped && (a.type == CKA_LABEL || a.type == CKA_APPLICATION || a.type == CKA_ID) &&
        a.value.size() > kClampedLength)
      return kAttributeValueInvalid;
  }
  return kOk;
}

const Bytes* findIn(const Template& t, uint32_t type) {
  for (const Attribute& a : t)
    if (a.type == type) return &a.value;
  return nullptr;
}

const Bytes* attribute(const TokenObject& o, uint32_t type) {
  auto it = o.attributes.find(type);
  return it == o.attributes.end() ? nullptr : &it->second;
}

// An attribute that is absent or of the wrong width reads as false, so isSensitive protects a key
// whose CKA_EXTRACTABLE is missing.
bool boolAttribute(const TokenObject& o, uint32_t type) {
  const Bytes* v = attribute(o, type);
  return v && v->size() == 1 && (*v)[0] != 0;
}

std::optional<uint32_t> ulongAttribute(const TokenObject& o, uint32_t type) {
  const Bytes* v = attribute(o, type);
  if (!v || v->size() != 4) return std::nullopt;
  return le32(v->data());
}

void setBool(TokenObject& o, uint32_t type, bool value) {
  o.attributes[type] = {value ? uint8_t{1} : uint8_t{0}};
}

void setUlong(TokenObject& o, uint32_t type, uint32_t value) {
  Bytes b;
  putLe32(b, value);
  o.attributes[type] = b;
}

uint32_t objectClass(const TokenObject& o) { return ulongAttribute(o, CKA_CLASS).value_or(kNoValue); }
uint32_t keyType(const TokenObject& o) { return ulongAttribute(o, CKA_KEY_TYPE).value_or(kNoValue); }

// Certificates and data objects can have a CKA_VALUE too, but there it is no key, hence the choice
// by class first.
bool isKeyMaterial(const TokenObject& o, uint32_t type) {
  switch (objectClass(o)) {
    case CKO_PRIVATE_KEY:
      return type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
             type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT || type == CKA_VALUE;
    case CKO_SECRET_KEY:
      return type == CKA_VALUE;
    default:
      return false;
  }
}

// Either flag is enough: a key with CKA_SENSITIVE false and CKA_EXTRACTABLE false still keeps its
// value back.
bool isSensitive(const TokenObject& o, uint32_t type) {
  return isKeyMaterial(o, type) && (boolAttribute(o, CKA_SENSITIVE) || !boolAttribute(o, CKA_EXTRACTABLE));
}

bool visibleTo(const CommandContext& c, const TokenObject& o, const Owner& who) {
  // The process is compared, not the session, so sessions of one process share their session
  // objects. A login does not lift this.
  if (o.sessionObject && o.ownerProcess != who.process) return false;
  return !boolAttribute(o, CKA_PRIVATE) || c.userAuthenticated();
}

// A hidden object and an unknown handle both give null, so the caller cannot tell them apart.
TokenObject* visibleObject(CommandContext& c, uint32_t handle, const Owner& who) {
  auto it = c.state.objects.find(handle);
  if (it == c.state.objects.end() || !visibleTo(c, it->second, who)) return nullptr;
  return &it->second;
}

uint32_t objectSize(const TokenObject& o) {
  size_t size = 0;
  // Eight bytes stand for type and length, as on the wire. A 4-byte class and a 16-byte value come
  // to 12 + 24 = 36.
  for (const auto& [type, value] : o.attributes) size += 8 + value.size();
  return static_cast<uint32_t>(size);
}

namespace {

// Handles the host gives a meaning of its own (cache markers, "no search") are never handed out.
bool reservedHandle(uint32_t h) { return h == 0 || (h >= 10000 && h <= 10002) || h == 0xFFFFCF08u; }

// With nextHandle at 10000 the loop steps over the reserved handles, returns 10003 if that is free
// and leaves 10004 for the next call.
uint32_t allocateHandle(TokenState& s) {
  while (reservedHandle(s.nextHandle) || s.objects.count(s.nextHandle)) ++s.nextHandle;
  return s.nextHandle++;
}

void wipe(TokenObject& o) {
  for (auto& [type, value] : o.attributes) tovelin::secureWipe(value.data(), value.size());
}

}  // namespace

uint32_t TokenState::insertObject(TokenObject object) {
  uint32_t size = objectSize(object);
  // Stops at zero instead of wrapping. The object goes in even when it does not fit; storeObject
  // is the one that refuses.
  freeMemory = freeMemory > size ? freeMemory - size : 0;
  uint32_t handle = allocateHandle(*this);
  objects.emplace(handle, std::move(object));
  return handle;
}

uint32_t storeObject(TokenState& s, TokenObject o, uint32_t& handle) {
  // An object that fills the free memory exactly still fits. On refusal the values are wiped here
  // and handle stays as it was.
  if (objectSize(o) > s.freeMemory) {
    wipe(o);
    return kDeviceMemory;
  }
  handle = s.insertObject(std::move(o));
  return kOk;
}

void eraseObject(TokenState& s, uint32_t handle) {
  auto it = s.objects.find(handle);
  if (it == s.objects.end()) return;
  // The size is taken from the object as it is now, and the cap keeps free memory from exceeding
  // the total when insertObject had charged less than the full size.
  s.freeMemory = std::min(s.totalMemory, s.freeMemory + objectSize(it->second));
  wipe(it->second);
  s.objects.erase(it);
}

void removeAllObjects(TokenState& s) {
  while (!s.objects.empty()) eraseObject(s, s.objects.begin()->first);
}

void dropSessionObjects(TokenState& s, const std::function<bool(const TokenObject&)>& match) {
  // Handles are gathered first, because erasing inside the loop would invalidate the iterator it
  // stands on.
  std::vector<uint32_t> gone;
  for (const auto& [handle, o] : s.objects)
    if (o.sessionObject && match(o)) gone.push_back(handle);
  for (uint32_t h : gone) eraseObject(s, h);
}

uint32_t startObject(const CommandContext& c, const Template& t, const Owner& who, TokenObject& o) {
  if (uint32_t st = checkTemplate(c.state, t)) return st;
  for (const Attribute& a : t) {
    // Refused whatever its value, even when it would match what the token sets later. On this
    // return o already holds the attributes that came before it.
    if (isTokenSet(a.type)) return kAttributeReadOnly;
    o.attributes[a.type] = a.value;
  }
  setDefaultBool(o, CKA_TOKEN, false);
  o.sessionObject = !boolAttribute(o, CKA_TOKEN);
  if (o.sessionObject) {
    o.ownerProcess = who.process;
    o.ownerSession = who.session;
  }
  return kOk;
}

uint32_t completeCreated(const TokenState& s, TokenObject& o) {
  const uint32_t cls = objectClass(o);
  if (cls == kNoValue) return kTemplateIncomplete;
  if (cls > CKO_SECRET_KEY) return kAttributeValueInvalid;
  setDefaultBool(o, CKA_PRIVATE, cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY);
  setDefaultBool(o, CKA_MODIFIABLE, true);
  setDefault(o, CKA_LABEL, {});

  if (cls == CKO_DATA) {
    setDefault(o, CKA_APPLICATION, {});
    setDefault(o, CKA_VALUE, {});
    return kOk;
  }
  if (cls == CKO_CERTIFICATE) {
    if (!attribute(o, CKA_VALUE)) return kTemplateIncomplete;
    setUlong(o, CKA_CERTIFICATE_TYPE, ulongAttribute(o, CKA_CERTIFICATE_TYPE).value_or(CKC_X_509));
    setDefaultBool(o, CKA_TRUSTED, false);
    setDefault(o, CKA_ID, {});
    setDefault(o, CKA_SUBJECT, {});
    return kOk;
  }

  const uint32_t type = keyType(o);
  if (type == kNoValue) return kTemplateIncomplete;
  keyDefaults(o, cls);
  setDefaultBool(o, CKA_LOCAL, false);
  if (cls == CKO_SECRET_KEY) {
    setDefaultBool(o, CKA_SENSITIVE, false);
    setDefaultBool(o, CKA_EXTRACTABLE, true);
    // Set outright: the value existed outside the token before, so its history stays false even
    // when the template asks for a sensitive, unextractable key.
    setBool(o, CKA_ALWAYS_SENSITIVE, false);
    setBool(o, CKA_NEVER_EXTRACTABLE, false);
    return completeSecretKey(s, o);
  }
  if (cls == CKO_PRIVATE_KEY) {
    setDefaultBool(o, CKA_SENSITIVE, false);
    setDefaultBool(o, CKA_EXTRACTABLE, true);
    setBool(o, CKA_ALWAYS_SENSITIVE, false);
    setBool(o, CKA_NEVER_EXTRACTABLE, false);
  }
  if (type == CKK_RSA) return cls == CKO_PUBLIC_KEY ? rsaCheckPublic(o) : rsaCompletePrivate(o);
  if (type == CKK_EC) {
    if (s.firmware[0] < 5) return kAttributeValueInvalid;
    return cls == CKO_PUBLIC_KEY ? ecCheckPublic(o) : ecCheckPrivate(o);
  }
  return kAttributeValueInvalid;
}

void completeGenerated(TokenObject& o, uint32_t cls) {
  setDefaultBool(o, CKA_PRIVATE, cls != CKO_PUBLIC_KEY);
  setDefaultBool(o, CKA_MODIFIABLE, true);
  setDefault(o, CKA_LABEL, {});
  keyDefaults(o, cls);
  setBool(o, CKA_LOCAL, true);
  if (cls != CKO_PUBLIC_KEY) {
    setDefaultBool(o, CKA_SENSITIVE, true);
    setDefaultBool(o, CKA_EXTRACTABLE, true);
    // Read after the defaults are in, so the history matches the final values: with
    // CKA_EXTRACTABLE false in the template and no CKA_SENSITIVE, both history flags become true.
    setBool(o, CKA_ALWAYS_SENSITIVE, boolAttribute(o, CKA_SENSITIVE));
    setBool(o, CKA_NEVER_EXTRACTABLE, !boolAttribute(o, CKA_EXTRACTABLE));
  }
}

uint32_t checkPrivateAccess(const CommandContext& c, const TokenObject& o) {
  return boolAttribute(o, CKA_PRIVATE) && !c.userAuthenticated() ? kUserNotLoggedIn : kOk;
}

}  // namespace tovsim
