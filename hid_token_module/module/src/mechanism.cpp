/*
 * Announces a token's mechanisms and decides which kind of operation context works each one. A
 * fixed table is copied into every pkcs11_mechanism_mgr, and list and info answer from that copy.
 * Separately, context_class_for maps a mechanism and key to a ctx_class without looking at the
 * table, so a new mechanism needs an entry in both to be announced and worked. The remaining
 * functions measure an RSA key and test a key template or a cipher parameter.
 */
#include "mechanism.h"

#include "object.h"

namespace hidp11 {

namespace {

// Short names keep each table row on one line. CKF_HW is not among them because the constructor
// adds it to every row.
constexpr CK_FLAGS E = CKF_ENCRYPT, D = CKF_DECRYPT, Dg = CKF_DIGEST, S = CKF_SIGN, V = CKF_VERIFY,
                   G = CKF_GENERATE, GP = CKF_GENERATE_KEY_PAIR, W = CKF_WRAP, U = CKF_UNWRAP,
                   Dr = CKF_DERIVE;

struct row {
  CK_MECHANISM_TYPE type;
  CK_ULONG min, max;
  CK_FLAGS flags;
};

// Row order is the order in which list reports the types. The row count must equal
// kMechanismCount: an extra row does not compile, but a missing one leaves a zeroed row at the
// end, which list would report as type 0, the value of CKM_RSA_PKCS_KEY_PAIR_GEN.
constexpr row kTable[kMechanismCount] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, GP},
    {CKM_RSA_PKCS, 1024, 4096, E | D | S | V | W | U},
    {CKM_RSA_X_509, 1024, 4096, E | D | S | V},
    {CKM_SHA1_RSA_PKCS, 1024, 4096, S | V},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024, 4096, GP},
    {CKM_RSA_X9_31, 1024, 4096, S | V},
    {CKM_SHA1_RSA_X9_31, 1024, 4096, S | V},
    {CKM_SHA256_RSA_PKCS, 1024, 4096, S | V},
    {CKM_SHA384_RSA_PKCS, 1024, 4096, S | V},
    {CKM_SHA512_RSA_PKCS, 1024, 4096, S | V},
    {CKM_MD5_RSA_PKCS, 1024, 4096, S | V},
    {CKM_MD5, 128, 128, Dg},
    {CKM_SHA_1, 160, 160, Dg},
    {CKM_SHA256, 256, 256, Dg},
    {CKM_SHA512, 512, 512, Dg},
    {CKM_DES_KEY_GEN, 64, 64, G},
    {CKM_DES_ECB, 64, 64, E | D | W | U},
    {CKM_DES_CBC, 64, 64, E | D | W | U},
    {CKM_DES_CBC_PAD, 64, 64, E | D | W | U},
    {CKM_DES3_KEY_GEN, 192, 192, G},
    {CKM_DES3_ECB, 192, 192, E | D | W | U},
    {CKM_DES3_CBC, 192, 192, E | D | W | U},
    {CKM_DES3_CBC_PAD, 192, 192, E | D | W | U},
    {CKM_AES_KEY_GEN, 128, 256, G},
    {CKM_AES_ECB, 128, 256, E | D | W | U},
    {CKM_AES_CBC, 128, 256, E | D | W | U},
    {CKM_AES_CBC_PAD, 128, 256, E | D | W | U},
    {CKM_RC2_KEY_GEN, 8, 1024, G},
    {CKM_RC2_ECB, 1, 1024, E | D},
    {CKM_RC2_CBC, 1, 1024, E | D},
    {CKM_RC4_KEY_GEN, 8, 2048, G},
    {CKM_RC4, 8, 2048, E | D},
    {CKM_MD5_KEY_DERIVATION, 128, 128, Dr},
    {CKM_SHA1_KEY_DERIVATION, 160, 160, Dr},
    {CKM_SHA256_KEY_DERIVATION, 256, 256, Dr},
    {CKM_SHA512_KEY_DERIVATION, 512, 512, Dr},
    {CKM_MD5_HMAC, 0, 0, S | V},
    {CKM_SHA_1_HMAC, 0, 0, S | V},
    {CKM_SHA256_HMAC, 0, 0, S | V},
    {CKM_SHA384_HMAC, 0, 0, S | V},
    {CKM_SHA512_HMAC, 0, 0, S | V},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, G},
};

}  // namespace

