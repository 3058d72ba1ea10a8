/*
 * Turns PKCS#11 constants and structures into the text that the call log shows. Constant tables
 * pair each number with its name. On first use they are copied into padded, function-local static
 * tables, which the lookups then scan in order. For an attribute template, each entry goes from a
 * table lookup to a length and pointer check, then to the secrecy decision, and only then to the
 * value printer that its table row names. The slot, token, mechanism and session printers work on
 * their own and share the small field, number and flag helpers. Text goes out through LogText or
 * logFragment, and a LogBatch keeps the pieces of a template together.
 */
#include "printers.h"

#include <string>
#include <vector>

#include "calllog.h"

namespace junction {
namespace {

// One constant and its name. The name points to a string literal, so rows can be copied freely;
// the padded text is built later by makeTable.
struct Row {
  CK_ULONG value;
  const char* name;
};

// The number and the text come from one token, so they cannot drift apart. The # operator takes
// its argument unexpanded, so the text is the constant's name even where the header defines that
// constant as a macro.
#define ROW(x) \
  { static_cast<CK_ULONG>(x), #x }

// Lookups compare for equality, so CKO_VENDOR_DEFINED names that one number and not the range
// above it. A vendor class needs a row of its own, as the four with literal numbers have.
const Row kObjectClassRows[] = {
    ROW(CKO_DATA),
    ROW(CKO_CERTIFICATE),
    ROW(CKO_PUBLIC_KEY),
    ROW(CKO_PRIVATE_KEY),
    ROW(CKO_SECRET_KEY),
    ROW(CKO_HW_FEATURE),
    ROW(CKO_DOMAIN_PARAMETERS),
    {0xCE534351UL, "CKO_NETSCAPE_CRL"},
    {0xCE534352UL, "CKO_NETSCAPE_SMIME"},
    {0xCE534353UL, "CKO_NETSCAPE_TRUST"},
    {0xCE534354UL, "CKO_NETSCAPE_BUILTIN_ROOT_LIST"},
    ROW(CKO_VENDOR_DEFINED),
};

const Row kKeyTypeRows[] = {
    ROW(CKK_RSA),
    ROW(CKK_DSA),
    ROW(CKK_DH),
    ROW(CKK_EC),
    ROW(CKK_X9_42_DH),
    ROW(CKK_KEA),
    ROW(CKK_GENERIC_SECRET),
    ROW(CKK_RC2),
    ROW(CKK_RC4),
    ROW(CKK_DES),
    ROW(CKK_DES2),
    ROW(CKK_DES3),
    ROW(CKK_CAST),
    ROW(CKK_CAST3),
    ROW(CKK_CAST128),
    ROW(CKK_RC5),
    ROW(CKK_IDEA),
    ROW(CKK_SKIPJACK),
    ROW(CKK_BATON),
    ROW(CKK_JUNIPER),
    ROW(CKK_CDMF),
    ROW(CKK_AES),
};

const Row kCertificateTypeRows[] = {ROW(CKC_X_509), ROW(CKC_X_509_ATTR_CERT)};
const Row kUserTypeRows[] = {ROW(CKU_SO), ROW(CKU_USER), ROW(CKU_CONTEXT_SPECIFIC)};
const Row kStateRows[] = {ROW(CKS_RO_PUBLIC_SESSION), ROW(CKS_RO_USER_FUNCTIONS), ROW(CKS_RW_PUBLIC_SESSION),
                          ROW(CKS_RW_USER_FUNCTIONS), ROW(CKS_RW_SO_FUNCTIONS)};

// In table order; the SHA-256 and SHA-384 rows stand twice and the CAST5/CAST128 aliases both stand, so a
// lookup takes the first.
const Row kMechanismRows[] = {
    ROW(CKM_RSA_PKCS_KEY_PAIR_GEN),
    ROW(CKM_RSA_PKCS),
    ROW(CKM_RSA_9796),
    ROW(CKM_RSA_X_509),
    ROW(CKM_MD2_RSA_PKCS),
    ROW(CKM_MD5_RSA_PKCS),
    ROW(CKM_SHA1_RSA_PKCS),
    ROW(CKM_SHA256_RSA_PKCS),
    ROW(CKM_SHA384_RSA_PKCS),
    ROW(CKM_SHA512_RSA_PKCS),
    ROW(CKM_RIPEMD128_RSA_PKCS),
    ROW(CKM_RIPEMD160_RSA_PKCS),
    ROW(CKM_RSA_PKCS_OAEP),
    ROW(CKM_RSA_X9_31_KEY_PAIR_GEN),
    ROW(CKM_RSA_X9_31),
    ROW(CKM_SHA1_RSA_X9_31),
    ROW(CKM_RSA_PKCS_PSS),
    ROW(CKM_SHA1_RSA_PKCS_PSS),
    ROW(CKM_SHA256_RSA_PKCS_PSS),
    ROW(CKM_SHA384_RSA_PKCS_PSS),
    ROW(CKM_SHA512_RSA_PKCS_PSS),
    ROW(CKM_DSA_KEY_PAIR_GEN),
    ROW(CKM_DSA),
    ROW(CKM_DSA_SHA1),
    ROW(CKM_DH_PKCS_KEY_PAIR_GEN),
    ROW(CKM_DH_PKCS_DERIVE),
    ROW(CKM_X9_42_DH_KEY_PAIR_GEN),
    ROW(CKM_X9_42_DH_DERIVE),
    ROW(CKM_X9_42_DH_HYBRID_DERIVE),
    ROW(CKM_X9_42_MQV_DERIVE),
    ROW(CKM_RC2_KEY_GEN),
    ROW(CKM_RC2_ECB),
    ROW(CKM_RC2_CBC),
    ROW(CKM_RC2_MAC),
    ROW(CKM_RC2_MAC_GENERAL),
    ROW(CKM_RC2_CBC_PAD),
    ROW(CKM_RC4_KEY_GEN),
    ROW(CKM_RC4),
    ROW(CKM_DES_KEY_GEN),
    ROW(CKM_DES_ECB),
    ROW(CKM_DES_CBC),
    ROW(CKM_DES_MAC),
    ROW(CKM_DES_MAC_GENERAL),
    ROW(CKM_DES_CBC_PAD),
    ROW(CKM_DES2_KEY_GEN),
    ROW(CKM_DES3_KEY_GEN),
    ROW(CKM_DES3_ECB),
    ROW(CKM_DES3_CBC),
    ROW(CKM_DES3_MAC),
    ROW(CKM_DES3_MAC_GENERAL),
    ROW(CKM_DES3_CBC_PAD),
    ROW(CKM_CDMF_KEY_GEN),
    ROW(CKM_CDMF_ECB),
    ROW(CKM_CDMF_CBC),
    ROW(CKM_CDMF_MAC),
    ROW(CKM_CDMF_MAC_GENERAL),
    ROW(CKM_CDMF_CBC_PAD),
    ROW(CKM_MD2),
    ROW(CKM_MD2_HMAC),
    ROW(CKM_MD2_HMAC_GENERAL),
    ROW(CKM_MD5),
    ROW(CKM_MD5_HMAC),
    ROW(CKM_MD5_HMAC_GENERAL),
    ROW(CKM_SHA_1),
    ROW(CKM_SHA_1_HMAC),
    ROW(CKM_SHA_1_HMAC_GENERAL),
    ROW(CKM_SHA256),
    ROW(CKM_SHA256_HMAC),
    ROW(CKM_SHA256_HMAC_GENERAL),
    ROW(CKM_SHA384),
    ROW(CKM_SHA384_HMAC),
    ROW(CKM_SHA384_HMAC_GENERAL),
    ROW(CKM_SHA512),
    ROW(CKM_SHA512_HMAC),
    ROW(CKM_SHA512_HMAC_GENERAL),
    ROW(CKM_RIPEMD128),
    ROW(CKM_RIPEMD128_HMAC),
    ROW(CKM_RIPEMD128_HMAC_GENERAL),
    ROW(CKM_RIPEMD160),
    ROW(CKM_RIPEMD160_HMAC),
    ROW(CKM_RIPEMD160_HMAC_GENERAL),
    ROW(CKM_SHA256),
    ROW(CKM_SHA256_HMAC),
    ROW(CKM_SHA256_HMAC_GENERAL),
    ROW(CKM_SHA384),
    ROW(CKM_SHA384_HMAC),
    ROW(CKM_SHA384_HMAC_GENERAL),
    ROW(CKM_CAST_KEY_GEN),
    ROW(CKM_CAST_ECB),
    ROW(CKM_CAST_CBC),
    ROW(CKM_CAST_MAC),
    ROW(CKM_CAST_MAC_GENERAL),
    ROW(CKM_CAST_CBC_PAD),
    ROW(CKM_CAST3_KEY_GEN),
    ROW(CKM_CAST3_ECB),
    ROW(CKM_CAST3_CBC),
    ROW(CKM_CAST3_MAC),
    ROW(CKM_CAST3_MAC_GENERAL),
    ROW(CKM_CAST3_CBC_PAD),
    ROW(CKM_CAST5_KEY_GEN),
    ROW(CKM_CAST128_KEY_GEN),
    ROW(CKM_CAST5_ECB),
    ROW(CKM_CAST128_ECB),
    ROW(CKM_CAST5_CBC),
    ROW(CKM_CAST128_CBC),
    ROW(CKM_CAST5_MAC),
    ROW(CKM_CAST128_MAC),
    ROW(CKM_CAST5_MAC_GENERAL),
    ROW(CKM_CAST128_MAC_GENERAL),
    ROW(CKM_CAST5_CBC_PAD),
    ROW(CKM_CAST128_CBC_PAD),
    ROW(CKM_RC5_KEY_GEN),
    ROW(CKM_RC5_ECB),
    ROW(CKM_RC5_CBC),
    ROW(CKM_RC5_MAC),
    ROW(CKM_RC5_MAC_GENERAL),
    ROW(CKM_RC5_CBC_PAD),
    ROW(CKM_IDEA_KEY_GEN),
    ROW(CKM_IDEA_ECB),
    ROW(CKM_IDEA_CBC),
    ROW(CKM_IDEA_MAC),
    ROW(CKM_IDEA_MAC_GENERAL),
    ROW(CKM_IDEA_CBC_PAD),
    ROW(CKM_GENERIC_SECRET_KEY_GEN),
    ROW(CKM_CONCATENATE_BASE_AND_KEY),
    ROW(CKM_CONCATENATE_BASE_AND_DATA),
    ROW(CKM_CONCATENATE_DATA_AND_BASE),
    ROW(CKM_XOR_BASE_AND_DATA),
    ROW(CKM_EXTRACT_KEY_FROM_KEY),
    ROW(CKM_SSL3_PRE_MASTER_KEY_GEN),
    ROW(CKM_SSL3_MASTER_KEY_DERIVE),
    ROW(CKM_SSL3_KEY_AND_MAC_DERIVE),
    ROW(CKM_SSL3_MASTER_KEY_DERIVE_DH),
    ROW(CKM_TLS_PRE_MASTER_KEY_GEN),
    ROW(CKM_TLS_MASTER_KEY_DERIVE),
    ROW(CKM_TLS_KEY_AND_MAC_DERIVE),
    ROW(CKM_TLS_MASTER_KEY_DERIVE_DH),
    ROW(CKM_SSL3_MD5_MAC),
    ROW(CKM_SSL3_SHA1_MAC),
    ROW(CKM_MD5_KEY_DERIVATION),
    ROW(CKM_MD2_KEY_DERIVATION),
    ROW(CKM_SHA1_KEY_DERIVATION),
    ROW(CKM_PBE_MD2_DES_CBC),
    ROW(CKM_PBE_MD5_DES_CBC),
    ROW(CKM_PBE_MD5_CAST_CBC),
    ROW(CKM_PBE_MD5_CAST3_CBC),
    ROW(CKM_PBE_MD5_CAST5_CBC),
    ROW(CKM_PBE_MD5_CAST128_CBC),
    ROW(CKM_PBE_SHA1_CAST5_CBC),
    ROW(CKM_PBE_SHA1_CAST128_CBC),
    ROW(CKM_PBE_SHA1_RC4_128),
    ROW(CKM_PBE_SHA1_RC4_40),
    ROW(CKM_PBE_SHA1_DES3_EDE_CBC),
    ROW(CKM_PBE_SHA1_DES2_EDE_CBC),
    ROW(CKM_PBE_SHA1_RC2_128_CBC),
    ROW(CKM_PBE_SHA1_RC2_40_CBC),
    ROW(CKM_PKCS5_PBKD2),
    ROW(CKM_PBA_SHA1_WITH_SHA1_HMAC),
    ROW(CKM_KEY_WRAP_LYNKS),
    ROW(CKM_KEY_WRAP_SET_OAEP),
    ROW(CKM_SKIPJACK_KEY_GEN),
    ROW(CKM_SKIPJACK_ECB64),
    ROW(CKM_SKIPJACK_CBC64),
    ROW(CKM_SKIPJACK_OFB64),
    ROW(CKM_SKIPJACK_CFB64),
    ROW(CKM_SKIPJACK_CFB32),
    ROW(CKM_SKIPJACK_CFB16),
    ROW(CKM_SKIPJACK_CFB8),
    ROW(CKM_SKIPJACK_WRAP),
    ROW(CKM_SKIPJACK_PRIVATE_WRAP),
    ROW(CKM_SKIPJACK_RELAYX),
    ROW(CKM_KEA_KEY_PAIR_GEN),
    ROW(CKM_KEA_KEY_DERIVE),
    ROW(CKM_FORTEZZA_TIMESTAMP),
    ROW(CKM_BATON_KEY_GEN),
    ROW(CKM_BATON_ECB128),
    ROW(CKM_BATON_ECB96),
    ROW(CKM_BATON_CBC128),
    ROW(CKM_BATON_COUNTER),
    ROW(CKM_BATON_SHUFFLE),
    ROW(CKM_BATON_WRAP),
    ROW(CKM_EC_KEY_PAIR_GEN),
    ROW(CKM_ECDSA),
    ROW(CKM_ECDSA_SHA1),
    ROW(CKM_ECDH1_DERIVE),
    ROW(CKM_ECDH1_COFACTOR_DERIVE),
    ROW(CKM_ECMQV_DERIVE),
    ROW(CKM_JUNIPER_KEY_GEN),
    ROW(CKM_JUNIPER_ECB128),
    ROW(CKM_JUNIPER_CBC128),
    ROW(CKM_JUNIPER_COUNTER),
    ROW(CKM_JUNIPER_SHUFFLE),
    ROW(CKM_JUNIPER_WRAP),
    ROW(CKM_FASTHASH),
    ROW(CKM_AES_KEY_GEN),
    ROW(CKM_AES_ECB),
    ROW(CKM_AES_CBC),
    ROW(CKM_AES_MAC),
    ROW(CKM_AES_MAC_GENERAL),
    ROW(CKM_AES_CBC_PAD),
    ROW(CKM_DSA_PARAMETER_GEN),
    ROW(CKM_DH_PKCS_PARAMETER_GEN),
    ROW(CKM_X9_42_DH_PARAMETER_GEN),
    ROW(CKM_VENDOR_DEFINED),
};

// A code without a row here, such as a module's own code above CKR_VENDOR_DEFINED, makes
// lookupEnumName return null, so a caller must be ready for a missing name.
const Row kReturnValueRows[] = {
    ROW(CKR_OK),
    ROW(CKR_CANCEL),
    ROW(CKR_HOST_MEMORY),
    ROW(CKR_SLOT_ID_INVALID),
    ROW(CKR_GENERAL_ERROR),
    ROW(CKR_FUNCTION_FAILED),
    ROW(CKR_ARGUMENTS_BAD),
    ROW(CKR_NO_EVENT),
    ROW(CKR_NEED_TO_CREATE_THREADS),
    ROW(CKR_CANT_LOCK),
    ROW(CKR_ATTRIBUTE_READ_ONLY),
    ROW(CKR_ATTRIBUTE_SENSITIVE),
    ROW(CKR_ATTRIBUTE_TYPE_INVALID),
    ROW(CKR_ATTRIBUTE_VALUE_INVALID),
    ROW(CKR_DATA_INVALID),
    ROW(CKR_DATA_LEN_RANGE),
    ROW(CKR_DEVICE_ERROR),
    ROW(CKR_DEVICE_MEMORY),
    ROW(CKR_DEVICE_REMOVED),
    ROW(CKR_ENCRYPTED_DATA_INVALID),
    ROW(CKR_ENCRYPTED_DATA_LEN_RANGE),
    ROW(CKR_FUNCTION_CANCELED),
    ROW(CKR_FUNCTION_NOT_PARALLEL),
    ROW(CKR_FUNCTION_NOT_SUPPORTED),
    ROW(CKR_KEY_HANDLE_INVALID),
    ROW(CKR_KEY_SIZE_RANGE),
    ROW(CKR_KEY_TYPE_INCONSISTENT),
    ROW(CKR_KEY_NOT_NEEDED),
    ROW(CKR_KEY_CHANGED),
    ROW(CKR_KEY_NEEDED),
    ROW(CKR_KEY_INDIGESTIBLE),
    ROW(CKR_KEY_FUNCTION_NOT_PERMITTED),
    ROW(CKR_KEY_NOT_WRAPPABLE),
    ROW(CKR_KEY_UNEXTRACTABLE),
    ROW(CKR_MECHANISM_INVALID),
    ROW(CKR_MECHANISM_PARAM_INVALID),
    ROW(CKR_OBJECT_HANDLE_INVALID),
    ROW(CKR_OPERATION_ACTIVE),
    ROW(CKR_OPERATION_NOT_INITIALIZED),
    ROW(CKR_PIN_INCORRECT),
    ROW(CKR_PIN_INVALID),
    ROW(CKR_PIN_LEN_RANGE),
    ROW(CKR_PIN_EXPIRED),
    ROW(CKR_PIN_LOCKED),
    ROW(CKR_SESSION_CLOSED),
    ROW(CKR_SESSION_COUNT),
    ROW(CKR_SESSION_HANDLE_INVALID),
    ROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    ROW(CKR_SESSION_READ_ONLY),
    ROW(CKR_SESSION_EXISTS),
    ROW(CKR_SESSION_READ_ONLY_EXISTS),
    ROW(CKR_SESSION_READ_WRITE_SO_EXISTS),
    ROW(CKR_SIGNATURE_INVALID),
    ROW(CKR_SIGNATURE_LEN_RANGE),
    ROW(CKR_TEMPLATE_INCOMPLETE),
    ROW(CKR_TEMPLATE_INCONSISTENT),
    ROW(CKR_TOKEN_NOT_PRESENT),
    ROW(CKR_TOKEN_NOT_RECOGNIZED),
    ROW(CKR_TOKEN_WRITE_PROTECTED),
    ROW(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    ROW(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    ROW(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    ROW(CKR_USER_ALREADY_LOGGED_IN),
    ROW(CKR_USER_NOT_LOGGED_IN),
    ROW(CKR_USER_PIN_NOT_INITIALIZED),
    ROW(CKR_USER_TYPE_INVALID),
    ROW(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    ROW(CKR_USER_TOO_MANY_TYPES),
    ROW(CKR_WRAPPED_KEY_INVALID),
    ROW(CKR_WRAPPED_KEY_LEN_RANGE),
    ROW(CKR_WRAPPING_KEY_HANDLE_INVALID),
    ROW(CKR_WRAPPING_KEY_SIZE_RANGE),
    ROW(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    ROW(CKR_RANDOM_SEED_NOT_SUPPORTED),
    ROW(CKR_RANDOM_NO_RNG),
    ROW(CKR_DOMAIN_PARAMS_INVALID),
    ROW(CKR_BUFFER_TOO_SMALL),
    ROW(CKR_SAVED_STATE_INVALID),
    ROW(CKR_INFORMATION_SENSITIVE),
    ROW(CKR_STATE_UNSAVEABLE),
    ROW(CKR_CRYPTOKI_NOT_INITIALIZED),
    ROW(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    ROW(CKR_MUTEX_BAD),
    ROW(CKR_MUTEX_NOT_LOCKED),
    ROW(CKR_VENDOR_DEFINED),
};

// The type name is used in printEnumValue's text for an unknown value. The rows own their strings,
// and because the tables are static and not changed after they are built, pointers into those
// strings stay usable for callers.
struct EnumTable {
  const char* typeName;
  std::vector<std::pair<CK_ULONG, std::string>> rows;
};

// Fills with blanks on the right and does not cut: "CKK_RSA" has 7 characters and gets 12 blanks
// at width 19, while a name at or beyond the width comes back whole. Width 0 therefore means no
// padding.
std::string padded(const char* name, size_t width) {
  std::string s = name;
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The array length is deduced from the argument, so a table can grow without a count to update.
// Rows keep their order, which decides the name when a number occurs twice.
template <size_t N>
EnumTable makeTable(const char* typeName, const Row (&rows)[N], size_t width) {
  EnumTable t{typeName, {}};
  for (const Row& r : rows) t.rows.emplace_back(r.value, padded(r.name, width));
  return t;
}

// The position of a table in this list is the kind number that lookupEnumName and printEnumValue
// index with. The order of the push_back calls must therefore agree with kObjectClass, kKeyType,
// kMechanismType and the other kind constants; a table put in the middle would shift the names of
// those after it.
const std::vector<EnumTable>& enumTables() {
  // A function-local static is initialised once, even when several threads arrive together, and no
  // code here changes it later, so the lookups read it without a lock.
  static const std::vector<EnumTable> tables = [] {
    std::vector<EnumTable> t;
    // 21 is the length of CKO_DOMAIN_PARAMETERS, the longest standard class name. A vendor name
    // such as CKO_NETSCAPE_CRL grows from 16 to 21 characters here and to 31 in the loop below.
    EnumTable classes = makeTable("CK_OBJECT_CLASS", kObjectClassRows, 21);
    // The shorter vendor class names line up at 31; the longest stands as it is.
    for (auto& row : classes.rows)
      if (row.second.rfind("CKO_NETSCAPE_", 0) == 0 && row.second.find("BUILTIN") == std::string::npos)
        row.second = padded(row.second.c_str(), 31);
    t.push_back(std::move(classes));
    // The longest key type name, CKK_GENERIC_SECRET, has 18 characters, so at 19 each name ends in
    // at least one blank.
    t.push_back(makeTable("CK_KEY_TYPE", kKeyTypeRows, 19));
    t.push_back(makeTable("CK_CERTIFICATE_TYPE", kCertificateTypeRows, 0));
    // 29 is the length of the longest mechanism names, such as CKM_SSL3_MASTER_KEY_DERIVE_DH, so
    // each entry of this table comes out equally wide.
    t.push_back(makeTable("CK_MECHANISM_TYPE", kMechanismRows, 29));
    t.push_back(makeTable("CK_USER_TYPE", kUserTypeRows, 0));
    t.push_back(makeTable("CK_STATE", kStateRows, 0));
    t.push_back(makeTable("CK_RV", kReturnValueRows, 0));
    return t;
  }();
  return tables;
}

using Printer = void (*)(CK_ATTRIBUTE_TYPE, const void*, CK_ULONG, int);

// The form used for lookups, with the name already padded for display. The last field is handed to
// the printer as its extra argument; for printEnumValue it is the kind of table to search.
struct AttributeRow {
  CK_ATTRIBUTE_TYPE type;
  std::string name;
  Printer printer;
  int arg;
};

// The constant form of an attribute row, with the bare name. attributeTable turns each seed into
// an AttributeRow once, so the padding is not worked out again for each logged attribute.
struct AttributeSeed {
  CK_ATTRIBUTE_TYPE type;
  const char* name;
  Printer printer;
  int arg;
};

// The argument is 0 because printHexValue ignores it, as printBooleanValue does for the rows
// below.
#define HEX(x) \
  { static_cast<CK_ATTRIBUTE_TYPE>(x), #x, printHexValue, 0 }
#define BOOL(x) \
  { static_cast<CK_ATTRIBUTE_TYPE>(x), #x, printBooleanValue, 0 }
// The suffix is joined to the name at compile time. displayName recognises a vendor attribute by
// this very text, so a change to the suffix has to be made there too.
#define VENDOR_HEX(v, n) \
  { v, n "(Netsc)", printHexValue, 0 }
#define VENDOR_BOOL(v, n) \
  { v, n "(Netsc)", printBooleanValue, 0 }

// A row decides only how a value is laid out; whether its bytes may appear at all is decided by
// isSecretAttribute. Where two names stand for one number, as CKA_ECDSA_PARAMS and CKA_EC_PARAMS
// do in the standard, the earlier row gives the name. An attribute with no row is logged with its
// number, pointer and length, without its value.
const AttributeSeed kAttributeRows[] = {
    {CKA_CLASS, "CKA_CLASS", printEnumValue, kObjectClass},
    BOOL(CKA_TOKEN),
    BOOL(CKA_PRIVATE),
    {CKA_LABEL, "CKA_LABEL", printPrintableValue, 0},
    {CKA_APPLICATION, "CKA_APPLICATION", printPrintableValue, 0},
    HEX(CKA_VALUE),
    HEX(CKA_OBJECT_ID),
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE", printEnumValue, kCertificateType},
    HEX(CKA_ISSUER),
    HEX(CKA_SERIAL_NUMBER),
    HEX(CKA_AC_ISSUER),
    HEX(CKA_OWNER),
    HEX(CKA_ATTR_TYPES),
    HEX(CKA_TRUSTED),
    HEX(CKA_CERTIFICATE_CATEGORY),
    HEX(CKA_JAVA_MIDP_SECURITY_DOMAIN),
    HEX(CKA_URL),
    HEX(CKA_HASH_OF_SUBJECT_PUBLIC_KEY),
    HEX(CKA_HASH_OF_ISSUER_PUBLIC_KEY),
    HEX(CKA_CHECK_VALUE),
    {CKA_KEY_TYPE, "CKA_KEY_TYPE", printEnumValue, kKeyType},
    HEX(CKA_SUBJECT),
    HEX(CKA_ID),
    BOOL(CKA_SENSITIVE),
    BOOL(CKA_ENCRYPT),
    BOOL(CKA_DECRYPT),
    BOOL(CKA_WRAP),
    BOOL(CKA_UNWRAP),
    BOOL(CKA_SIGN),
    BOOL(CKA_SIGN_RECOVER),
    BOOL(CKA_VERIFY),
    BOOL(CKA_VERIFY_RECOVER),
    BOOL(CKA_DERIVE),
    HEX(CKA_START_DATE),
    HEX(CKA_END_DATE),
    HEX(CKA_MODULUS),
    HEX(CKA_MODULUS_BITS),
    HEX(CKA_PUBLIC_EXPONENT),
    HEX(CKA_PRIVATE_EXPONENT),
    HEX(CKA_PRIME_1),
    HEX(CKA_PRIME_2),
    HEX(CKA_EXPONENT_1),
    HEX(CKA_EXPONENT_2),
    HEX(CKA_COEFFICIENT),
    HEX(CKA_PRIME),
    HEX(CKA_SUBPRIME),
    HEX(CKA_BASE),
    HEX(CKA_PRIME_BITS),
    HEX(CKA_SUB_PRIME_BITS),
    HEX(CKA_VALUE_BITS),
    HEX(CKA_VALUE_LEN),
    BOOL(CKA_EXTRACTABLE),
    BOOL(CKA_LOCAL),
    BOOL(CKA_NEVER_EXTRACTABLE),
    BOOL(CKA_ALWAYS_SENSITIVE),
    BOOL(CKA_KEY_GEN_MECHANISM),
    BOOL(CKA_MODIFIABLE),
    HEX(CKA_ECDSA_PARAMS),
    HEX(CKA_EC_PARAMS),
    HEX(CKA_EC_POINT),
    HEX(CKA_SECONDARY_AUTH),
    HEX(CKA_AUTH_PIN_FLAGS),
    BOOL(CKA_ALWAYS_AUTHENTICATE),
    HEX(CKA_WRAP_WITH_TRUSTED),
    HEX(CKA_WRAP_TEMPLATE),
    HEX(CKA_UNWRAP_TEMPLATE),
    HEX(CKA_HW_FEATURE_TYPE),
    HEX(CKA_RESET_ON_INIT),
    HEX(CKA_HAS_RESET),
    HEX(CKA_PIXEL_X),
    HEX(CKA_PIXEL_Y),
    HEX(CKA_RESOLUTION),
    HEX(CKA_CHAR_ROWS),
    HEX(CKA_CHAR_COLUMNS),
    HEX(CKA_COLOR),
    HEX(CKA_BITS_PER_PIXEL),
    HEX(CKA_CHAR_SETS),
    HEX(CKA_ENCODING_METHODS),
    HEX(CKA_MIME_TYPES),
    HEX(CKA_MECHANISM_TYPE),
    HEX(CKA_REQUIRED_CMS_ATTRIBUTES),
    HEX(CKA_DEFAULT_CMS_ATTRIBUTES),
    HEX(CKA_SUPPORTED_CMS_ATTRIBUTES),
    HEX(CKA_ALLOWED_MECHANISMS),
    VENDOR_HEX(0xCE534351UL, "CKA_NETSCAPE_URL"),
    VENDOR_HEX(0xCE534352UL, "CKA_NETSCAPE_EMAIL"),
    VENDOR_BOOL(0xCE534353UL, "CKA_NETSCAPE_SMIME_INFO"),
    VENDOR_HEX(0xCE534354UL, "CKA_NETSCAPE_SMIME_TIMESTAMP"),
    VENDOR_HEX(0xCE534355UL, "CKA_NETSCAPE_PKCS8_SALT"),
    VENDOR_HEX(0xCE534356UL, "CKA_NETSCAPE_PASSWORD_CHECK"),
    VENDOR_HEX(0xCE534357UL, "CKA_NETSCAPE_EXPIRES"),
    VENDOR_HEX(0xCE534358UL, "CKA_NETSCAPE_KRL"),
    VENDOR_HEX(0xCE534364UL, "CKA_NETSCAPE_PQG_COUNTER"),
    VENDOR_HEX(0xCE534365UL, "CKA_NETSCAPE_PQG_SEED"),
    VENDOR_HEX(0xCE534366UL, "CKA_NETSCAPE_PQG_H"),
    VENDOR_HEX(0xCE534367UL, "CKA_NETSCAPE_PQG_SEED_BITS"),
    VENDOR_BOOL(0xCE536351UL, "CKA_TRUST_DIGITAL_SIGNATURE"),
    VENDOR_BOOL(0xCE536352UL, "CKA_TRUST_NON_REPUDIATION"),
    VENDOR_BOOL(0xCE536353UL, "CKA_TRUST_KEY_ENCIPHERMENT"),
    VENDOR_BOOL(0xCE536354UL, "CKA_TRUST_DATA_ENCIPHERMENT"),
    VENDOR_BOOL(0xCE536355UL, "CKA_TRUST_KEY_AGREEMENT"),
    VENDOR_BOOL(0xCE536356UL, "CKA_TRUST_KEY_CERT_SIGN"),
    VENDOR_BOOL(0xCE536357UL, "CKA_TRUST_CRL_SIGN"),
    VENDOR_BOOL(0xCE536358UL, "CKA_TRUST_SERVER_AUTH"),
    VENDOR_BOOL(0xCE536359UL, "CKA_TRUST_CLIENT_AUTH"),
    VENDOR_BOOL(0xCE53635AUL, "CKA_TRUST_CODE_SIGNING"),
    VENDOR_BOOL(0xCE53635BUL, "CKA_TRUST_EMAIL_PROTECTION"),
    VENDOR_BOOL(0xCE53635CUL, "CKA_TRUST_IPSEC_END_SYSTEM"),
    VENDOR_BOOL(0xCE53635DUL, "CKA_TRUST_IPSEC_TUNNEL"),
    VENDOR_BOOL(0xCE53635EUL, "CKA_TRUST_IPSEC_USER"),
    VENDOR_BOOL(0xCE53635FUL, "CKA_TRUST_TIME_STAMPING"),
    VENDOR_HEX(0xCE5363B4UL, "CKA_CERT_SHA1_HASH"),
    VENDOR_HEX(0xCE5363B5UL, "CKA_CERT_MD5_HASH"),
};

// Display names line up the values: standard names at 21 (longer ones with one blank), vendor names of n
// characters at 71 - n.
std::string displayName(const char* name) {
  std::string s = name;
  const bool vendor = s.find("(Netsc)") != std::string::npos;
  if (vendor) {
    // The size counts the 7 characters of the suffix. CKA_NETSCAPE_URL has 16 + 7 = 23 characters,
    // so it gets 71 - 46 = 25 blanks and ends at 48. The sum is signed because from 36 characters
    // on it is negative, which as an unsigned number would ask for an enormous run of blanks.
    const long blanks = 71 - 2 * static_cast<long>(s.size());
    if (blanks > 0) s.append(static_cast<size_t>(blanks), ' ');
  } else if (s.size() < 21) {
    s.append(21 - s.size(), ' ');
  } else {
    // A name of 21 characters or more still needs something between it and the value:
    // CKA_NEVER_EXTRACTABLE has exactly 21 and becomes 22.
    s += ' ';
  }
  return s;
}

// Built on the first call and constant afterwards, so the row pointers that findAttribute hands
// out stay usable for the rest of the process's normal run.
const std::vector<AttributeRow>& attributeTable() {
  static const std::vector<AttributeRow> rows = [] {
    std::vector<AttributeRow> r;
    for (const AttributeSeed& s : kAttributeRows)
      r.push_back({s.type, displayName(s.name), s.printer, s.arg});
    return r;
  }();
  return rows;
}

// A linear scan in which the first match wins. Null means that the attribute is unknown, and
// printOneAttribute tests for it before it uses the row.
const AttributeRow* findAttribute(CK_ATTRIBUTE_TYPE type) {
  for (const AttributeRow& r : attributeTable())
    if (r.type == type) return &r;
  return nullptr;
}

// CK_UNAVAILABLE_INFORMATION is all ones at the host's width. A module that writes a 32-bit all-ones
// instead has written a number, and never the length of anything that may be read.
bool isNarrowAllOnes(CK_ULONG len) { return sizeof(CK_ULONG) > 4 && len == 0xFFFFFFFFUL; }

// "%08lx / %ld\n" with the pointer as a number and the length.
void pointerAndLength(LogText& out, const void* p, CK_ULONG len) {
  // The length is shown signed, so CK_UNAVAILABLE_INFORMATION reads as -1 and not as a very large
  // number. The pointer is only printed, not followed, so any pointer may be passed.
  out.hex(reinterpret_cast<unsigned long>(p), 8) << " / ";
  out.dec(static_cast<long>(len)) << '\n';
}

// Hex bytes with a blank before every fourth byte but the first; with wrap, rows of 32 on lines of their
// own.
void hexBytes(LogText& out, const unsigned char* b, CK_ULONG len, bool wrap) {
  static const char kHex[] = "0123456789ABCDEF";
  for (CK_ULONG i = 0; i < len; ++i) {
    // The row break must be tested before the group blank, because each multiple of 32 is also a
    // multiple of 4; byte 32 then starts a new row instead of getting a blank. The indent of the
    // first row is left to the caller.
    if (wrap && i > 0 && i % 32 == 0) {
      out << '\n';
      out.line() << "    ";
    } else if (i > 0 && i % 4 == 0) {
      out << ' ';
    }
    // The high half comes first, so 0x3C gives "3C". The bytes are unsigned, which keeps both
    // indexes within 0 to 15.
    out << kHex[b[i] >> 4] << kHex[b[i] & 15];
  }
}

// Lists the classes whose CKA_VALUE may be written out. Private keys, secret keys, vendor classes
// and numbers unknown here give false, so a new class stays withheld until it is added.
bool publicValueClass(CK_OBJECT_CLASS cls) {
  return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_DATA || cls == CKO_DOMAIN_PARAMETERS ||
         cls == CKO_HW_FEATURE;
}

// Writes the name, then either the pointer and length or the value. The whole template comes along
// with the single attribute because isSecretAttribute has to find the object's class among its
// neighbours.
void printOneAttribute(const CK_ATTRIBUTE& a, bool withValue, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  const AttributeRow* row = findAttribute(a.type);
  {
    // The enclosing block ends this LogText before a value printer below starts its own output, so
    // the name is finished first.
    LogText out;
    if (row) {
      out.line() << "    " << row->name << ' ';
    } else {
      out.line() << "    CKA_? (0x";
      out.hex(static_cast<unsigned long>(a.type), 8) << ")    ";
    }
    // These cases stop before any value byte is read: no value wanted, an unknown attribute, a
    // null pointer, a zero length, or an all-ones length at either width. The signed cast turns
    // CK_UNAVAILABLE_INFORMATION into -1, so one comparison covers it together with zero. The code
    // after the block relies on this test for a row that is not null.
    if (!withValue || !row || !a.pValue || static_cast<CK_LONG>(a.ulValueLen) <= 0 ||
        isNarrowAllOnes(a.ulValueLen)) {
      out.line();
      pointerAndLength(out, a.pValue, a.ulValueLen);
      return;
    }
  }
  // The secrecy decision comes before the row's printer is chosen, so a secret attribute does not
  // reach that printer, whatever its table row says.
  if (isSecretAttribute(a.type, tmpl, count))
    printWithheldValue(a.pValue, a.ulValueLen);
  else
    row->printer(a.type, a.pValue, a.ulValueLen, row->arg);
}

// Pairs a flag with its text. The flag may also be a mask of several bits, since users test it for
// any common bit; printMechanismInfo has such an entry.
struct FlagName {
  CK_FLAGS flag;
  const char* name;
};

// Writes one line for each named flag that is set, in table order. Bits without a name give no
// line here; callers print the raw flags first, so those bits can still be seen.
void printFlagNames(LogText& out, CK_FLAGS flags, const FlagName* names, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!(flags & names[i].flag)) continue;
    out.line() << "        ";
    out.left(names[i].name, 33) << '\n';
  }
}

}  // namespace

// Gives null for a kind outside the tables as well as for an unknown value. The text it returns
// belongs to the static tables and must not be freed, and it includes the padding blanks, so
// comparing it with a bare constant name can fail.
const char* lookupEnumName(int kind, CK_ULONG value) {
  const auto& tables = enumTables();
  // The negative test must come first: cast to size_t, a negative kind would be a huge number, and
  // the order keeps the meaning plain.
  if (kind < 0 || static_cast<size_t>(kind) >= tables.size()) return nullptr;
  for (const auto& row : tables[static_cast<size_t>(kind)].rows)
    if (row.first == value) return row.second.c_str();
  return nullptr;
}

const char* nameOrNull(const char* name) { return name ? name : "(null)"; }

// Expects a value pointer that is not null, which printOneAttribute has checked, and a kind that
// exists in enumTables, since the text for an unknown value indexes that list directly.
void printEnumValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg) {
  // A value shorter than a CK_ULONG is not read as one.
  if (len < sizeof(CK_ULONG)) return printHexValue(type, value, len, arg);
  // Only the first CK_ULONG counts; bytes beyond it in a longer value are ignored.
  CK_ULONG v = *static_cast<const CK_ULONG*>(value);
  LogText out;
  if (const char* name = lookupEnumName(arg, v)) {
    out << name << '\n';
  } else {
    out << "Value ";
    out.hex(v, 0, true) << " not found for type " << enumTables()[static_cast<size_t>(arg)].typeName << '\n';
  }
}

void printBooleanValue(CK_ATTRIBUTE_TYPE, const void* value, CK_ULONG len, int) {
  // Only a first byte of exactly 1 is shown as true. A null pointer, an empty value and any other
  // byte, such as 0xFF, give "False", and the length test keeps an empty value from being read.
  const bool set = value && len > 0 && *static_cast<const unsigned char*>(value) == 1;
  logFragment(set ? "True\n" : "False\n");
}

void printHexValue(CK_ATTRIBUTE_TYPE, const void* value, CK_ULONG len, int) {
  LogText out;
  // When the LogText tests false there is nothing to write to, so the bytes are not formatted at
  // all.
  if (!out) return;
  // Neither case has bytes to read. An all-ones length with a pointer prints as EMPTY; a null
  // pointer prints as NULL with its size in hex and in signed decimal, so a null pointer with an
  // all-ones length ends in (-1).
  if (len == CK_UNAVAILABLE_INFORMATION || !value) {
    if (len == CK_UNAVAILABLE_INFORMATION && value) {
      out.line() << "\nEMPTY";
    } else {
      out.line() << "\nNULL [size : 0x";
      out.hex(len, 0, true) << " (";
      out.dec(static_cast<long>(len)) << ")]";
    }
    out << '\n';
    return;
  }
  pointerAndLength(out, value, len);
  // The pointer and length are already written at this point, so the odd number remains visible in
  // the log, but the buffer is not read with it as a length.
  if (isNarrowAllOnes(len)) return;
  // An empty value gets no indent and no bytes, only the closing line break below.
  if (len > 0) {
    out.line() << "    ";
    hexBytes(out, static_cast<const unsigned char*>(value), len, true);
  }
  out << '\n';
}

// Shows that a value was there, and how long it was, without its bytes: a 32-byte key gives "<32
// bytes withheld>" after the pointer and length.
void printWithheldValue(const void* value, CK_ULONG len) {
  // In these four cases printHexValue reads no bytes, so handing over discloses nothing and the
  // text matches that of other attributes. The two zeros fill parameters which that printer
  // ignores.
  if (len == CK_UNAVAILABLE_INFORMATION || !value || len == 0 || isNarrowAllOnes(len))
    return printHexValue(0, value, len, 0);
  LogText out;
  pointerAndLength(out, value, len);
  out.line() << "    <";
  out.udec(len) << " bytes withheld>\n";
}

void printPrintableValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg) {
  // Tested before the null pointer, so an all-ones length reads EMPTY here even when the pointer
  // is null, unlike in printHexValue.
  if (len == CK_UNAVAILABLE_INFORMATION) {
    LogText out;
    out.line() << "EMPTY\n";
    return;
  }
  if (!value || isNarrowAllOnes(len)) return printHexValue(type, value, len, arg);
  const auto* b = static_cast<const unsigned char*>(value);
  LogText out;
  pointerAndLength(out, value, len);
  out.line() << "    ";
  // Each round writes up to 32 bytes as a hex row and then the same bytes as a character row
  // beneath it. A value of 40 bytes gives rows of 32 and 8; an empty one skips the loop and leaves
  // only the indent.
  for (CK_ULONG start = 0; start < len; start += 32) {
    // The remainder is compared, not start + 32, so the sum cannot wrap; start is below len here,
    // so the subtraction cannot either.
    const CK_ULONG n = len - start < 32 ? len - start : 32;
    hexBytes(out, b + start, n, false);
    out << '\n';
    out.line() << "    ";
    for (CK_ULONG i = 0; i < n; ++i) {
      // The same group blank as in hexBytes, so the two rows stay aligned.
      if (i > 0 && i % 4 == 0) out << ' ';
      const unsigned char c = b[start + i];
      // A blank and one character take the width of two hex digits, which puts each character
      // under the second digit of its byte. The space character 0x20 falls outside the range and
      // shows as a dot, as do bytes from 0x80 up.
      out << ' ' << ((c >= 0x21 && c <= 0x7F) ? static_cast<char>(c) : '.');
    }
    // The next row is opened only when more bytes follow. With 64 bytes the first round passes (32
    // < 64) and the second does not (64 < 64 is false), so no empty indented line is left at the
    // end.
    if (n == 32 && start + 32 < len) {
      out << '\n';
      out.line() << "    ";
    }
  }
  out << '\n';
}

// Decides whether the log must leave out an attribute's bytes. The private parts of an RSA key are
// secret whatever the template says, while CKA_VALUE depends on the object's class. A further
// attribute type that holds secret data has to be added to the switch, because the default case
// lets it be printed.
bool isSecretAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    // The same attribute holds a certificate's encoding or a secret key's bytes, so its type alone
    // cannot decide; the class is looked for below.
    case CKA_VALUE:
      break;
    default:
      return false;
  }
  // A key's value stays out unless the template itself says that the object's value is public.
  for (CK_ULONG i = 0; tmpl && i < count; ++i) {
    // The first usable class entry decides, and one with a null pointer or the wrong size is
    // passed over. With CKO_CERTIFICATE the value is printed; with CKO_SECRET_KEY it is withheld.
    if (tmpl[i].type == CKA_CLASS && tmpl[i].pValue && tmpl[i].ulValueLen == sizeof(CK_OBJECT_CLASS))
      return !publicValueClass(*static_cast<const CK_OBJECT_CLASS*>(tmpl[i].pValue));
  }
  // Reached when the template is null or names no usable class. The value is then treated as
  // secret, since nothing shows otherwise.
  return true;
}

// An attribute's line is built from its name and its value printer's text: one batch keeps them together.
void printAttributeTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  // Leaving before the batch and the loop saves the table lookups for each attribute when logging
  // is off.
  if (!tmpl || !logActive()) return;
  LogBatch lines;
  for (CK_ULONG i = 0; i < count; ++i) printOneAttribute(tmpl[i], true, tmpl, count);
}

// Despite its name, this writes no value bytes: it passes false for withValue, so each attribute
// gets its name, pointer and length. The lengths can still tell a reader something, since -1 marks
// an attribute that the module reported as unavailable.
void printAttributeValues(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!tmpl || !logActive()) return;
  LogBatch lines;
  for (CK_ULONG i = 0; i < count; ++i) printOneAttribute(tmpl[i], false, tmpl, count);
}

void printSlotList(const CK_SLOT_ID* list, CK_ULONG count) {
  LogText out;
  // A null list is how PKCS#11 callers ask for the number of slots alone, so the count is the
  // whole answer. A list that is present but empty prints nothing.
  if (!list) {
    out.line() << "Count is ";
    out.dec(static_cast<long>(count)) << '\n';
    return;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    out.line() << "Slot ";
    out.dec(static_cast<long>(list[i])) << '\n';
  }
}

namespace {

void printVersions(LogText& out, const CK_VERSION& hw, const CK_VERSION& fw) {
  out.line() << "      hardwareVersion:         ";
  out.dec(hw.major) << '.';
  out.dec(hw.minor) << '\n';
  out.line() << "      firmwareVersion:         ";
  out.dec(fw.major) << '.';
  out.dec(fw.minor) << '\n';
}

// The raw number goes before the flag names, so a bit that no table names is not lost from the
// log.
void printFlagsLine(LogText& out, CK_FLAGS flags) {
  out.line() << "      flags:                   ";
  out.hex(flags) << '\n';
}

// "<label>'%<n>.<n>s'\n" of a fixed-length text field.
void printField(LogText& out, std::string_view label, const void* p, size_t n) {
  // PKCS#11 text fields are padded with blanks and have no terminating zero, so the length has to
  // travel with the pointer and must match the size of the structure member. The quotes make the
  // padding visible.
  out.line() << label << '\'';
  out.field(p, n) << "'\n";
}

// The signed cast shows a count or memory size that a token reports as CK_UNAVAILABLE_INFORMATION
// as -1.
void printNumber(LogText& out, std::string_view label, CK_ULONG v) {
  out.line() << label;
  out.dec(static_cast<long>(v)) << '\n';
}

}  // namespace

void printSlotInfo(const CK_SLOT_INFO* info) {
  if (!info) return;
  LogText out;
  if (!out) return;
  static const FlagName kFlags[] = {{CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
                                    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
                                    {CKF_HW_SLOT, "CKF_HW_SLOT"}};
  // The description is 64 bytes long and is written as two halves of 32; the second has a blank
  // label of the same width, so it stands beneath the first.
  printField(out, "      slotDescription:        ", info->slotDescription, 32);
  printField(out, "                              ", info->slotDescription + 32, 32);
  printField(out, "      manufacturerID:         ", info->manufacturerID, 32);
  printVersions(out, info->hardwareVersion, info->firmwareVersion);
  printFlagsLine(out, info->flags);
  printFlagNames(out, info->flags, kFlags, sizeof kFlags / sizeof kFlags[0]);
}

void printTokenInfo(const CK_TOKEN_INFO* info) {
  if (!info) return;
  LogText out;
  if (!out) return;
  static const FlagName kFlags[] = {
      {CKF_RNG, "CKF_RNG"},
      {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
      {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
      {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
      {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
      {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
      {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
      {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
      {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
      {CKF_SECONDARY_AUTHENTICATION, "CKF_SECONDARY_AUTHENTICATION"},
      {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
      {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
      {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
      {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
      {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
      {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
      {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
      {CKF_SO_PIN_TO_BE_CHANGED, "CKF_SO_PIN_TO_BE_CHANGED"},
  };
  printField(out, "      label:                  ", info->label, 32);
  printField(out, "      manufacturerID:         ", info->manufacturerID, 32);
  // The model and serial number are 16 bytes, not 32 as the label and manufacturer are; a larger
  // number here would run into the next member of the structure.
  printField(out, "      model:                  ", info->model, 16);
  printField(out, "      serialNumber:           ", info->serialNumber, 16);
  printNumber(out, "      ulMaxSessionCount:       ", info->ulMaxSessionCount);
  printNumber(out, "      ulSessionCount:          ", info->ulSessionCount);
  printNumber(out, "      ulMaxRwSessionCount:     ", info->ulMaxRwSessionCount);
  printNumber(out, "      ulRwSessionCount:        ", info->ulRwSessionCount);
  printNumber(out, "      ulMaxPinLen:             ", info->ulMaxPinLen);
  printNumber(out, "      ulMinPinLen:             ", info->ulMinPinLen);
  printNumber(out, "      ulTotalPublicMemory:     ", info->ulTotalPublicMemory);
  printNumber(out, "      ulFreePublicMemory:      ", info->ulFreePublicMemory);
  printNumber(out, "      ulTotalPrivateMemory:    ", info->ulTotalPrivateMemory);
  printNumber(out, "      ulFreePrivateMemory:     ", info->ulFreePrivateMemory);
  printVersions(out, info->hardwareVersion, info->firmwareVersion);
  // The time is printed whatever the flags say. By the standard it has meaning only for a token
  // with CKF_CLOCK_ON_TOKEN, which appears among the flag names below when set.
  printField(out, "      time:                   ", info->utcTime, 16);
  printFlagsLine(out, info->flags);
  printFlagNames(out, info->flags, kFlags, sizeof kFlags / sizeof kFlags[0]);
}

void printMechanismName(CK_MECHANISM_TYPE type) {
  LogText out;
  if (const char* name = lookupEnumName(kMechanismType, type)) {
    // The names from the table are already padded to 29 characters, so the field of 30 has only
    // one column to add and the names still line up on the left.
    out.line().right(name, 30) << " \n";
  } else {
    out.line() << " Unknown Mechanism (";
    out.hex(type, 8) << ")  \n";
  }
}

void printMechanismList(const CK_MECHANISM_TYPE* list, CK_ULONG count) {
  // As with slots, a null list means that only the number of mechanisms was asked for.
  if (!list) {
    LogText out;
    out.line() << "Count is ";
    out.dec(static_cast<long>(count)) << '\n';
    return;
  }
  for (CK_ULONG i = 0; i < count; ++i) printMechanismName(list[i]);
}

void printMechanismInfo(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO* info) {
  if (!info) return;
  LogText out;
  if (!out) return;
  // An unknown mechanism is shown by number and its key sizes and flags are still printed, so a
  // module's vendor mechanisms can be followed in the log.
  if (const char* name = lookupEnumName(kMechanismType, type)) {
    out.line() << name;
  } else {
    out.line() << "Unknown Mechanism (";
    out.hex(type, 8) << ')';
  }
  out.line() << "\n     min:";
  out.udec(info->ulMinKeySize) << " max:";
  out.udec(info->ulMaxKeySize) << " flags:0x";
  out.hex(info->flags, 0, true) << ' ';
  // Each word carries its own trailing blank as separator. The last entry is a mask of the low 32
  // bits that the rows above leave unnamed, bits 1 to 7 and 20 to 31, and any of them adds a
  // single "Unknown". Flags with CKF_SIGN and bit 20 set thus give "( Sign Unknown )". If a row is
  // added for one of those bits, the mask must lose that bit.
  static const FlagName kWords[] = {
      {CKF_HW, "Hardware "},       {CKF_ENCRYPT, "Encrypt "},
      {CKF_DECRYPT, "Decrypt "},   {CKF_DIGEST, "Digest "},
      {CKF_SIGN, "Sign "},         {CKF_SIGN_RECOVER, "SigRecov "},
      {CKF_VERIFY, "Verify "},     {CKF_VERIFY_RECOVER, "VerRecov "},
      {CKF_GENERATE, "Generate "}, {CKF_GENERATE_KEY_PAIR, "KeyPair "},
      {CKF_WRAP, "Wrap "},         {CKF_UNWRAP, "Unwrap "},
      {CKF_DERIVE, "Derive "},     {0xFFF000FEUL, "Unknown "},
  };
  out.line() << "( ";
  for (const FlagName& w : kWords)
    if (info->flags & w.flag) out << w.name;
  out << ")\n";
}

void printSessionInfo(const CK_SESSION_INFO* info) {
  if (!info) return;
  LogText out;
  if (!out) return;
  static const FlagName kFlags[] = {{CKF_RW_SESSION, "CKF_RW_SESSION"},
                                    {CKF_SERIAL_SESSION, "CKF_SERIAL_SESSION"}};
  printNumber(out, "      slotID:                  ", info->slotID);
  out.line() << "      state:                  '";
  // A state without a table row gives a null name, and nameOrNull replaces it, so the field is not
  // given a null pointer.
  out.field(nameOrNull(lookupEnumName(kState, info->state)), 32) << "'\n";
  printFlagsLine(out, info->flags);
  printFlagNames(out, info->flags, kFlags, sizeof kFlags / sizeof kFlags[0]);
  out.line() << "      ulDeviceError:           ";
  out.hex(info->ulDeviceError) << '\n';
}

}  // namespace junction
