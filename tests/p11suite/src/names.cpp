/*
 * Translates PKCS#11 return values and mechanism types between numbers and their constant names,
 * and holds the list of known function names. Each constant appears once in a table that serves
 * both directions: printing looks up the value, parsing looks up the name. What a table lacks is
 * written in hexadecimal, and the parsers accept hexadecimal as well, so codes without a table
 * entry can still be expressed. Parsing reports unknown text as an empty optional, while printing
 * always yields some text. The tables are constant, so lookups need no lock.
 */
#include "names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "plat/p11_functions.h"

namespace p11suite {

namespace {

// One table row. The name points at a string literal, so it stays valid for the whole run and can
// be returned without a copy.
struct Named {
  unsigned long value;
  const char* name;
};
// The # operator takes its argument unexpanded, so the text stays "CKR_OK" while the first member
// becomes the number behind it. Calling NAMED from inside another macro could expand the constant
// first and store its number as the name.
#define NAMED(n) \
  { n, #n }

// Order doesn't matter, as lookups scan from the start. A constant missing here still prints, as a
// number, but rvByName then refuses it by name, so add new codes here before using their names in
// text that is parsed.
const Named kReturnValues[] = {
    NAMED(CKR_OK),
    NAMED(CKR_CANCEL),
    NAMED(CKR_HOST_MEMORY),
    NAMED(CKR_SLOT_ID_INVALID),
    NAMED(CKR_GENERAL_ERROR),
    NAMED(CKR_FUNCTION_FAILED),
    NAMED(CKR_ARGUMENTS_BAD),
    NAMED(CKR_NO_EVENT),
    NAMED(CKR_NEED_TO_CREATE_THREADS),
    NAMED(CKR_CANT_LOCK),
    NAMED(CKR_ATTRIBUTE_READ_ONLY),
    NAMED(CKR_ATTRIBUTE_SENSITIVE),
    NAMED(CKR_ATTRIBUTE_TYPE_INVALID),
    NAMED(CKR_ATTRIBUTE_VALUE_INVALID),
    NAMED(CKR_ACTION_PROHIBITED),
    NAMED(CKR_DATA_INVALID),
    NAMED(CKR_DATA_LEN_RANGE),
    NAMED(CKR_DEVICE_ERROR),
    NAMED(CKR_DEVICE_MEMORY),
    NAMED(CKR_DEVICE_REMOVED),
    NAMED(CKR_ENCRYPTED_DATA_INVALID),
    NAMED(CKR_ENCRYPTED_DATA_LEN_RANGE),
    NAMED(CKR_FUNCTION_CANCELED),
    NAMED(CKR_FUNCTION_NOT_PARALLEL),
    NAMED(CKR_FUNCTION_NOT_SUPPORTED),
    NAMED(CKR_KEY_HANDLE_INVALID),
    NAMED(CKR_KEY_SIZE_RANGE),
    NAMED(CKR_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_KEY_NOT_NEEDED),
    NAMED(CKR_KEY_CHANGED),
    NAMED(CKR_KEY_NEEDED),
    NAMED(CKR_KEY_INDIGESTIBLE),
    NAMED(CKR_KEY_FUNCTION_NOT_PERMITTED),
    NAMED(CKR_KEY_NOT_WRAPPABLE),
    NAMED(CKR_KEY_UNEXTRACTABLE),
    NAMED(CKR_MECHANISM_INVALID),
    NAMED(CKR_MECHANISM_PARAM_INVALID),
    NAMED(CKR_OBJECT_HANDLE_INVALID),
    NAMED(CKR_OPERATION_ACTIVE),
    NAMED(CKR_OPERATION_NOT_INITIALIZED),
    NAMED(CKR_PIN_INCORRECT),
    NAMED(CKR_PIN_INVALID),
    NAMED(CKR_PIN_LEN_RANGE),
    NAMED(CKR_PIN_EXPIRED),
    NAMED(CKR_PIN_LOCKED),
    NAMED(CKR_SESSION_CLOSED),
    NAMED(CKR_SESSION_COUNT),
    NAMED(CKR_SESSION_HANDLE_INVALID),
    NAMED(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    NAMED(CKR_SESSION_READ_ONLY),
    NAMED(CKR_SESSION_EXISTS),
    NAMED(CKR_SESSION_READ_ONLY_EXISTS),
    NAMED(CKR_SESSION_READ_WRITE_SO_EXISTS),
    NAMED(CKR_SIGNATURE_INVALID),
    NAMED(CKR_SIGNATURE_LEN_RANGE),
    NAMED(CKR_TEMPLATE_INCOMPLETE),
    NAMED(CKR_TEMPLATE_INCONSISTENT),
    NAMED(CKR_TOKEN_NOT_PRESENT),
    NAMED(CKR_TOKEN_NOT_RECOGNIZED),
    NAMED(CKR_TOKEN_WRITE_PROTECTED),
    NAMED(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    NAMED(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_USER_ALREADY_LOGGED_IN),
    NAMED(CKR_USER_NOT_LOGGED_IN),
    NAMED(CKR_USER_PIN_NOT_INITIALIZED),
    NAMED(CKR_USER_TYPE_INVALID),
    NAMED(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    NAMED(CKR_USER_TOO_MANY_TYPES),
    NAMED(CKR_WRAPPED_KEY_INVALID),
    NAMED(CKR_WRAPPED_KEY_LEN_RANGE),
    NAMED(CKR_WRAPPING_KEY_HANDLE_INVALID),
    NAMED(CKR_WRAPPING_KEY_SIZE_RANGE),
    NAMED(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_RANDOM_SEED_NOT_SUPPORTED),
    NAMED(CKR_RANDOM_NO_RNG),
    NAMED(CKR_DOMAIN_PARAMS_INVALID),
    NAMED(CKR_CURVE_NOT_SUPPORTED),
    NAMED(CKR_BUFFER_TOO_SMALL),
    NAMED(CKR_SAVED_STATE_INVALID),
    NAMED(CKR_INFORMATION_SENSITIVE),
    NAMED(CKR_STATE_UNSAVEABLE),
    NAMED(CKR_CRYPTOKI_NOT_INITIALIZED),
    NAMED(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    NAMED(CKR_MUTEX_BAD),
    NAMED(CKR_MUTEX_NOT_LOCKED),
    NAMED(CKR_FUNCTION_REJECTED),
};

// The mechanisms that the suite's modules list; others are written as numbers ("0x...").
const Named kMechanisms[] = {
    NAMED(CKM_RSA_PKCS_KEY_PAIR_GEN),
    NAMED(CKM_RSA_PKCS),
    NAMED(CKM_RSA_9796),
    NAMED(CKM_RSA_X_509),
    NAMED(CKM_MD2_RSA_PKCS),
    NAMED(CKM_MD5_RSA_PKCS),
    NAMED(CKM_SHA1_RSA_PKCS),
    NAMED(CKM_RIPEMD128_RSA_PKCS),
    NAMED(CKM_RIPEMD160_RSA_PKCS),
    NAMED(CKM_RSA_PKCS_OAEP),
    NAMED(CKM_RSA_X9_31_KEY_PAIR_GEN),
    NAMED(CKM_RSA_X9_31),
    NAMED(CKM_SHA1_RSA_X9_31),
    NAMED(CKM_RSA_PKCS_PSS),
    NAMED(CKM_SHA1_RSA_PKCS_PSS),
    NAMED(CKM_DSA_KEY_PAIR_GEN),
    NAMED(CKM_DSA),
    NAMED(CKM_DSA_SHA1),
    NAMED(CKM_DH_PKCS_KEY_PAIR_GEN),
    NAMED(CKM_DH_PKCS_DERIVE),
    NAMED(CKM_SHA256_RSA_PKCS),
    NAMED(CKM_SHA384_RSA_PKCS),
    NAMED(CKM_SHA512_RSA_PKCS),
    NAMED(CKM_SHA256_RSA_PKCS_PSS),
    NAMED(CKM_SHA384_RSA_PKCS_PSS),
    NAMED(CKM_SHA512_RSA_PKCS_PSS),
    NAMED(CKM_SHA224_RSA_PKCS),
    NAMED(CKM_SHA224_RSA_PKCS_PSS),
    NAMED(CKM_DES_KEY_GEN),
    NAMED(CKM_DES_ECB),
    NAMED(CKM_DES_CBC),
    NAMED(CKM_DES_MAC),
    NAMED(CKM_DES_MAC_GENERAL),
    NAMED(CKM_DES_CBC_PAD),
    NAMED(CKM_DES2_KEY_GEN),
    NAMED(CKM_DES3_KEY_GEN),
    NAMED(CKM_DES3_ECB),
    NAMED(CKM_DES3_CBC),
    NAMED(CKM_DES3_MAC),
    NAMED(CKM_DES3_MAC_GENERAL),
    NAMED(CKM_DES3_CBC_PAD),
    NAMED(CKM_MD5),
    NAMED(CKM_MD5_HMAC),
    NAMED(CKM_MD5_HMAC_GENERAL),
    NAMED(CKM_SHA_1),
    NAMED(CKM_SHA_1_HMAC),
    NAMED(CKM_SHA_1_HMAC_GENERAL),
    NAMED(CKM_SHA256),
    NAMED(CKM_SHA256_HMAC),
    NAMED(CKM_SHA256_HMAC_GENERAL),
    NAMED(CKM_SHA224),
    NAMED(CKM_SHA224_HMAC),
    NAMED(CKM_SHA224_HMAC_GENERAL),
    NAMED(CKM_SHA384),
    NAMED(CKM_SHA384_HMAC),
    NAMED(CKM_SHA384_HMAC_GENERAL),
    NAMED(CKM_SHA512),
    NAMED(CKM_SHA512_HMAC),
    NAMED(CKM_SHA512_HMAC_GENERAL),
    NAMED(CKM_GENERIC_SECRET_KEY_GEN),
    NAMED(CKM_EC_KEY_PAIR_GEN),
    NAMED(CKM_ECDSA),
    NAMED(CKM_ECDSA_SHA1),
    NAMED(CKM_ECDSA_SHA224),
    NAMED(CKM_ECDSA_SHA256),
    NAMED(CKM_ECDSA_SHA384),
    NAMED(CKM_ECDSA_SHA512),
    NAMED(CKM_ECDH1_DERIVE),
    NAMED(CKM_AES_KEY_GEN),
    NAMED(CKM_AES_ECB),
    NAMED(CKM_AES_CBC),
    NAMED(CKM_AES_MAC),
    NAMED(CKM_AES_MAC_GENERAL),
    NAMED(CKM_AES_CBC_PAD),
    NAMED(CKM_AES_CTR),
    NAMED(CKM_AES_GCM),
    NAMED(CKM_AES_CMAC),
    NAMED(CKM_AES_KEY_WRAP),
    NAMED(CKM_DES_OFB64),
    NAMED(CKM_DES_OFB8),
    NAMED(CKM_DES_CFB64),
    NAMED(CKM_DES_CFB8),
    NAMED(CKM_AES_ECB_ENCRYPT_DATA),
    NAMED(CKM_AES_CBC_ENCRYPT_DATA),
    NAMED(CKM_AES_KEY_WRAP_PAD),
    NAMED(CKM_DES3_CMAC),
    NAMED(CKM_DES_ECB_ENCRYPT_DATA),
    NAMED(CKM_DES_CBC_ENCRYPT_DATA),
    NAMED(CKM_DES3_ECB_ENCRYPT_DATA),
    NAMED(CKM_DES3_CBC_ENCRYPT_DATA),
    NAMED(CKM_DH_PKCS_PARAMETER_GEN),
    NAMED(CKM_DSA_PARAMETER_GEN),
    NAMED(CKM_DSA_SHA224),
    NAMED(CKM_DSA_SHA256),
    NAMED(CKM_DSA_SHA384),
    NAMED(CKM_DSA_SHA512),
    NAMED(CKM_EC_EDWARDS_KEY_PAIR_GEN),
    NAMED(CKM_EDDSA),
};
#undef NAMED

// Turns each entry of the shared function list into a quoted string followed by a comma; the comma
// left after the last one is allowed in a braced list. A function added to that list therefore
// shows up here without an edit.
#define VELMORIN_P11_NAME(name) #name,
// Unlike the tables above, this vector is filled while static objects are being initialized.
// Static initializers in other source files must not rely on it, since it may not be built yet.
const std::vector<std::string> kFunctions = {VELMORIN_P11_FUNCTIONS(VELMORIN_P11_NAME)};
#undef VELMORIN_P11_NAME

// Taking the array by reference lets the compiler deduce its length, so no count has to be kept in
// step with the tables.
template <size_t N>
const char* find(const Named (&table)[N], unsigned long value) {
  for (const auto& n : table)
    if (n.value == value) return n.name;
  // Null means "not in the table"; both callers test for it and fall back to a number.
  return nullptr;
}

}  // namespace

std::string hex(unsigned long value) {
  // A 64-bit value needs at most 19 bytes: two for the prefix, sixteen digits and the terminator.
  // The prefix is part of the format text, so zero gives "0x0".
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%lx", value);
  return buf;
}

std::string hexBytes(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative from 0x80 up, and the shift
  // would then index before the digits. Byte 0xa7 gives 10 and 7, so "a7"; byte 0x05 keeps its
  // leading zero as "05".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string rvName(CK_RV rv) {
  const char* name = find(kReturnValues, rv);
  if (name) return name;
  // Codes from CKR_VENDOR_DEFINED (0x80000000) up are shown as an offset, which the comparison
  // keeps from going below zero: 0x80000005 becomes "CKR_VENDOR_DEFINED+0x5". Lower codes without
  // a name are shown as plain hexadecimal. The offset form is for reading only; rvByName takes the
  // same code as "0x80000005".
  return rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED+" + hex(rv - CKR_VENDOR_DEFINED) : hex(rv);
}

// Names must match exactly, including case. For the numeric form, the length limit of 18 allows
// the prefix and sixteen digits, which always fit 64 bits, so stoull cannot throw for range. The
// digit check comes before it because stoull alone would also take a sign or leading blanks, or
// stop quietly at the first bad character. A lone "0x" is too short and gives nothing.
std::optional<CK_RV> rvByName(const std::string& name) {
  for (const auto& r : kReturnValues)
    if (name == r.name) return r.value;
  // A module's own code that the standard does not name, in hexadecimal.
  if (name.size() > 2 && name.size() <= 18 && name.compare(0, 2, "0x") == 0 &&
      name.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos)
    return static_cast<CK_RV>(std::stoull(name.substr(2), nullptr, 16));
  return std::nullopt;
}

// Whatever this returns, mechanismByName reads back to the same type, whether it is a table name
// or a number.
std::string mechanismName(CK_MECHANISM_TYPE type) {
  const char* name = find(kMechanisms, type);
  return name ? name : hex(type);
}

std::optional<CK_MECHANISM_TYPE> mechanismByName(const std::string& name) {
  for (const auto& m : kMechanisms)
    if (name == m.name) return m.value;
  // Lets a mechanism without a table entry be given by number. The size test demands at least one
  // character after the prefix.
  if (name.size() > 2 && name.compare(0, 2, "0x") == 0) {
    char* end = nullptr;
    unsigned long v = std::strtoul(name.c_str() + 2, &end, 16);
    // The parse must have used up the text: "0x1g" stops at the g and is refused, and so is
    // "0xzz", where no digit is read at all.
    if (end && *end == '\0') return v;
  }
  return std::nullopt;
}

// The reference stays valid until the program ends, and the names come in the order of the shared
// list.
const std::vector<std::string>& functionNames() { return kFunctions; }

// An exact, case-sensitive match: a name with stray blanks or different capitals counts as
// unknown.
bool isFunctionName(const std::string& name) {
  return std::find(kFunctions.begin(), kFunctions.end(), name) != kFunctions.end();
}

}  // namespace p11suite