pkcs11_mechanism_mgr::pkcs11_mechanism_mgr() {
  // The parameter stays null with length 0, since these rows describe what is announced and not a
  // running operation.
  for (size_t i = 0; i < kMechanismCount; ++i)
    rows_[i] = {kTable[i].type, kTable[i].min, kTable[i].max, kTable[i].flags | CKF_HW, nullptr, 0};
}

// Follows the PKCS#11 two-call pattern: a null out asks only for the count, and the second call
// brings the buffer. count is dereferenced on every path, so it must not be null.
CK_RV pkcs11_mechanism_mgr::list(CK_MECHANISM_TYPE_PTR out, CK_ULONG_PTR count) const {
  if (!out) {
    *count = kMechanismCount;
    return CKR_OK;
  }
  // Too small a buffer gets the needed count and no types at all, so the caller never sees a
  // partial list.
  if (*count < kMechanismCount) {
    *count = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < kMechanismCount; ++i) out[i] = rows_[i].type;
  *count = kMechanismCount;
  return CKR_OK;
}

// Searches the rows in order; for a type that is not announced, out is left untouched.
CK_RV pkcs11_mechanism_mgr::info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR out) const {
  for (const pkcs11_mechanism& m : rows_)
    if (m.type == type) {
      out->ulMinKeySize = m.min_key;
      out->ulMaxKeySize = m.max_key;
      out->flags = m.flags;
      return CKR_OK;
    }
  return CKR_MECHANISM_INVALID;
}

// CKA_MODULUS_BITS wins when present, as in a key-pair template that has no modulus yet. Otherwise
// the modulus length decides: 256 bytes give 2048 bits, 384 bytes give 3072.
CK_ULONG rsa_key_bits(const pkcs11_object& key) {
  uint32_t bits = 0;
  if (key.attributes().ulong_of(CKA_MODULUS_BITS, bits)) return bits;
  if (const pkcs11_attribute* m = key.attributes().get(CKA_MODULUS)) return 8 * m->value.size();
  return 0;
}

// Works in two passes: the first diverts large RSA keys to host classes, the second gives the
// class for everything else. With a null key the size is unknown, so the first pass is skipped and
// RSA stays on the hardware classes.
ctx_class context_class_for(CK_MECHANISM_TYPE type, const pkcs11_object* key) {
  switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      // The token signs with keys up to 2048 bits; larger keys are worked in the host.
      if (key && rsa_key_bits(*key) > 2048) {
        // A 2048-bit key does not get here, a 3072-bit one does. The hash-and-sign types left
        // after these two tests, MD5 included, share one software class, whereas the hardware side
        // has a separate class for MD5.
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN || type == CKM_RSA_PKCS) return ctx_class::software_rsa_pkcs;
        if (type == CKM_RSA_X_509) return ctx_class::software_rsa_raw;
        return ctx_class::software_shaxrsa_pkcs;
      }
      break;
    default:
      break;
  }
  switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_PKCS:
      return ctx_class::hardware_rsa_pkcs;
    case CKM_RSA_X_509:
      return ctx_class::hardware_rsa_raw;
    case CKM_MD5_RSA_PKCS:
      return ctx_class::hardware_md5rsa_pkcs;
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return ctx_class::hardware_shaxrsa_pkcs;
    case CKM_RSA_X9_31_KEY_PAIR_GEN:
    case CKM_RSA_X9_31:
      return ctx_class::hardware_rsa_x931;
    case CKM_SHA1_RSA_X9_31:
      return ctx_class::hardware_rsa_sha_x931;
    case CKM_RC2_KEY_GEN:
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
      // RC2 and RC4 are worked only with session keys or no key; a key stored on the token gets no
      // context.
      return key && key->is_token() ? ctx_class::none : ctx_class::soft_rc2;
    case CKM_RC4_KEY_GEN:
    case CKM_RC4:
      return key && key->is_token() ? ctx_class::none : ctx_class::soft_rc4;
    case CKM_DES_KEY_GEN:
    case CKM_DES3_KEY_GEN:
    case CKM_GENERIC_SECRET_KEY_GEN:
    case CKM_AES_KEY_GEN:
      return ctx_class::varnel_symetric;
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      return ctx_class::soft_des;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      return ctx_class::soft_des3;
    case CKM_MD5:
    case CKM_MD5_HMAC:
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
    case CKM_SHA384:
    case CKM_SHA384_HMAC:
    case CKM_SHA512:
    case CKM_SHA512_HMAC:
    case CKM_MD5_KEY_DERIVATION:
    case CKM_SHA1_KEY_DERIVATION:
    case CKM_SHA256_KEY_DERIVATION:
    case CKM_SHA512_KEY_DERIVATION:
      return ctx_class::varnel_hash;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      return ctx_class::soft_aes;
    default:
      return ctx_class::none;
  }
}

