// Object commands: create, change, destroy, measure, read, wrap-read and find; session clean-up.
#include "object_store.h"

#include "link_cipher.h"

namespace tovsim {

namespace {

// Attributes that fix what an object is; a change to another value is refused.
bool isFixed(const TokenObject& o, uint32_t type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
    case CKA_VALUE_LEN:
      return true;
    case CKA_VALUE: {
      uint32_t cls = objectClass(o);
      return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    }
    default:
      return isKeyMaterial(o, type);
  }
}

// 6: 2 owner; 6 count; 10 attributes. Reply: the new handle.
void createObject(CommandContext& c) {
  if (!c.has(10)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  Template t;
  if (uint32_t st = readLastTemplate(c.request, 10, c.u32(6), t)) return c.fail(st);
  TokenObject o;
  uint32_t handle = 0;
  uint32_t st = startObject(c, t, who, o);
  if (!st) st = completeCreated(c.state, o);
  if (!st) st = checkPrivateAccess(c, o);
  if (!st) st = storeObject(c.state, std::move(o), handle);
  if (st) return c.fail(st);
  c.putU32(handle);
}

// 16: 2 owner; 6 handle; 10 count; 14 attributes. All or nothing.
void setAttributes(CommandContext& c) {
  if (!c.has(14)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  Template t;
  if (uint32_t st = readLastTemplate(c.request, 14, c.u32(10), t)) return c.fail(st);
  TokenObject* o = visibleObject(c, c.u32(6), who);
  if (!o) return c.fail(kObjectHandleInvalid);
  if (uint32_t st = checkTemplate(c.state, t)) return c.fail(st);
  const bool modifiable = boolAttribute(*o, CKA_MODIFIABLE);
  for (const Attribute& a : t) {
    const Bytes* now = attribute(*o, a.type);
    const bool same = now && *now == a.value;
    if (same) continue;
    if (!modifiable || isFixed(*o, a.type)) return c.fail(kAttributeReadOnly);
    // One way only: a key once sensitive stays so, and one once unextractable stays so.
    if (a.type == CKA_SENSITIVE && a.value[0] == 0 && boolAttribute(*o, CKA_SENSITIVE))
      return c.fail(kAttributeReadOnly);
    if (a.type == CKA_EXTRACTABLE && a.value[0] == 1 && now && !boolAttribute(*o, CKA_EXTRACTABLE))
      return c.fail(kAttributeReadOnly);
  }
  TokenObject changed = *o;
  for (const Attribute& a : t) changed.attributes[a.type] = a.value;
  const uint32_t before = objectSize(*o), after = objectSize(changed);
  if (after > before && after - before > c.state.freeMemory) return c.fail(kDeviceMemory);
  c.state.freeMemory = std::min(c.state.totalMemory, c.state.freeMemory + before - after);
  *o = std::move(changed);
}

// 7: 2 read-only session (1 byte); 3 owner; 7 handle.
void destroyObject(CommandContext& c) {
  if (c.request.size() != 11 || c.u8(2) > 1) return c.fail(kArgumentsBad);
  const uint32_t handle = c.u32(7);
  TokenObject* o = visibleObject(c, handle, c.owner(3));
  if (!o) return c.fail(kObjectHandleInvalid);
  if (c.u8(2) == 1 && !o->sessionObject) return c.fail(kSessionReadOnly);
  eraseObject(c.state, handle);
}

// 8: 2 owner; 6 handle. Reply: the object's size.
void getObjectSize(CommandContext& c) {
  if (c.request.size() != 10) return c.fail(kArgumentsBad);
  TokenObject* o = visibleObject(c, c.u32(6), c.owner(2));
  if (!o) return c.fail(kObjectHandleInvalid);
  c.putU32(objectSize(*o));
}

// 9 and 119: 2 owner; 6 handle; 10 count; 14 queries (type, capacity, 1 byte: buffer given).
// Each answer: type, reported length (-1: no value), data size, data.
void readAttributes(CommandContext& c, bool forWrapping) {
  if (!c.has(14)) return c.fail(kArgumentsBad);
  const uint32_t count = c.u32(10);
  if (count > (c.request.size() - 14) / 9 || c.request.size() != 14 + size_t{9} * count)
    return c.fail(kArgumentsBad);
  const TokenObject* o = visibleObject(c, c.u32(6), c.owner(2));
  if (!o) return c.fail(kObjectHandleInvalid);

  bool sensitive = false, unknown = false, tooSmall = false, unwrappable = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t q = 14 + size_t{9} * i;
    const uint32_t type = c.u32(q), capacity = c.u32(q + 4);
    const bool wantsValue = c.u8(q + 8) != 0;
    c.putU32(type);
    const Bytes* value = attribute(*o, type);
    bool withheld = false;
    if (value && forWrapping && isKeyMaterial(*o, type)) {
      // Wrapping reads key material of extractable keys, sensitive or not; the sensitive values leave
      // the token only over an enciphered link.
      if (!boolAttribute(*o, CKA_EXTRACTABLE)) {
        withheld = unwrappable = true;
      } else if (isSensitive(*o, type) && !c.userAuthenticated()) {
        withheld = sensitive = true;
      }
    } else if (value && isSensitive(*o, type)) {
      withheld = sensitive = true;
    }
    if (!value || withheld) {
      unknown |= !value;
      c.putU32(0xFFFFFFFFu);
      c.putU32(0);
      continue;
    }
    c.putU32(static_cast<uint32_t>(value->size()));
    if (!wantsValue || capacity < value->size()) {
      tooSmall |= wantsValue;
      c.putU32(0);
      continue;
    }
    c.putU32(static_cast<uint32_t>(value->size()));
    c.put(value->data(), value->size());
  }
  if (unwrappable)
    c.status = kKeyNotWrappable;
  else if (sensitive)
    c.status = kAttributeSensitive;
  else if (unknown)
    c.status = kAttributeTypeInvalid;
  else if (tooSmall)
    c.status = kBufferTooSmall;
}

void getAttributes(CommandContext& c) { readAttributes(c, false); }
void getWrapKeyAttributes(CommandContext& c) { readAttributes(c, true); }

bool matches(const TokenObject& o, const Template& t) {
  for (const Attribute& a : t) {
    const Bytes* v = attribute(o, a.type);
    // Key material kept secret is never compared, so a search cannot probe it.
    if (!v || *v != a.value || isSensitive(o, a.type)) return false;
  }
  return true;
}

// 11: 2 owner; 6 maximum count; 10 cursor; 14 template count; 18 attributes. Reply: count and the
// handles, ascending, of the visible objects that match and lie after the cursor.
void findObjects(CommandContext& c) {
  if (!c.has(18)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  const uint32_t maxCount = c.u32(6), cursor = c.u32(10);
  Template t;
  if (uint32_t st = readLastTemplate(c.request, 18, c.u32(14), t)) return c.fail(st);
  if (uint32_t st = checkTemplate(c.state, t)) return c.fail(st);
  Bytes handles;
  uint32_t found = 0;
  for (auto it = c.state.objects.upper_bound(cursor); it != c.state.objects.end() && found < maxCount; ++it) {
    if (!visibleTo(c, it->second, who) || !matches(it->second, t)) continue;
    putLe32(handles, it->first);
    ++found;
  }
  c.putU32(found);
  c.put(handles.data(), handles.size());
}

// 71: 2-4 process id (24 bits); 5 session byte, 255 for every session of the process.
void autoDeleteSessionObjs(CommandContext& c) {
  if (c.request.size() != 6) return c.fail(kArgumentsBad);
  const uint32_t process = c.u32(2) & 0xFFFFFF;
  const uint8_t session = c.u8(5);
  auto mine = [&](uint32_t owner, uint8_t ownerSession) {
    return (owner & 0xFFFFFF) == process && (session == 255 || ownerSession == session);
  };
  dropSessionObjects(c.state, [&](const TokenObject& o) { return mine(o.ownerProcess, o.ownerSession); });
  for (auto it = c.power.hmac.begin(); it != c.power.hmac.end();) {
    if (mine(it->second.ownerProcess, it->second.ownerSession)) {
      tovelin::secureWipe(it->second.keyBlock.data(), it->second.keyBlock.size());
      it = c.power.hmac.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void addObjectCommands(CommandTable& t) {
  t.add(6, "CreateObj", createObject);
  t.add(16, "SetAttrVal", setAttributes);
  t.add(7, "DestroyObj", destroyObject);
  t.add(8, "GetObjSize", getObjectSize);
  t.add(9, "GetAttrVal", getAttributes);
  t.add(119, "GetWrapKeyAttribs", getWrapKeyAttributes,
        [](const TokenState& s) { return firmwareAbove(s, 3, 76); });
  t.add(11, "FindObj", findObjects);
  t.add(71, "AutoDeleteSessionObjs", autoDeleteSessionObjs, firmwareWithSessionId);
}

}  // namespace tovsim
