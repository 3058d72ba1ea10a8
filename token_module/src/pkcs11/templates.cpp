/*
 * Converts attribute templates between the caller's memory and the module's own copies, and reads
 * single values from those copies. A template going in passes through toWire, which checks and
 * copies each entry. A read goes through toQueries, then the token, then fromAnswers, which relies
 * on the answers standing in the same order as the caller's entries. Numeric attributes change
 * width on the way, so both directions treat them apart from plain bytes.
 */
#include "templates.h"

#include <cstring>

#include "wire.h"

namespace tovelin11 {

bool isBoolAttribute(CK_ATTRIBUTE_TYPE type) {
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

// Stops at the first bad entry, and `out` then still holds the entries before it, so a caller must
// not use it after a failure.
Rv toWire(const CK_ATTRIBUTE* t, CK_ULONG count, WireTemplate& out) {
  out.clear();
  if (count > 0 && t == nullptr) return rv::ArgumentsBad;
  out.reserve(count);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    if (a.type > 0xFFFFFFFFu) return Rv(CKR_ATTRIBUTE_TYPE_INVALID);
    const auto type = static_cast<uint32_t>(a.type);
    if (a.ulValueLen > 0 && a.pValue == nullptr) return Rv(CKR_ATTRIBUTE_VALUE_INVALID);
    if (tovelin::isUlongAttribute(type)) {
      uint64_t v;
      if (a.ulValueLen == sizeof(CK_ULONG)) {
        // Copied with memcpy because the caller's pointer need not be aligned for a CK_ULONG.
        CK_ULONG u;
        std::memcpy(&u, a.pValue, sizeof u);
        v = u;
      } else if (a.ulValueLen == 4) {
        uint32_t u;
        std::memcpy(&u, a.pValue, sizeof u);
        v = u;
      } else {
        return Rv(CKR_ATTRIBUTE_VALUE_INVALID);
      }
      // The wire form has 4 bytes, so a larger number is refused and not cut: 0x100000001 would
      // otherwise arrive as 1.
      if (v > 0xFFFFFFFFu) return Rv(CKR_ATTRIBUTE_VALUE_INVALID);
      out.emplace_back(type, tovelin::ulongValue(static_cast<uint32_t>(v)));
    } else if (isBoolAttribute(type)) {
      if (a.ulValueLen != 1) return Rv(CKR_ATTRIBUTE_VALUE_INVALID);
      out.emplace_back(type, std::vector<uint8_t>{*static_cast<const uint8_t*>(a.pValue)});
    } else {
      if (a.ulValueLen > 0xFFFFFFFFu) return Rv(CKR_ATTRIBUTE_VALUE_INVALID);
      const auto* p = static_cast<const uint8_t*>(a.pValue);
      out.emplace_back(type,
                       a.ulValueLen ? std::vector<uint8_t>(p, p + a.ulValueLen) : std::vector<uint8_t>());
    }
  }
  return rv::Ok;
}

// Expects `count` readable entries; unlike toWire it does not check `t` for null.
WireTemplate toQueries(const CK_ATTRIBUTE* t, CK_ULONG count) {
  WireTemplate out(count);
  for (CK_ULONG i = 0; i < count; ++i) {
    WireAttribute& q = out[i];
    q.type = static_cast<uint32_t>(t[i].type);
    q.wantValue = t[i].pValue != nullptr;
    // A number takes 4 bytes on the wire but sizeof(CK_ULONG) in the caller's buffer. Where that
    // is 8, a buffer of 8 gives capacity 4 and a buffer of 4 gives 0.
    if (tovelin::isUlongAttribute(q.type))
      q.capacity = q.wantValue && t[i].ulValueLen >= sizeof(CK_ULONG) ? 4 : 0;
    else
      q.capacity = q.wantValue ? static_cast<uint32_t>(std::min<CK_ULONG>(t[i].ulValueLen, 0xFFFFFFFFu)) : 0;
  }
  return out;
}

void fromAnswers(const WireTemplate& answers, CK_ATTRIBUTE* t) {
  for (size_t i = 0; i < answers.size(); ++i) {
    const WireAttribute& a = answers[i];
    // An entry without an answer keeps the length the caller put in.
    if (!a.answered) continue;
    CK_ATTRIBUTE& c = t[i];
    if (a.length < 0) {
      c.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    if (tovelin::isUlongAttribute(a.type)) {
      // The caller's room is tested before ulValueLen is overwritten below; the other order would
      // compare the answer with itself.
      if (c.pValue && a.value.size() == 4 && c.ulValueLen >= sizeof(CK_ULONG)) {
        CK_ULONG v = tovelin::getLE32(a.value.data());
        std::memcpy(c.pValue, &v, sizeof v);
      }
      c.ulValueLen = sizeof(CK_ULONG);
      continue;
    }
    if (c.pValue && !a.value.empty() && a.value.size() <= c.ulValueLen)
      std::memcpy(c.pValue, a.value.data(), a.value.size());
    // Set even when the value did not fit, so the caller learns the size to provide.
    c.ulValueLen = static_cast<CK_ULONG>(a.length);
  }
}

// Gives nothing when the attribute is absent or shorter than 4 bytes, so a caller can tell a
// missing value from a 0.
std::optional<uint32_t> ulongOf(const WireTemplate& t, uint32_t type) {
  const WireAttribute* a = tovelin::findAttribute(t, type);
  if (!a || a->value.size() < 4) return std::nullopt;
  return tovelin::getLE32(a->value.data());
}

std::optional<bool> boolOf(const WireTemplate& t, uint32_t type) {
  const WireAttribute* a = tovelin::findAttribute(t, type);
  if (!a || a->value.empty()) return std::nullopt;
  return a->value[0] != 0;
}

Requester requesterOf(const Session_Record& s) {
  const int slot = static_cast<int>(s.slotID);
  return {slot, s.processId, static_cast<uint32_t>(s.handle), isSlotLoggedIn(slot) ? 1 : 0};
}

// Longer values are cut, not refused: a label of 40 bytes keeps its first 32.
void clampTemplate(WireTemplate& t) {
  for (auto& a : t)
    if ((a.type == CKA_LABEL || a.type == CKA_APPLICATION || a.type == CKA_ID) && a.value.size() > 32)
      a.value.resize(32);
}

}  // namespace tovelin11
