/*
 * Answers and sets named card properties. CardGetProperty and CardSetProperty look the name up in
 * CardPropertyTable, pack their arguments into an Args and call the row's getter or setter, which
 * checks flags and buffer size for itself. Most getters return constants, while others read the
 * vendor context, the free space or the policy in the registry. CardGetPinInfo also stores that
 * policy in the state behind pinCache(), which the login calls use later. CardQueryKeySizes is a
 * separate entry point that shares its limits with the key size property through keySizesFor.
 */
#include <cstring>
#include <optional>
#include <string>

#include "api_trace.h"
#include "cryptool.h"
#include "entry_points.h"
#include "pin_cache.h"
#include "plat/registry.h"
#include "vendor_context.h"

namespace quill {

// The one state shared by the PIN and property calls, created on first use. It belongs to the
// module and not to a card, so what one card's calls leave in it is seen by another's.
PinCacheState& pinCache() {
  static PinCacheState state;
  return state;
}

namespace {

constexpr DWORD kMinKeyBits = 1024, kDefaultKeyBits = 1024, kMaxKeyBits = 4096;
// A bit set of PIN IDs: 0x0A is (1 << 1) | (1 << 3), so PINs 1 and 3. These are the IDs that
// CardGetPinInfo and CardGetPinStrengthVerify accept; change them together.
constexpr DWORD kPinSetDigsigNonrep = 0x0A;
constexpr DWORD kPinStrengthPlaintext = 1;
constexpr DWORD kKeyImportPlainText = 1;
constexpr DWORD kCacheModeNoCache = 3;

// The arguments of one property call, in a single shape so that all handlers fit the same table.
struct Args {
  PCARD_DATA card;
  PBYTE data;
  DWORD size;  // cbData for getters, cbDataLen for setters
  // Null when a setter is called; only getters may write through it.
  DWORD* outLen;
  // Meaning depends on the property: a key spec for key sizes, a PIN ID for PIN information and
  // strength, and for most others a value that must be 0.
  DWORD flags;
  const char* tag;
};

DWORD invalidParam(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

// Writes the size first, then checks the buffer (the rows marked so).
DWORD answer(const Args& a, const void* value, DWORD size, DWORD shortResult = ERROR_INSUFFICIENT_BUFFER) {
  *a.outLen = size;
  // The needed size is already out, so the caller can allocate and ask again. A DWORD property
  // asked for with 2 bytes reports 4 and leaves the buffer untouched.
  if (a.size < size) return shortResult;
  memcpy(a.data, value, size);
  return SCARD_S_SUCCESS;
}

// For DWORD properties that take no flags. The flags are checked before anything is written, so a
// refusal leaves the caller's length alone.
DWORD answerDword(const Args& a, DWORD v) {
  if (a.flags != 0) return invalidParam(a.tag, "dwFlags");
  return answer(a, &v, sizeof v);
}

DWORD keySizesFor(DWORD keySpec, CARD_KEY_SIZES* out, const char* tag, const char* what) {
  // Both specs get the same limits: version 1, 1024 bits as minimum and default, 4096 as maximum,
  // and an increment of 0.
  if (keySpec == 1 || keySpec == 2) {
    *out = {1, kMinKeyBits, kDefaultKeyBits, kMaxKeyBits, 0};
    return SCARD_S_SUCCESS;
  }
  // Tells a spec that is recognised but not supported from a meaningless one: 5 gives
  // SCARD_E_UNSUPPORTED_FEATURE, while 0 and 9 fall through to SCARD_E_INVALID_PARAMETER.
  if (keySpec >= 3 && keySpec <= 8) {
    rdrsvc::traceLog(tag, "Unsupported parameter [%s][%d]", what, static_cast<int>(keySpec));
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  rdrsvc::traceLog(tag, "Invalid parameter [%s][%d]", what, static_cast<int>(keySpec));
  return SCARD_E_INVALID_PARAMETER;
}

// Reads a number under the policy key. A missing value and one that is not exactly four bytes long
// both come back empty, so callers have one case to handle.
std::optional<uint32_t> registryDword(const char* name) {
  auto v = plat::registryGetValue(plat::RegistryHive::LocalMachine, kPolicyKey, name);
  if (!v || v->size() != 4) return std::nullopt;
  uint32_t out = 0;
  memcpy(&out, v->data(), 4);
  return out;
}

typedef DWORD (*Getter)(const Args&);
typedef DWORD (*Setter)(const Args&);

DWORD CardGetFreeSpace(const Args& a) {
  rdrsvc::traceLog("CardGetFreeSpace", "GET Property: [CP_CARD_FREE_SPACE]");
  if (a.flags != 0) return invalidParam(a.tag, "dwFlags");
  if (!vendorOf(a.card)) return SCARD_E_INVALID_HANDLE;
  // The size is tested before the card is asked. This getter has its own result for a short buffer
  // and, unlike answer(), does not report the size needed.
  if (a.size <= 15) return SCARD_E_INSUFFICIENT_BUFFER;
  CARD_FREE_SPACE_INFO fs{};
  // Filled into a local first, so a failed query leaves the caller's buffer and length unchanged.
  DWORD rv = freeSpaceOf(a.card, &fs);
  if (rv != SCARD_S_SUCCESS) return rv;
  memcpy(a.data, &fs, sizeof fs);
  *a.outLen = sizeof fs;
  return SCARD_S_SUCCESS;
}

DWORD CardGetCapabilities(const Args& a) {
  rdrsvc::traceLog("CardGetCapabilities", "GET Property: [CP_CARD_CAPABILITIES]");
  if (a.flags != 0) return invalidParam(a.tag, "dwFlags");
  CARD_CAPABILITIES caps{1, 1, 1};
  return answer(a, &caps, sizeof caps);
}

DWORD CardGetKeysizes(const Args& a) {
  rdrsvc::traceLog("CardGetKeysizes", "GET Property: [CP_CARD_KEYSIZES]");
  CARD_KEY_SIZES sizes{};
  // dwFlags carries the key spec here, so 0 is not a neutral value: it is refused as an invalid
  // spec.
  DWORD rv = keySizesFor(a.flags, &sizes, "CardGetKeysizes", "dwFlags");
  if (rv != SCARD_S_SUCCESS) return rv;
  return answer(a, &sizes, sizeof sizes);
}

DWORD CardGetReadOnly(const Args& a) {
  rdrsvc::traceLog("CardGetReadOnly", "GET Property: [CP_CARD_READ_ONLY]");
  return answerDword(a, 0);
}

DWORD CardGetCacheMode(const Args& a) {
  rdrsvc::traceLog("CardGetCacheMode", "GET Property: [CP_CARD_CACHE_MODE]");
  return answerDword(a, kCacheModeNoCache);
}

DWORD CardGetSupportsWinX509Enrollment(const Args& a) {
  rdrsvc::traceLog("CardGetSupportsWinX509Enrollment", "GET Property: [CP_SUPPORTS_WIN_X509_ENROLLMENT]");
  return answerDword(a, 1);
}

// The identifier and the serial number are the same bytes, vs->cardid; the guid argument only
// picks the log text for a short buffer.
DWORD cardIdAnswer(const Args& a, const char* tag, bool guid) {
  if (a.flags != 0) return invalidParam(a.tag, "dwFlags");
  auto* vs = vendorOf(a.card);
  if (!vs) return SCARD_E_INVALID_HANDLE;
  *a.outLen = kCardIdSize;
  if (a.size < kCardIdSize) {
    if (guid)
      rdrsvc::traceLog(tag, "Insufficient buffer [%d][%d]", static_cast<int>(a.size), int(kCardIdSize));
    else
      rdrsvc::traceLog(tag, "Insufficent Memory!");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(a.data, vs->cardid, kCardIdSize);
  return SCARD_S_SUCCESS;
}

DWORD CardGetGuid(const Args& a) {
  rdrsvc::traceLog("CardGetGuid", "GET Property: [CP_CARD_GUID]");
  return cardIdAnswer(a, "CardGetGuid", true);
}

DWORD CardGetSerialNo(const Args& a) {
  rdrsvc::traceLog("CardGetSerialNo", "GET Property: [CP_CARD_SERIAL_NO]");
  return cardIdAnswer(a, "CardGetSerialNo", false);
}

// Describes PIN 1 or 3 and, as a side effect, loads the cache policy into the shared state. The
// policy is read again on each call that gets past the checks, so a registry change is picked up
// the next time this property is asked for.
DWORD CardGetPinInfo(const Args& a) {
  const char* tag = "CardGetPinInfo";
  rdrsvc::traceLog(tag, "GET Property: [CP_CARD_PIN_INFO]");
  // Both tests give the same result and differ only in the log line: 9 stops here, 5 at the next
  // one.
  if (a.flags > 8) {
    rdrsvc::traceLog(tag, "Invalid parameter [dwFlags = %d]", static_cast<int>(a.flags));
    return SCARD_E_INVALID_PARAMETER;
  }
  if (a.flags != 1 && a.flags != 3) {
    rdrsvc::traceLog(tag, "Invalid parameter [dwFlags][%d]", static_cast<int>(a.flags));
    return SCARD_E_INVALID_PARAMETER;
  }
  *a.outLen = sizeof(PIN_INFO);
  // Returns before the registry is read, so a call that only asks for the size does not touch the
  // shared policy.
  if (a.size < sizeof(PIN_INFO)) {
    rdrsvc::traceLog(tag, "Insufficient buffer [%d][%d]", static_cast<int>(a.size), int(sizeof(PIN_INFO)));
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // These defaults stand when the policy key or its value is missing. In that case the shared
  // state also keeps the policy it had.
  PIN_CACHE_POLICY_TYPE type = PinCacheNormal;
  DWORD info = kDefaultCacheTime;
  if (!plat::registryKeyExists(plat::RegistryHive::LocalMachine, kPolicyKey)) {
    rdrsvc::traceLog(tag, "Can't open policy reg. Error = %d", 2);
  } else if (auto policy = registryDword("PinCachePolicy"); !policy) {
    rdrsvc::traceLog(tag, "Can't find policy val. Error = %d", 2);
  } else {
    PinCacheState& cache = pinCache();
    // Stored as read, even when the value is not one known below; CardAuthenticateEx acts on
    // kPolicyTimed alone and ignores the rest.
    cache.policy = *policy;
    // Policies 0, 2 and 3 carry no time, so the default is dropped; the last branch sets its own.
    info = 0;
    if (*policy == 0) {
      type = PinCacheNormal;
    } else if (*policy == 2) {
      type = PinCacheNone;
    } else if (*policy == 3) {
      type = PinCacheAlwaysPrompt;
    } else {
      if (*policy == kPolicyTimed)
        rdrsvc::traceLog(tag, "Timed pin caching is enabled.");
      else
        rdrsvc::traceLog(tag, "Invalid value for pin cache policy.");
      auto time = registryDword("PinCacheTime");
      if (!time) rdrsvc::traceLog(tag, "Can't find cache time val. Error = %d", 2);
      // Read as signed so that a huge value counts as negative: 0xFFFFFFFF is -1 and gives the
      // default, as does a missing value, while 0 and 300 are kept.
      uint32_t t = time && static_cast<int32_t>(*time) >= 0 ? *time : kDefaultCacheTime;
      cache.cacheTime = t;
      info = t;
      // The timed policy is reported as normal caching, since the time limit is applied by
      // CardAuthenticateEx itself.
      type = PinCacheNormal;
    }
    rdrsvc::traceLog(tag, "Pin cache time = %d", static_cast<int>(info));
  }
  DWORD change = 0;
  // The permission is a bit set of PIN IDs, and each PIN may change only itself: 1 << 1 is 0x02
  // and 1 << 3 is 0x08.
  if (a.flags == 1) {
    rdrsvc::traceLog(tag, "dwflags: ROLE_DIGSIG ");
    change = 0x02;
  } else {
    rdrsvc::traceLog(tag, "dwflags: ROLE_NONREP ");
    change = 0x08;
  }
  PIN_INFO pin{};
  // Has to be read before the final copy, which overwrites the caller's whole structure, version
  // included.
  memcpy(&pin.dwVersion, a.data, sizeof pin.dwVersion);  // left as the caller set it
  pin.PinType = AlphaNumericPinType;
  pin.PinPurpose = AuthenticationPin;
  pin.dwChangePermission = change;
  pin.dwUnblockPermission = 0;
  pin.PinCachePolicy = {6, type, info};
  pin.dwFlags = 0;
  memcpy(a.data, &pin, sizeof pin);
  return SCARD_S_SUCCESS;
}

DWORD CardGetListPins(const Args& a) {
  rdrsvc::traceLog("CardGetListPins", "GET Property: [CP_CARD_LIST_PINS]");
  rdrsvc::traceLog("CardGetListPins", "PINSET:[%d]", static_cast<int>(kPinSetDigsigNonrep));
  return answerDword(a, kPinSetDigsigNonrep);
}

// The state can't be queried: the answer is an error whatever the arguments, and the length is not
// written.
DWORD CardGetAuthenticatedState(const Args&) {
  rdrsvc::traceLog("CardGetAuthenticatedState", "GET Property: [CP_CARD_AUTHENTICATED_STATE]");
  return SCARD_E_INVALID_PARAMETER;
}

DWORD CardGetPinStrengthVerify(const Args& a) {
  rdrsvc::traceLog("CardGetPinStrengthVerify", "GET Property: [CP_CARD_PIN_STRENGTH_VERIFY]");
  if (a.flags != 1 && a.flags != 3) {
    rdrsvc::traceLog("CardGetPinStrengthVerify", "Invalid parameter [dwFlags][%d]",
                     static_cast<int>(a.flags));
    return SCARD_E_INVALID_PARAMETER;
  }
  DWORD v = kPinStrengthPlaintext;
  // Goes through answer() because dwFlags holds the PIN ID, and answerDword would refuse any value
  // but 0.
  return answer(a, &v, sizeof v);
}

// Shared by the getters of properties that are known by name but have no value; buffer and length
// stay untouched.
DWORD unsupportedGet(const char* handler, const char* property) {
  rdrsvc::traceLog(handler, "GET Property: [%s]", property);
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD CardGetPinStrengthChange(const Args&) {
  return unsupportedGet("CardGetPinStrengthChange", "CP_CARD_PIN_STRENGTH_CHANGE");
}
DWORD CardGetPinStrengthUnblock(const Args&) {
  return unsupportedGet("CardGetPinStrengthUnblock", "CP_CARD_PIN_STRENGTH_UNBLOCK");
}
DWORD CardGetParentWindow(const Args&) { return unsupportedGet("CardGetParentWindow", "CP_PARENT_WINDOW"); }
DWORD CardGetPinContextString(const Args&) {
  return unsupportedGet("CardGetPinContextString", "CP_PIN_CONTEXT_STRING");
}

DWORD CardGetImportSupport(const Args& a) {
  rdrsvc::traceLog("CardGetImportSupport", "GET Property: [CP_KEY_IMPORT_SUPPORT]");
  return answerDword(a, kKeyImportPlainText);
}

// Logs the attempt and hands back a fixed result. The setters built on it never look at their
// arguments, so a null buffer does no harm there.
DWORD setResult(const char* handler, const char* property, DWORD rv) {
  rdrsvc::traceLog(handler, "SET Property: [%s]", property);
  return rv;
}
// Defines a setter with a fixed result; #handler puts the function's own name in the log.
#define QUILL_SETTER(handler, property, rv) \
  DWORD handler(const Args&) { return setResult(#handler, property, rv); }
// The refusal differs by property, between invalid parameter, security violation and unsupported
// feature. Callers can see the difference, so keep each code when editing a row.
QUILL_SETTER(CardSetFreeSpace, "CP_CARD_FREE_SPACE", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetCapabilities, "CP_CARD_CAPABILITIES", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetKeysizes, "CP_CARD_KEYSIZES", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetReadOnly, "CP_CARD_READ_ONLY", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetCacheMode, "CP_CARD_CACHE_MODE", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetSupportsWinX509Enrollment, "CP_SUPPORTS_WIN_X509_ENROLLMENT", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetGuid, "CP_CARD_GUID", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetSerialNo, "CP_CARD_SERIAL_NO", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetPinInfo, "CP_CARD_PIN_INFO", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetListPins, "CP_CARD_LIST_PINS", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetAuthenticatedState, "CP_CARD_AUTHENTICATED_STATE", SCARD_E_INVALID_PARAMETER)
QUILL_SETTER(CardSetPinStrengthVerify, "CP_CARD_PIN_STRENGTH_VERIFY", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetPinStrengthChange, "CP_CARD_PIN_STRENGTH_CHANGE", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetPinStrengthUnblock, "CP_CARD_PIN_STRENGTH_UNBLOCK", SCARD_W_SECURITY_VIOLATION)
QUILL_SETTER(CardSetImportSupport, "CP_KEY_IMPORT_SUPPORT", SCARD_E_UNSUPPORTED_FEATURE)
#undef QUILL_SETTER

// Linux has no windows: a handle is only stored, never used, so every handle is taken as valid.
DWORD CardSetParentWindow(const Args& a) {
  const char* tag = "CardSetParentWindow";
  rdrsvc::traceLog(tag, "SET Property: [CP_PARENT_WINDOW][0x%X]", static_cast<unsigned>(a.flags));
  if (a.flags != 0) return invalidParam(tag, "dwFlags");
  if (!a.data) return invalidParam(tag, "pbData");
  // The buffer holds the handle itself, not a pointer to one, so its size must be exactly that of
  // HWND: 8 bytes where pointers are 64 bits wide.
  if (a.size != sizeof(HWND)) return invalidParam(tag, "cbData");
  auto* vs = vendorOf(a.card);
  if (!vs) return SCARD_E_INVALID_HANDLE;
  HWND h = nullptr;
  // Copied bytewise because the caller's buffer need not be aligned for a handle. A null handle is
  // accepted and clears the stored one.
  memcpy(&h, a.data, sizeof h);
  vs->parentWindow = h;
  rdrsvc::traceLog(tag, "Valid Window Handle [0x%lX]",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
  return SCARD_S_SUCCESS;
}

// Accepts the string and drops it: nothing is stored, and neither the buffer nor its size is
// looked at.
DWORD CardSetPinContextString(const Args& a) {
  rdrsvc::traceLog("CardSetPinContextString", "SET Property: [CP_PIN_CONTEXT_STRING]");
  if (a.flags != 0) return invalidParam("CardSetPinContextString", "dwFlags");
  return SCARD_S_SUCCESS;
}

// Both handlers must be set in a named row, because the entry points call them without a null
// check.
struct PropertyRow {
  const char16_t* name;
  Getter get;
  Setter set;
};

// The search ends at the row with the null name, so new rows go above it. A property that can't be
// read or written still needs a handler that returns the error.
const PropertyRow CardPropertyTable[] = {
    {u"Free Space", CardGetFreeSpace, CardSetFreeSpace},
    {u"Capabilities", CardGetCapabilities, CardSetCapabilities},
    {u"Key Sizes", CardGetKeysizes, CardSetKeysizes},
    {u"Read Only Mode", CardGetReadOnly, CardSetReadOnly},
    {u"Cache Mode", CardGetCacheMode, CardSetCacheMode},
    {u"Supports Windows x.509 Enrollment", CardGetSupportsWinX509Enrollment,
     CardSetSupportsWinX509Enrollment},
    {u"Card Identifier", CardGetGuid, CardSetGuid},
    {u"Card Serial Number", CardGetSerialNo, CardSetSerialNo},
    {u"PIN Information", CardGetPinInfo, CardSetPinInfo},
    {u"PIN List", CardGetListPins, CardSetListPins},
    {u"Authenticated State", CardGetAuthenticatedState, CardSetAuthenticatedState},
    {u"PIN Strength Verify", CardGetPinStrengthVerify, CardSetPinStrengthVerify},
    {u"PIN Strength Change", CardGetPinStrengthChange, CardSetPinStrengthChange},
    {u"PIN Strength Unblock", CardGetPinStrengthUnblock, CardSetPinStrengthUnblock},
    {u"Parent Window", CardGetParentWindow, CardSetParentWindow},
    {u"PIN Context String", CardGetPinContextString, CardSetPinContextString},
    {u"Key Import Support", CardGetImportSupport, CardSetImportSupport},
    {nullptr, nullptr, nullptr},
};

// Returns null for an unknown name; otherwise the pointer is into the static table and stays
// valid.
const PropertyRow* findProperty(LPCWSTR name) {
  for (const PropertyRow* r = CardPropertyTable; r->name; ++r)
    if (sameWide(name, r->name)) return r;
  return nullptr;
}

}  // namespace

// The buffer must not be null even when only the size is wanted: pass a real pointer with a small
// cbData, and the getters that use answer() report the length.
DWORD CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                      DWORD* pdwDataLen, DWORD dwFlags) {
  ApiTrace t("CardGetProperty");
  try {
    if (!pCardData) return invalidParam(t.tag(), "pCardData");
    if (!wszProperty) return invalidParam(t.tag(), "wszProperty");
    if (!pbData) return invalidParam(t.tag(), "pbData");
    if (!pdwDataLen) return invalidParam(t.tag(), "pdwDataLen");
    const PropertyRow* row = findProperty(wszProperty);
    if (!row) return invalidParam(t.tag(), "wszProperty not supported");
    // The braces build a temporary Args that lives until the handler returns, so a handler must
    // not keep a reference to it.
    return row->get({pCardData, pbData, cbData, pdwDataLen, dwFlags, t.tag()});
  } catch (...) {
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                      DWORD dwFlags) {
  ApiTrace t("CardSetProperty");
  try {
    if (!pCardData) return invalidParam(t.tag(), "pCardData");
    if (!wszProperty) return invalidParam(t.tag(), "wszProperty");
    // The buffer is not checked here, since most setters ignore it; CardSetParentWindow, which
    // reads it, tests it for null itself.
    const PropertyRow* row = findProperty(wszProperty);
    if (!row) return invalidParam(t.tag(), "wszProperty not supported");
    return row->set({pCardData, pbData, cbDataLen, nullptr, dwFlags, t.tag()});
  } catch (...) {
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes) {
  ApiTrace t("CardQueryKeySizes");
  if (!pCardData) return invalidParam(t.tag(), "pCardData");
  if (dwFlags != 0) return invalidParam(t.tag(), "dwFlags");
  if (!pKeySizes) return invalidParam(t.tag(), "pKeySizes");
  // The caller fills in the version before the call; 0 and 1 are both taken, and anything else is
  // a mismatch.
  if (pKeySizes->dwVersion != 0 && pKeySizes->dwVersion != 1) {
    rdrsvc::traceLog(t.tag(), "Invalid parameter [pKeySizes->dwVersion]");
    return ERROR_REVISION_MISMATCH;
  }
  CARD_KEY_SIZES sizes{};
  DWORD rv = keySizesFor(dwKeySpec, &sizes, t.tag(), "dwKeySpec");
  // Copied only on success, so an error leaves the caller's structure as it was. The whole
  // structure is replaced, so a caller that passed version 0 gets back 1.
  if (rv == SCARD_S_SUCCESS) *pKeySizes = sizes;
  return rv;
}

}  // namespace quill
