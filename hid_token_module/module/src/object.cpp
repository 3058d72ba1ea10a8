/*
 * Holds PKCS#11 objects as lists of typed byte values and applies the rules on creating, copying,
 * searching, reading and changing them. A caller's CK_ATTRIBUTE array is turned into a
 * pkcs11_attribute_mgr by from_template, and make_object merges that with the defaults of its
 * class. Numbers are stored as 4 little-endian bytes whatever the host's CK_ULONG size, and
 * widened again when read out. The per-class verifier judges templates, but make_object does not
 * run its checks, so they are a separate step for the caller. Access rights are computed from the
 * session state and passed as plain booleans to the reading and changing functions.
 */
#include "object.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace hidp11 {

namespace {

constexpr CK_OBJECT_HANDLE kFirstObjectHandle = 1000;
// Shared by all objects of the process and atomic, so objects built on different threads get
// different handles. Numbers are not reused when an object goes.
std::atomic<CK_OBJECT_HANDLE> next_handle{kFirstObjectHandle};

bool in(CK_ATTRIBUTE_TYPE type, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

bool any_of(const pkcs11_attribute_mgr& t, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  for (CK_ATTRIBUTE_TYPE a : list)
    if (t.has(a)) return true;
  return false;
}

bool all_of(const pkcs11_attribute_mgr& t, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
  for (CK_ATTRIBUTE_TYPE a : list)
    if (!t.has(a)) return false;
  return true;
}

// A template may carry CKA_TRUSTED as false; only a true value counts here.
bool trusted(const pkcs11_attribute_mgr& t) { return t.is_true(CKA_TRUSTED); }

// Both sides hold the attribute and their first bytes differ.
bool differs(const pkcs11_attribute_mgr& t, const pkcs11_object& src, CK_ATTRIBUTE_TYPE type) {
  const pkcs11_attribute* a = t.get(type);
  const pkcs11_attribute* b = src.attributes().get(type);
  // A side that lacks the attribute or holds it empty makes no difference, so a copy template that
  // leaves an attribute out always passes this test.
  if (!a || !b || a->value.empty() || b->value.empty()) return false;
  return a->value[0] != b->value[0];
}

// The has test matters because is_true is also false for a missing attribute: leaving
// CKA_SENSITIVE out of a copy template is not a change to false.
bool goes_true_to_false(const pkcs11_attribute_mgr& t, const pkcs11_object& src, CK_ATTRIBUTE_TYPE type) {
  return t.has(type) && !t.is_true(type) && src.attributes().is_true(type);
}
bool goes_false_to_true(const pkcs11_attribute_mgr& t, const pkcs11_object& src, CK_ATTRIBUTE_TYPE type) {
  // A source without the attribute does not count as false, so setting it to true in the copy is
  // then allowed.
  const pkcs11_attribute* b = src.attributes().get(type);
  return t.is_true(type) && b && !src.attributes().is_true(type);
}

// Key material and history flags that a template may not supply when a private key is generated or
// unwrapped, because both take their values from the operation. The unwrap check refuses
// CKA_KEY_GEN_MECHANISM on top of these.
const std::initializer_list<CK_ATTRIBUTE_TYPE> kPrivateGenerateRefused = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT,   CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,        CKA_EXPONENT_2,       CKA_COEFFICIENT,
    CKA_LOCAL,   CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE};

// The template rules of data objects: creation refuses CKA_LOCAL, and copying, generating and
// unwrapping pass without a test.
class verifier_data : public pkcs11_object_verifier {
 public:
  CK_RV check_create(const pkcs11_attribute_mgr& t) const override {
    return t.has(CKA_LOCAL) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
  }
  CK_RV check_copy(const pkcs11_attribute_mgr&, const pkcs11_object&) const override { return CKR_OK; }
  CK_RV check_generate(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  CK_RV check_unwrap(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  // A whitelist used by check_set_attributes: a type that is not named here is read-only once the
  // object exists. The same holds for the other verifiers.
  bool is_settable(CK_ATTRIBUTE_TYPE a) const override {
    return in(a, {CKA_LABEL, CKA_APPLICATION, CKA_VALUE});
  }
};

// The template rules of certificates. Only creation is tested, and only for the presence of the
// three required attributes, not for their content.
class verifier_cert : public pkcs11_object_verifier {
 public:
  CK_RV check_create(const pkcs11_attribute_mgr& t) const override {
    return all_of(t, {CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_VALUE}) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
  }
  CK_RV check_copy(const pkcs11_attribute_mgr&, const pkcs11_object&) const override { return CKR_OK; }
  CK_RV check_generate(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  CK_RV check_unwrap(const pkcs11_attribute_mgr&) const override { return CKR_OK; }
  bool is_settable(CK_ATTRIBUTE_TYPE a) const override {
    return in(a, {CKA_LABEL, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_ID});
  }
};

// The template rules of public keys. Creation and generation mirror each other: creation needs the
// modulus and refuses its bit length, generation needs the bit length.
class verifier_public_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create(const pkcs11_attribute_mgr& t) const override {
    // Missing attributes are looked for first, so a template that is both incomplete and
    // inconsistent is reported as incomplete. The other checks that test for both keep this order.
    if (!all_of(t, {CKA_MODULUS, CKA_PUBLIC_EXPONENT})) return CKR_TEMPLATE_INCOMPLETE;
    if (any_of(t, {CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_KEY_GEN_MECHANISM, CKA_LOCAL,
                   CKA_MODULUS_BITS}) ||
        trusted(t))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_copy(const pkcs11_attribute_mgr& t, const pkcs11_object& s) const override {
    // CKA_TRUSTED set to true is refused even when the source is already trusted, while the two
    // differs tests accept a value equal to the source's.
    if (differs(t, s, CKA_LOCAL) || trusted(t) || differs(t, s, CKA_NEVER_EXTRACTABLE))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_generate(const pkcs11_attribute_mgr& t) const override {
    if (!t.has(CKA_MODULUS_BITS)) return CKR_TEMPLATE_INCOMPLETE;
    if (any_of(t, {CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_KEY_GEN_MECHANISM}) ||
        trusted(t))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_unwrap(const pkcs11_attribute_mgr& t) const override {
    if (!t.has(CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    if (any_of(t, {CKA_KEY_GEN_MECHANISM, CKA_LOCAL}) || trusted(t)) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  bool is_settable(CK_ATTRIBUTE_TYPE a) const override {
    // Being listed is necessary but not sufficient: check_set_attributes further limits
    // CKA_TRUSTED to the security officer when set to true, and lets the last two be set only to
    // false.
    return in(a, {CKA_LABEL, CKA_TRUSTED, CKA_SUBJECT, CKA_ID, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY,
                  CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_NEVER_EXTRACTABLE,
                  CKA_ALWAYS_SENSITIVE});
  }
};

// The template rules of private keys. Creation needs the modulus and private exponent; the primes
// and the other CRT values are optional.
class verifier_private_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create(const pkcs11_attribute_mgr& t) const override {
    if (!all_of(t, {CKA_MODULUS, CKA_PRIVATE_EXPONENT})) return CKR_TEMPLATE_INCOMPLETE;
    if (any_of(t, {CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_KEY_GEN_MECHANISM, CKA_LOCAL}))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_copy(const pkcs11_attribute_mgr& t, const pkcs11_object& s) const override {
    // Protection may only grow in a copy: a sensitive key cannot become non-sensitive and a
    // non-extractable one cannot become extractable, but the opposite changes pass.
    if (differs(t, s, CKA_LOCAL) || differs(t, s, CKA_ALWAYS_SENSITIVE) ||
        goes_true_to_false(t, s, CKA_SENSITIVE) || goes_false_to_true(t, s, CKA_EXTRACTABLE))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_generate(const pkcs11_attribute_mgr& t) const override {
    return any_of(t, kPrivateGenerateRefused) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
  }
  CK_RV check_unwrap(const pkcs11_attribute_mgr& t) const override {
    if (!t.has(CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    if (any_of(t, kPrivateGenerateRefused) || t.has(CKA_KEY_GEN_MECHANISM)) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  bool is_settable(CK_ATTRIBUTE_TYPE a) const override {
    return in(a, {CKA_LABEL, CKA_TRUSTED, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP,
                  CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE});
  }
};

// The template rules of secret keys, where the value must be given at creation and must not be
// given at generation or unwrapping.
class verifier_secret_key : public pkcs11_object_verifier {
 public:
  CK_RV check_create(const pkcs11_attribute_mgr& t) const override {
    if (!all_of(t, {CKA_KEY_TYPE, CKA_VALUE})) return CKR_TEMPLATE_INCOMPLETE;
    // CKA_VALUE_LEN is refused here because CKA_VALUE already fixes the length. Generation accepts
    // it, having no value to measure.
    if (any_of(t, {CKA_VALUE_LEN, CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_NEVER_EXTRACTABLE,
                   CKA_ALWAYS_SENSITIVE}) ||
        trusted(t))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_copy(const pkcs11_attribute_mgr& t, const pkcs11_object& s) const override {
    if (differs(t, s, CKA_LOCAL) || differs(t, s, CKA_ALWAYS_SENSITIVE) ||
        differs(t, s, CKA_NEVER_EXTRACTABLE) || trusted(t) || goes_true_to_false(t, s, CKA_SENSITIVE) ||
        goes_false_to_true(t, s, CKA_EXTRACTABLE))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_generate(const pkcs11_attribute_mgr& t) const override {
    if (any_of(t,
               {CKA_VALUE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE}) ||
        trusted(t))
      return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  CK_RV check_unwrap(const pkcs11_attribute_mgr& t) const override {
    if (!t.has(CKA_KEY_TYPE)) return CKR_TEMPLATE_INCOMPLETE;
    // Beyond the key type, unwrapping has the same rules as generation: the value comes out of the
    // wrapped key, so a CKA_VALUE in the template is refused.
    return check_generate(t);
  }
  bool is_settable(CK_ATTRIBUTE_TYPE a) const override {
    return in(a,
              {CKA_LABEL, CKA_TRUSTED, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP,
               CKA_SIGN, CKA_VERIFY, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE});
  }
};

// One default: a boolean, a 32-bit number, a text with its NUL, or raw bytes.
struct default_value {
  CK_ATTRIBUTE_TYPE type;
  // Tells add_defaults which of the two fields below to read. ZEROS is the raw-bytes kind, and
  // those bytes are all zero.
  enum { BOOL, ULONG, TEXT, ZEROS } kind;
  // The truth value for BOOL, the number itself for ULONG and the count of bytes for ZEROS; unused
  // for TEXT.
  uint32_t number;
  const char* text;
};
// These four builders keep the tables below readable; each fills the fields of one kind and leaves
// the others at zero or null.
constexpr default_value b(CK_ATTRIBUTE_TYPE t, bool v) { return {t, default_value::BOOL, v, nullptr}; }
constexpr default_value u(CK_ATTRIBUTE_TYPE t, uint32_t v) { return {t, default_value::ULONG, v, nullptr}; }
constexpr default_value s(CK_ATTRIBUTE_TYPE t, const char* v) { return {t, default_value::TEXT, 0, v}; }
constexpr default_value z(CK_ATTRIBUTE_TYPE t, uint32_t n) { return {t, default_value::ZEROS, n, nullptr}; }

// The tables are function-local statics, built on the first call and shared afterwards, so callers
// must not expect a copy. A class without a table gets an empty list, and add_defaults then adds
// nothing.
const std::vector<default_value>& defaults_of(CK_ULONG cls) {
  static const std::vector<default_value> data = {b(CKA_TOKEN, false),    s(CKA_LABEL, "A data object"),
                                                  b(CKA_PRIVATE, true),   b(CKA_MODIFIABLE, true),
                                                  s(CKA_APPLICATION, ""), z(CKA_OBJECT_ID, 0)};
  static const std::vector<default_value> cert = {b(CKA_TOKEN, false), s(CKA_LABEL, "A certificate object"),
                                                  b(CKA_PRIVATE, false), b(CKA_MODIFIABLE, true),
                                                  b(CKA_TRUSTED, true)};
  // Zero-length entries such as CKA_SUBJECT make the attribute present but empty, so reading it
  // yields length 0 instead of an invalid-type error. The dates take 8 zero bytes, the size of a
  // CK_DATE.
  static const std::vector<default_value> pub = {u(CKA_CLASS, CKO_PUBLIC_KEY),
                                                 b(CKA_TOKEN, false),
                                                 s(CKA_LABEL, "A public object"),
                                                 b(CKA_PRIVATE, false),
                                                 b(CKA_MODIFIABLE, true),
                                                 u(CKA_KEY_TYPE, CKK_RSA),
                                                 z(CKA_SUBJECT, 0),
                                                 z(CKA_START_DATE, 8),
                                                 z(CKA_END_DATE, 8),
                                                 b(CKA_DERIVE, false),
                                                 b(CKA_ENCRYPT, true),
                                                 b(CKA_VERIFY, true),
                                                 b(CKA_VERIFY_RECOVER, true),
                                                 b(CKA_WRAP, true),
                                                 b(CKA_TRUSTED, true),
                                                 b(CKA_LOCAL, false),
                                                 u(CKA_KEY_GEN_MECHANISM, kStoredUnavailable)};
  // With CKA_SENSITIVE true and CKA_EXTRACTABLE false, a private key whose template says nothing
  // about either has its secret parts withheld.
  static const std::vector<default_value> priv = {u(CKA_CLASS, CKO_PRIVATE_KEY),
                                                  b(CKA_TOKEN, false),
                                                  s(CKA_LABEL, "A private object"),
                                                  b(CKA_PRIVATE, true),
                                                  b(CKA_MODIFIABLE, true),
                                                  u(CKA_KEY_TYPE, CKK_RSA),
                                                  z(CKA_START_DATE, 8),
                                                  z(CKA_END_DATE, 8),
                                                  b(CKA_DERIVE, false),
                                                  z(CKA_SUBJECT, 0),
                                                  b(CKA_SENSITIVE, true),
                                                  b(CKA_DECRYPT, true),
                                                  b(CKA_SIGN, true),
                                                  b(CKA_SIGN_RECOVER, true),
                                                  b(CKA_UNWRAP, true),
                                                  b(CKA_EXTRACTABLE, false),
                                                  b(CKA_WRAP_WITH_TRUSTED, false),
                                                  b(CKA_ALWAYS_AUTHENTICATE, false),
                                                  b(CKA_ALWAYS_SENSITIVE, false),
                                                  b(CKA_NEVER_EXTRACTABLE, false),
                                                  b(CKA_LOCAL, false),
                                                  u(CKA_KEY_GEN_MECHANISM, kStoredUnavailable)};
  // CKA_SENSITIVE defaults to false here, yet CKA_EXTRACTABLE is false as well, so is_sensitive
  // still holds and the value cannot be read unless the template makes the key extractable.
  static const std::vector<default_value> secret = {b(CKA_TOKEN, false),
                                                    s(CKA_LABEL, "A secret object"),
                                                    b(CKA_PRIVATE, true),
                                                    b(CKA_MODIFIABLE, true),
                                                    z(CKA_ID, 0),
                                                    z(CKA_START_DATE, 8),
                                                    z(CKA_END_DATE, 8),
                                                    b(CKA_DERIVE, false),
                                                    b(CKA_SENSITIVE, false),
                                                    b(CKA_ENCRYPT, true),
                                                    b(CKA_DECRYPT, true),
                                                    b(CKA_SIGN, false),
                                                    b(CKA_VERIFY, false),
                                                    b(CKA_WRAP, true),
                                                    b(CKA_UNWRAP, true),
                                                    b(CKA_EXTRACTABLE, false),
                                                    b(CKA_TRUSTED, true),
                                                    b(CKA_WRAP_WITH_TRUSTED, false),
                                                    b(CKA_ALWAYS_AUTHENTICATE, false),
                                                    b(CKA_ALWAYS_SENSITIVE, false),
                                                    b(CKA_NEVER_EXTRACTABLE, false),
                                                    b(CKA_LOCAL, false),
                                                    u(CKA_KEY_GEN_MECHANISM, kStoredUnavailable)};
  static const std::vector<default_value> none;
  switch (cls) {
    case CKO_DATA:
      return data;
    case CKO_CERTIFICATE:
      return cert;
    case CKO_PUBLIC_KEY:
      return pub;
    case CKO_PRIVATE_KEY:
      return priv;
    case CKO_SECRET_KEY:
      return secret;
    default:
      return none;
  }
}

}  // namespace

// Decides the storage form of a type for set, from_template, matches and get_attribute_values
// alike. A numeric type missing from this list would be kept and compared as raw bytes of the
// host's size.
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type) {
  return in(type, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_JAVA_MIDP_SECURITY_DOMAIN,
                   CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_PRIME_BITS, CKA_SUB_PRIME_BITS, CKA_VALUE_BITS,
                   CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM, CKA_HW_FEATURE_TYPE, ZEFR_CKA_KEY_SPEC,
                   ZEFR_CKA_GM_HANDLE});
}

// Replaces the value of a type already present, so each type occurs at most once in the list. The
// new bytes are built before the old ones are touched, which keeps a value pointer into this same
// list valid while it is read.
void pkcs11_attribute_mgr::set(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  bytes v;
  const uint8_t* p = static_cast<const uint8_t*>(value);
  if (is_ulong_attribute(type)) {
    // Numbers always end up 4 bytes long: shorter input is padded with zeros, longer input is cut
    // and null gives 0. The two bytes 00 08 become 00 08 00 00, which is 2048.
    v.assign(4, 0);
    if (p) std::memcpy(v.data(), p, std::min<size_t>(length, 4));
  } else if (p) {
    v.assign(p, p + length);
  } else {
    // A null value with a length means that many zero bytes; the ZEROS defaults depend on this.
    v.assign(length, 0);
  }
  for (pkcs11_attribute& a : list_)
    if (a.type == type) {
      a.value = std::move(v);
      return;
    }
  list_.push_back({type, std::move(v)});
}

void pkcs11_attribute_mgr::set_ulong(CK_ATTRIBUTE_TYPE type, uint32_t value) {
  // Written out byte by byte so that the stored form does not depend on the host's byte order:
  // 2048 is 0x800 and becomes 00 08 00 00.
  uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  set(type, le, 4);
}

void pkcs11_attribute_mgr::set_bool(CK_ATTRIBUTE_TYPE type, bool value) {
  uint8_t v = value ? CK_TRUE : CK_FALSE;
  set(type, &v, 1);
}

// The result points into the list, so it should not be kept across a later set or remove.
const pkcs11_attribute* pkcs11_attribute_mgr::get(CK_ATTRIBUTE_TYPE type) const {
  for (const pkcs11_attribute& a : list_)
    if (a.type == type) return &a;
  return nullptr;
}

// Missing, empty and false all give false. Callers that must tell a missing attribute from a false
// one also ask has or get.
bool pkcs11_attribute_mgr::is_true(CK_ATTRIBUTE_TYPE type) const {
  const pkcs11_attribute* a = get(type);
  return a && !a->value.empty() && a->value[0] != 0;
}

bool pkcs11_attribute_mgr::ulong_of(CK_ATTRIBUTE_TYPE type, uint32_t& out) const {
  const pkcs11_attribute* a = get(type);
  // On failure out is left as it was. An empty value is no failure and yields 0.
  if (!a || a->value.size() > 4) return false;
  out = 0;
  for (size_t i = 0; i < a->value.size(); ++i) out |= uint32_t(a->value[i]) << (8 * i);
  return true;
}

void pkcs11_attribute_mgr::remove(CK_ATTRIBUTE_TYPE type) {
  list_.erase(
      std::remove_if(list_.begin(), list_.end(), [&](const pkcs11_attribute& a) { return a.type == type; }),
      list_.end());
}

// A null array gives an empty set whatever n says. If a type occurs twice, the later entry wins,
// because set replaces the value.
pkcs11_attribute_mgr from_template(const CK_ATTRIBUTE* t, CK_ULONG n) {
  pkcs11_attribute_mgr m;
  for (CK_ULONG i = 0; t && i < n; ++i) {
    // A host's native CK_ULONG carries the number; the stored form is its low 4 bytes.
    if (is_ulong_attribute(t[i].type) && t[i].pValue && t[i].ulValueLen == sizeof(CK_ULONG)) {
      CK_ULONG v = 0;
      std::memcpy(&v, t[i].pValue, sizeof v);
      m.set_ulong(t[i].type, static_cast<uint32_t>(v));
    } else {
      // A null pValue is stored with length 0, so the caller's ulValueLen cannot create a run of
      // zero bytes; a numeric type still becomes 4 zero bytes in set.
      m.set(t[i].type, t[i].pValue, t[i].pValue ? t[i].ulValueLen : 0);
    }
  }
  return m;
}

// The null result for any other class doubles as the test for a supported class in make_object.
std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_ULONG cls) {
  switch (cls) {
    case CKO_DATA:
      return std::make_unique<verifier_data>();
    case CKO_CERTIFICATE:
      return std::make_unique<verifier_cert>();
    case CKO_PUBLIC_KEY:
      return std::make_unique<verifier_public_key>();
    case CKO_PRIVATE_KEY:
      return std::make_unique<verifier_private_key>();
    case CKO_SECRET_KEY:
      return std::make_unique<verifier_secret_key>();
    default:
      return nullptr;
  }
}

// A class without a verifier can still be constructed; get_attribute_values and
// check_set_attributes then refuse every access to the object.
pkcs11_object::pkcs11_object(CK_ULONG cls)
    : class_(cls), verifier_(make_verifier(cls)), handle_(next_handle++) {}

bool pkcs11_object::is_sensitive() const {
  // CKA_EXTRACTABLE counts only when present. Data objects and certificates get no default for it,
  // so without this test their CKA_VALUE would be withheld as if it were a key.
  const pkcs11_attribute* e = attributes_.get(CKA_EXTRACTABLE);
  return attributes_.is_true(CKA_SENSITIVE) || (e && !attributes_.is_true(CKA_EXTRACTABLE));
}

void pkcs11_object::add_defaults() {
  for (const default_value& d : defaults_of(class_)) {
    // Values already present win, so this has to run after the template is applied.
    if (attributes_.has(d.type)) continue;
    switch (d.kind) {
      case default_value::BOOL:
        attributes_.set_bool(d.type, d.number != 0);
        break;
      case default_value::ULONG:
        attributes_.set_ulong(d.type, d.number);
        break;
      case default_value::TEXT:
        // The terminating NUL is stored too: "A data object" takes 14 bytes. Since matches
        // compares whole values, a search for a default label must include the NUL.
        attributes_.set(d.type, d.text, std::strlen(d.text) + 1);
        break;
      case default_value::ZEROS:
        attributes_.set(d.type, nullptr, d.number);
        break;
    }
  }
}

// Lowers the two history flags to false when the object's present state contradicts them, and
// never raises them to true. make_object does not call it, so the creating code has to.
void pkcs11_object::apply_post_creation_rules() {
  if (attributes_.has(CKA_SENSITIVE) && !attributes_.is_true(CKA_SENSITIVE))
    attributes_.set_bool(CKA_ALWAYS_SENSITIVE, false);
  if (attributes_.is_true(CKA_EXTRACTABLE)) attributes_.set_bool(CKA_NEVER_EXTRACTABLE, false);
}

CK_ULONG pkcs11_object::size() const {
  CK_ULONG n = 0;
  // Each attribute counts its value plus a flat 8 bytes: an object with one boolean and one number
  // gives (1 + 8) + (4 + 8) = 21.
  for (const pkcs11_attribute& a : attributes_.all()) n += a.value.size() + 8;
  return n;
}

// The order is template, then class, then defaults, so that the template beats the defaults but
// not the class. Returns null for an unsupported class, without using up a handle.
object_ptr make_object(CK_ULONG cls, const pkcs11_attribute_mgr& t, CK_SESSION_HANDLE owner) {
  if (!make_verifier(cls)) return nullptr;
  auto o = std::make_shared<pkcs11_object>(cls);
  o->attributes().set_ulong(CKA_CLASS, static_cast<uint32_t>(cls));
  for (const pkcs11_attribute& a : t.all()) o->attributes().set(a.type, a.value.data(), a.value.size());
  // The template may have set another class; the record's class is the one it was made for.
  o->attributes().set_ulong(CKA_CLASS, static_cast<uint32_t>(cls));
  o->add_defaults();
  o->set_owner(owner);
  return o;
}

// The first CKA_CLASS entry decides, and a template without one gives the largest CK_ULONG, which
// make_verifier does not accept as a class.
CK_ULONG template_class(const CK_ATTRIBUTE* t, CK_ULONG n) {
  for (CK_ULONG i = 0; t && i < n; ++i)
    if (t[i].type == CKA_CLASS) {
      pkcs11_attribute_mgr m = from_template(&t[i], 1);
      uint32_t v = 0;
      m.ulong_of(CKA_CLASS, v);
      return v;
    }
  return static_cast<CK_ULONG>(-1);
}

// Private objects are visible only after a user login. The security officer's state is not among
// those listed, so that login does not reveal them.
bool may_see(CK_STATE state, const pkcs11_object& o) {
  return !o.is_private() || state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// Read-only sessions may change session objects only, and private objects need a user login. For
// example, a public token object can be changed in a read/write public session but not in a
// read-only user session.
bool may_change(CK_STATE state, const pkcs11_object& o) {
  switch (state) {
    case CKS_RO_PUBLIC_SESSION:
      return !o.is_token() && !o.is_private();
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_SO_FUNCTIONS:
      return !o.is_private();
    case CKS_RO_USER_FUNCTIONS:
      return !o.is_token();
    case CKS_RW_USER_FUNCTIONS:
      return true;
    default:
      return false;
  }
}

bool names_internal_attribute(const pkcs11_attribute_mgr& t) {
  return any_of(t, {ZEFR_CKA_FILE_NAME, ZEFR_CKA_CONTAINER_NAME, ZEFR_CKA_GM_HANDLE});
}

// Every attribute of the template must be present and equal, so an empty template matches any
// object. Numbers are compared by value, everything else byte for byte including the length.
bool matches(const pkcs11_object& o, const pkcs11_attribute_mgr& t) {
  for (const pkcs11_attribute& want : t.all()) {
    const pkcs11_attribute* have = o.attributes().get(want.type);
    if (!have) return false;
    if (is_ulong_attribute(want.type)) {
      uint32_t a = 0, b = 0;
      for (size_t i = 0; i < 4 && i < want.value.size(); ++i) a |= uint32_t(want.value[i]) << (8 * i);
      for (size_t i = 0; i < 4 && i < have->value.size(); ++i) b |= uint32_t(have->value[i]) << (8 * i);
      if (a != b) return false;
    } else if (have->value != want.value) {
      return false;
    }
  }
  return true;
}

namespace {
bool sensitive_type(CK_ATTRIBUTE_TYPE type) {
  // The range test relies on the private exponent, both primes, both CRT exponents and the
  // coefficient having consecutive numbers. The modulus and public exponent lie below it and stay
  // readable.
  return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT);
}
}  // namespace

// Goes through the whole template even after an error, so each entry gets its own result in
// ulValueLen. When several entries fail, the code returned is that of the last one.
CK_RV get_attribute_values(const pkcs11_object& o, bool may_see, CK_ATTRIBUTE* t, CK_ULONG n) {
  if (!t) return CKR_ARGUMENTS_BAD;
  if (!o.verifier() || !may_see) return CKR_ATTRIBUTE_SENSITIVE;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    const pkcs11_attribute* a = o.attributes().get(t[i].type);
    // Presence and sensitivity are tested before the null-pointer length query, so even the length
    // of a withheld value is not reported.
    if (!a) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (o.is_sensitive() && sensitive_type(t[i].type)) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (!t[i].pValue) {
      // Numbers report the host's size and not the stored 4 bytes, so a buffer allocated from this
      // answer takes the widened value below.
      t[i].ulValueLen = is_ulong_attribute(a->type) ? sizeof(CK_ULONG) : a->value.size();
    } else if (t[i].ulValueLen < a->value.size()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else if (is_ulong_attribute(a->type) && t[i].ulValueLen >= sizeof(CK_ULONG)) {
      // A host reads a native CK_ULONG; the stored 4 bytes widen to it.
      uint32_t v = 0;
      o.attributes().ulong_of(a->type, v);
      // Plain widening would turn the stored marker into an ordinary 32-bit number where CK_ULONG
      // has 8 bytes, and callers would not recognise it as unavailable.
      CK_ULONG w = v == kStoredUnavailable ? CK_UNAVAILABLE_INFORMATION : v;
      std::memcpy(t[i].pValue, &w, sizeof w);
      t[i].ulValueLen = sizeof w;
    } else {
      // A numeric attribute also ends here when the buffer holds at least 4 bytes but less than a
      // CK_ULONG; it then receives the 4 stored bytes.
      if (!a->value.empty()) std::memcpy(t[i].pValue, a->value.data(), a->value.size());
      t[i].ulValueLen = a->value.size();
    }
  }
  return rv;
}

// Only judges the change and writes nothing, so a refused template leaves the object whole.
// Callers apply the values after CKR_OK.
CK_RV check_set_attributes(const pkcs11_object& o, bool may_change, CK_STATE state,
                           const pkcs11_attribute_mgr& t) {
  const pkcs11_attribute_mgr& have = o.attributes();
  if (!o.verifier() || !may_change) return CKR_ATTRIBUTE_READ_ONLY;
  // Only a one-byte zero locks the object; a missing CKA_MODIFIABLE leaves it changeable.
  if (const pkcs11_attribute* m = have.get(CKA_MODIFIABLE); m && m->value.size() == 1 && !m->value[0])
    return CKR_ATTRIBUTE_READ_ONLY;
  for (const pkcs11_attribute& a : t.all()) {
    if (!o.verifier()->is_settable(a.type)) return CKR_ATTRIBUTE_READ_ONLY;
    bool to_true = t.is_true(a.type);
    switch (a.type) {
      case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE:
        // These flags may be given up but not claimed: setting them to false passes, setting them
        // to true does not.
        if (to_true) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_SENSITIVE:
      case CKA_WRAP_WITH_TRUSTED:
        // Once true, the attribute is locked, and even writing true again is refused.
        if (have.is_true(a.type)) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_EXTRACTABLE:
        // The mirror image of CKA_SENSITIVE: once present and false it can no longer be written,
        // while a key without the attribute may still receive it.
        if (have.has(CKA_EXTRACTABLE) && !have.is_true(CKA_EXTRACTABLE)) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_TRUSTED:
        // Only the security officer in a read/write session may grant trust; withdrawing it needs
        // no particular state at this point.
        if (to_true && state != CKS_RW_SO_FUNCTIONS) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      default:
        break;
    }
  }
  // Key classes have already refused their secret parts as not settable, so this reaches only data
  // objects, whose CKA_VALUE is settable, when they carry attributes that make them sensitive.
  if (o.is_sensitive())
    for (const pkcs11_attribute& a : t.all())
      if (sensitive_type(a.type)) return CKR_INFORMATION_SENSITIVE;
  return CKR_OK;
}

}  // namespace hidp11