// May change the template: a missing key type is filled in from the mechanism. Mechanisms not
// named in the switch pass with the template as it was.
CK_RV check_generate_key_type(CK_MECHANISM_TYPE type, pkcs11_object& key) {
  CK_KEY_TYPE want;
  switch (type) {
    case CKM_RC2_KEY_GEN:
      want = CKK_RC2;
      break;
    case CKM_RC4_KEY_GEN:
      want = CKK_RC4;
      break;
    case CKM_DES_KEY_GEN:
      want = CKK_DES;
      break;
    case CKM_DES3_KEY_GEN:
      want = CKK_DES3;
      break;
    case CKM_GENERIC_SECRET_KEY_GEN:
      want = CKK_GENERIC_SECRET;
      break;
    case CKM_AES_KEY_GEN:
      want = CKK_AES;
      break;
    default:
      return CKR_OK;
  }
  pkcs11_attribute_mgr& a = key.attributes();
  // Tested before the key type, so a template that lacks the length and also names a wrong type is
  // reported as incomplete.
  if (type == CKM_GENERIC_SECRET_KEY_GEN && !a.has(CKA_VALUE_LEN)) return CKR_TEMPLATE_INCOMPLETE;
  uint32_t have = 0;
  if (a.has(CKA_KEY_TYPE)) {
    if (!a.ulong_of(CKA_KEY_TYPE, have) || have != want) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
  }
  a.set_ulong(CKA_KEY_TYPE, static_cast<uint32_t>(want));
  return CKR_OK;
}

}  // namespace hidp11

namespace hidp11 {

// Compares only the length of a given parameter, never its content. A null parameter passes
// whatever the length says.
CK_RV check_cipher_parameter(CK_MECHANISM_TYPE type, const void* parameter, CK_ULONG length) {
  // The comparison relies on the numeric order of the CKM_ constants: the RSA and RC2 types in the
  // table all lie at or below CKM_RC2_CBC.
  if (type <= CKM_RC2_CBC || type == CKM_RC4_KEY_GEN || type == CKM_RC4 || type == CKM_GENERIC_SECRET_KEY_GEN)
    return CKR_OK;
  CK_ULONG iv = 0;
  switch (type) {
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      iv = 8;
      break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      iv = 16;
      break;
    default:
      return CKR_OK;
  }
  // The IV must be exactly one cipher block: 8 bytes pass for DES3 CBC but are refused for AES
  // CBC, which needs 16.
  if (parameter && length != iv) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

}  // namespace hidp11
