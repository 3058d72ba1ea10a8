// Key wrapping and unwrapping. The token has no wrap command: wrapping reads the key's material with
// the wrap read, encodes it on the host (DER RSAPublicKey, PKCS#8, or the raw secret) and encrypts it
// with the module's own encryption; unwrapping decrypts with the module's decryption, decodes, and
// creates the key with its components. Every buffer of key material is wiped after use.
#define OPENSSL_API_COMPAT 0x10101000L
#include "p11.h"  // first: it exports the prototypes of the standard header

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "crypto_state.h"
#include "encrypt.h"
#include "module.h"
#include "rsa_completion.h"
#include "token_commands.h"

using namespace tovelin11;

namespace {

// Lies above the exit numbers used below, the highest of which is 60.
constexpr int kUnexpected = 70;

// One deleter overloaded by type, so that Owned works for the OpenSSL objects listed here. A type
// without an overload does not compile in Owned.
struct Free {
  void operator()(RSA* p) const { RSA_free(p); }
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  // Clears the number before freeing it, since an Owned BIGNUM here holds a private EC scalar.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

using Bytes = std::vector<uint8_t>;

// Key material read from the token, wiped when it goes.
struct Material {
  // In the order of the types passed to readMaterial. The encoders go by position: for an RSA
  // private key, index 0 is the modulus and index 3 the first prime.
  std::vector<Bytes> values;
  // Runs on each way out of C_WrapKey, so the early returns there need no wiping of their own for
  // these buffers.
  ~Material() {
    for (Bytes& v : values) wipe(v);
  }
};

// The wrap read, twice: the lengths, then the values into buffers of those lengths.
Rv readMaterial(const OpSession& op, CK_OBJECT_HANDLE key, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                Material& out, std::vector<CK_ATTRIBUTE>& t) {
  t.clear();
  for (CK_ATTRIBUTE_TYPE type : types) t.push_back({type, nullptr, 0});
  // The null pointers make this a question for lengths; the final true selects the wrap read.
  Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), t.data(), t.size(), true);
  // These two codes do not stop the reading: a null buffer may be reported as too small, and one
  // missing attribute does not spoil the lengths of the others.
  if (rc.failed() && rc != rv::BufferTooSmall && rc != CKR_ATTRIBUTE_TYPE_INVALID) return rc;
  out.values.assign(types.size(), {});
  for (size_t i = 0; i < t.size(); ++i) {
    // The marker for an unavailable attribute is the largest CK_ULONG, so it has to become 0
    // before it is used as a size.
    const CK_ULONG n = t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : t[i].ulValueLen;
    out.values[i].assign(n, 0);
    t[i].pValue = n ? out.values[i].data() : nullptr;
    t[i].ulValueLen = n;
  }
  rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), t.data(), t.size(), true);
  // Cuts a value to the length the second read reports. An attribute unavailable in the first read
  // stays empty, which bn turns into a null number.
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) out.values[i].resize(t[i].ulValueLen);
  // The second read's code is passed on, CKR_ATTRIBUTE_TYPE_INVALID included; the caller decides
  // whether the missing attribute matters.
  return rc;
}

// Empty input gives null and not zero, so a missing component can be told from a present one. The
// caller owns the result until an OpenSSL set0 call takes it.
BIGNUM* bn(const Bytes& b) {
  return b.empty() ? nullptr : BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// Big-endian without leading zeros: 65537 becomes the three bytes 01 00 01. Both null and zero
// give an empty vector.
Bytes bnBytes(const BIGNUM* b) {
  Bytes out(b ? static_cast<size_t>(BN_num_bytes(b)) : 0);
  if (b) BN_bn2bin(b, out.data());
  return out;
}

// DER of a PKCS#8 PrivateKeyInfo of the key.
bool pkcs8Der(EVP_PKEY* key, Bytes& out) {
  Owned<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return false;
  unsigned char* der = nullptr;
  // With a null pointer as target OpenSSL allocates the buffer itself, so it has to be freed here.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return false;
  out.assign(der, der + n);
  // The buffer holds the private key in plain DER, so it is cleared as well as freed; the copy in
  // out is the caller's to wipe.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

Exit rsaPublicPlain(const Material& m, Bytes& plain) {
  Owned<RSA> rsa(RSA_new());
  BIGNUM *n = bn(m.values[0]), *e = bn(m.values[1]);
  // On success the RSA object takes over n and e. The branch is reached when it has not, so both
  // are freed there; BN_free accepts null.
  if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n, e, nullptr)) {
    BN_free(n);
    BN_free(e);
    return fail(27, rv::HostMemory);
  }
  unsigned char* der = nullptr;
  const int len = i2d_RSAPublicKey(rsa.get(), &der);
  if (len <= 0) return fail(29, rv::HostMemory);
  // The DER, zero-filled to a multiple of 8.
  plain.assign((static_cast<size_t>(len) + 7) / 8 * 8, 0);
  std::memcpy(plain.data(), der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return done();
}

// Builds an RSA object from the values read, has the missing parts completed, and writes it as
// PKCS#8. The indexes follow the type list in C_WrapKey.
Exit rsaPrivatePlain(const Material& m, Bytes& plain) {
  Owned<RSA> rsa(RSA_new());
  if (!rsa) return fail(15, rv::HostMemory);
  RSA_set0_key(rsa.get(), bn(m.values[0]), bn(m.values[1]), bn(m.values[2]));
  BIGNUM *p = bn(m.values[3]), *q = bn(m.values[4]);
  // OpenSSL takes the primes as a pair. A lone prime is cleared and dropped, and the key is
  // completed as if neither had been read.
  if (p && q)
    RSA_set0_factors(rsa.get(), p, q);
  else
    BN_clear_free(p), BN_clear_free(q);
  BIGNUM *dp = bn(m.values[5]), *dq = bn(m.values[6]), *qi = bn(m.values[7]);
  // The three CRT values are likewise taken together or not at all.
  if (dp && dq && qi)
    RSA_set0_crt_params(rsa.get(), dp, dq, qi);
  else
    BN_clear_free(dp), BN_clear_free(dq), BN_clear_free(qi);
  // A key that cannot be completed is refused, so no partial PKCS#8 structure is wrapped.
  if (tovelin::completeRsaPrivateKey(rsa.get()) != tovelin::kRsaComplete)
    return fail(16, Rv{CKR_KEY_NOT_WRAPPABLE});
  Owned<EVP_PKEY> key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return fail(17, rv::HostMemory);
  // The EVP_PKEY owns the RSA object after a successful assign; without the release it would be
  // freed twice.
  rsa.release();
  if (!pkcs8Der(key.get(), plain)) return fail(17, rv::HostMemory);
  return done();
}

Exit ecPrivatePlain(const Material& m, Bytes& plain) {
  // A copy of the address, because the d2i call moves the pointer past what it has parsed.
  const unsigned char* p = m.values[0].data();
  Owned<EC_GROUP> group(d2i_ECPKParameters(nullptr, &p, static_cast<long>(m.values[0].size())));
  if (!group) return fail(20, Rv{CKR_KEY_NOT_WRAPPABLE});
  Owned<EC_KEY> ec(EC_KEY_new());
  if (!ec || EC_KEY_set_group(ec.get(), group.get()) != 1) return fail(21, Rv{CKR_KEY_NOT_WRAPPABLE});
  EC_KEY_set_conv_form(ec.get(), POINT_CONVERSION_UNCOMPRESSED);
  // Writes the curve as its object identifier instead of spelling out the field, the coefficients
  // and the generator.
  EC_KEY_set_asn1_flag(ec.get(), OPENSSL_EC_NAMED_CURVE);
  // EC_KEY_set_private_key copies the number, so d stays owned here and is cleared on return.
  Owned<BIGNUM> d(bn(m.values[1]));
  if (!d || EC_KEY_set_private_key(ec.get(), d.get()) != 1) return fail(22, Rv{CKR_KEY_NOT_WRAPPABLE});
  Owned<EC_POINT> pub(EC_POINT_new(group.get()));
  // The public point is not read from the token but computed as d times the generator, d being
  // passed in the generator's position.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_KEY_set_public_key(ec.get(), pub.get()) != 1)
    return fail(23, Rv{CKR_KEY_NOT_WRAPPABLE});
  Owned<EVP_PKEY> key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1) return fail(24, Rv{CKR_KEY_NOT_WRAPPABLE});
  // Ownership has passed to the EVP_PKEY, as with the RSA key above.
  ec.release();
  if (!pkcs8Der(key.get(), plain)) return fail(25, rv::HostMemory);
  return done();
}

// The modes that need an initialization vector; C_WrapKey refuses them when the mechanism's
// parameter is empty.
bool isCbc(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_CBC || m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD || m == CKM_AES_CBC ||
         m == CKM_AES_CBC_PAD;
}

// A template attribute's CK_ULONG value, when the caller gave one.
std::optional<CK_ULONG> ulongOf(const CK_ATTRIBUTE* t, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  // An entry with a null value or another length is passed over as if absent. With duplicates the
  // first well-formed one counts.
  for (CK_ULONG i = 0; i < count; ++i)
    if (t[i].type == type && t[i].pValue && t[i].ulValueLen == sizeof(CK_ULONG)) {
      CK_ULONG v;
      // Copied bytewise because pValue is an untyped caller pointer that need not be aligned for a
      // CK_ULONG.
      std::memcpy(&v, t[i].pValue, sizeof v);
      return v;
    }
  return std::nullopt;
}

bool hasAny(const CK_ATTRIBUTE* t, CK_ULONG count, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  // Goes by the type alone, so an attribute with a null or empty value counts as given.
  for (CK_ULONG i = 0; i < count; ++i)
    for (CK_ATTRIBUTE_TYPE type : types)
      if (t[i].type == type) return true;
  return false;
}

// The key's components decoded from the unwrapped bytes: what the new object's template gets.
struct Components {
  // C_UnwrapKey's final template points into these buffers, so they must stay unchanged and alive
  // until the object has been created.
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> added;
  ~Components() {
    for (auto& a : added) wipe(a.second);
  }
  // Takes the vector by value: a temporary is moved in, while a named vector is copied and remains
  // for the caller to wipe. When the list grows, the pairs are moved, so growth leaves no stray
  // copy of the bytes.
  void add(CK_ATTRIBUTE_TYPE type, Bytes v) { added.emplace_back(type, std::move(v)); }
};

// The RSA key of a PKCS#8 rsaEncryption structure; its algorithm checked.
Exit pkcs8Rsa(const Bytes& plain, Owned<EVP_PKEY>& key, int decodeExit, int algorithmExit) {
  // The two exit numbers come from the caller, so that a decoding error and a wrong algorithm stay
  // distinguishable in its own numbering.
  const unsigned char* p = plain.data();
  Owned<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size())));
  if (!p8) return fail(decodeExit, Rv{CKR_WRAPPED_KEY_INVALID});
  const ASN1_OBJECT* algorithm = nullptr;
  PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, p8.get());
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) return fail(algorithmExit, Rv{CKR_WRAPPED_KEY_INVALID});
  // A failed conversion leaves key null and still returns done(), so the caller has to test the
  // key itself.
  key.reset(EVP_PKCS82PKEY(p8.get()));
  return done();
}

Exit unwrapPublic(const Bytes& plain, Components& c) {
  const unsigned char* p = plain.data();
  Owned<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size())));
  if (!p8) return fail(22, Rv{CKR_WRAPPED_KEY_INVALID});
  const ASN1_OBJECT* algorithm = nullptr;
  // Will point into p8, which therefore has to outlive the decoding of the inner key.
  const unsigned char* inner = nullptr;
  int innerLength = 0;
  PKCS8_pkey_get0(&algorithm, &inner, &innerLength, nullptr, p8.get());
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) return fail(24, Rv{CKR_WRAPPED_KEY_INVALID});
  // The private key octets of the PKCS#8 structure are expected to hold an RSAPublicKey, the
  // modulus and the exponent alone.
  Owned<RSA> rsa(d2i_RSAPublicKey(nullptr, &inner, innerLength));
  if (!rsa) return fail(25, Rv{CKR_WRAPPED_KEY_INVALID});
  const BIGNUM *n, *e;
  // The numbers still belong to rsa; bnBytes copies them out before it is freed.
  RSA_get0_key(rsa.get(), &n, &e, nullptr);
  c.add(CKA_MODULUS, bnBytes(n));
  c.add(CKA_PUBLIC_EXPONENT, bnBytes(e));
  return done();
}

Exit unwrapRsaPrivate(const Bytes& plain, Components& c) {
  Owned<EVP_PKEY> key;
  Exit e = pkcs8Rsa(plain, key, 32, 34);
  if (e.rv.failed()) return e;
  // Borrowed from key and not freed here. The null test also catches a conversion that failed
  // inside pkcs8Rsa.
  const RSA* decoded = key ? EVP_PKEY_get0_RSA(key.get()) : nullptr;
  if (!decoded) return fail(35, Rv{CKR_WRAPPED_KEY_INVALID});
  // Components written as zero count as missing, so that a key given as n, e and d is completed.
  const BIGNUM *n, *pe, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(decoded, &n, &pe, &d);
  RSA_get0_factors(decoded, &p, &q);
  RSA_get0_crt_params(decoded, &dp, &dq, &qi);
  // Makes a duplicate because the set0 calls take ownership, while the originals belong to the
  // decoded key. Zero becomes null, the sign of a missing component.
  auto given = [](const BIGNUM* b) { return b && !BN_is_zero(b) ? BN_dup(b) : nullptr; };
  Owned<RSA> rsa(RSA_new());
  RSA_set0_key(rsa.get(), given(n), given(pe), given(d));
  BIGNUM *gp = given(p), *gq = given(q);
  // Primes as a pair and CRT values as a triple, as in rsaPrivatePlain. A structure with p present
  // and q zero thus goes to completion with neither.
  if (gp && gq)
    RSA_set0_factors(rsa.get(), gp, gq);
  else
    BN_clear_free(gp), BN_clear_free(gq);
  BIGNUM *gdp = given(dp), *gdq = given(dq), *gqi = given(qi);
  if (gdp && gdq && gqi)
    RSA_set0_crt_params(rsa.get(), gdp, gdq, gqi);
  else
    BN_clear_free(gdp), BN_clear_free(gdq), BN_clear_free(gqi);
  if (tovelin::completeRsaPrivateKey(rsa.get()) != tovelin::kRsaComplete)
    return fail(36, Rv{CKR_WRAPPED_KEY_INVALID});
  // The pointers are fetched again because until now they referred to the decoded key, where
  // components may be missing or zero.
  RSA_get0_key(rsa.get(), &n, &pe, &d);
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dp, &dq, &qi);
  // What is still null or zero after completion is left out of the template, so no empty attribute
  // is sent for it.
  for (auto [type, v] : {std::pair<CK_ATTRIBUTE_TYPE, const BIGNUM*>{CKA_PUBLIC_EXPONENT, pe},
                         {CKA_MODULUS, n},
                         {CKA_PRIVATE_EXPONENT, d},
                         {CKA_PRIME_1, p},
                         {CKA_PRIME_2, q},
                         {CKA_EXPONENT_1, dp},
                         {CKA_EXPONENT_2, dq},
                         {CKA_COEFFICIENT, qi}})
    if (v && !BN_is_zero(v)) c.add(type, bnBytes(v));
  return done();
}

Exit unwrapEcPrivate(const Bytes& plain, Components& c) {
  const unsigned char* p = plain.data();
  Owned<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size())));
  if (!p8) return fail(39, Rv{CKR_WRAPPED_KEY_INVALID});
  Owned<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
  // Null for a key of another algorithm, so this also serves as the algorithm check that pkcs8Rsa
  // does for RSA.
  const EC_KEY* ec = key ? EVP_PKEY_get0_EC_KEY(key.get()) : nullptr;
  if (!ec) return fail(41, Rv{CKR_WRAPPED_KEY_INVALID});
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  if (!group) return fail(43, Rv{CKR_WRAPPED_KEY_INVALID});
  const BIGNUM* d = EC_KEY_get0_private_key(ec);
  if (!d) return fail(44, Rv{CKR_WRAPPED_KEY_INVALID});
  Owned<EC_POINT> pub(EC_POINT_new(group));
  // Tests that the scalar and the curve work together. The resulting point is not put among the
  // components.
  if (!pub || EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, nullptr) != 1)
    return fail(45, Rv{CKR_KEY_HANDLE_INVALID});
  // The parameters by name.
  Owned<EC_GROUP> named(EC_GROUP_new_by_curve_name(EC_GROUP_get_curve_name(group)));
  if (!named) return fail(46, Rv{CKR_WRAPPED_KEY_INVALID});
  EC_GROUP_set_asn1_flag(named.get(), OPENSSL_EC_NAMED_CURVE);
  unsigned char* der = nullptr;
  const int n = i2d_ECPKParameters(named.get(), &der);
  if (n <= 0) return fail(46, Rv{CKR_WRAPPED_KEY_INVALID});
  Bytes params(der, der + n);
  // The parameters are public, so this buffer is freed without clearing, unlike the DER in
  // pkcs8Der.
  OPENSSL_free(der);
  Bytes value = bnBytes(d);
  // A zero scalar comes out of bnBytes empty and is refused. The upper limit leaves room for the
  // 66 bytes of a P-521 scalar.
  if (value.empty() || value.size() > 100) return fail(49, Rv{CKR_WRAPPED_KEY_INVALID});
  c.add(CKA_VALUE, std::move(value));
  c.add(CKA_EC_PARAMS, std::move(params));
  return done();
}

}  // namespace

extern "C" {

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return exportCall({"C_WrapKey", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hWrappingKey == 0) return fail(3, rv::ArgumentsBad);
    if (!pulWrappedKeyLen) return fail(4, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(5, rv::SessionHandleInvalid);
    // Checked before any key is touched: without this parameter the mode has no initialization
    // vector.
    if (isCbc(pMechanism->mechanism) && pMechanism->ulParameterLen == 0)
      return fail(6, Rv{CKR_MECHANISM_PARAM_INVALID});
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(5, rv::SessionHandleInvalid);
    if (!tovelin::isFirmwareAbove_3_76(op->slot())) return fail(7, rv::FunctionNotSupported);
    if (op->isOtherUserType()) return fail(8, rv::UserTypeInvalid);

    // Four zeroed bytes of room, of which the first is tested; if nothing is written, the answer
    // stays false.
    CK_BBOOL canWrap[4] = {};
    CK_ATTRIBUTE w{CKA_WRAP, canWrap, sizeof canWrap};
    Rv rc = readKeyAttributes(op->who, static_cast<uint32_t>(hWrappingKey), &w, 1);
    // A bad handle is reported in terms of the wrapping key, so the caller can tell it from a bad
    // handle for the key to be wrapped.
    if (rc == CKR_OBJECT_HANDLE_INVALID) return fail(9, Rv{CKR_WRAPPING_KEY_HANDLE_INVALID});
    if (rc.failed() || canWrap[0] != CK_TRUE) return fail(10, Rv{CKR_WRAPPING_KEY_TYPE_INCONSISTENT});

    CK_ULONG keyType = 0, cls = 0;
    CK_BBOOL extractable = 0, sensitive = 0;
    CK_ATTRIBUTE t[4] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {CKA_CLASS, &cls, sizeof cls},
                         {CKA_EXTRACTABLE, &extractable, sizeof extractable},
                         {CKA_SENSITIVE, &sensitive, sizeof sensitive}};
    rc = readKeyAttributes(op->who, static_cast<uint32_t>(hKey), t, 4);
    if (rc.failed()) return fail(11, rc);
    // Stands before the first readMaterial, so the values of an unextractable key are not even
    // requested.
    if (extractable != CK_TRUE) return fail(12, Rv{CKR_KEY_UNEXTRACTABLE});

    Material m;
    std::vector<CK_ATTRIBUTE> read;
    Bytes plain;
    Exit e = done();
    if (cls == CKO_PUBLIC_KEY) {
      rc = readMaterial(*op, hKey, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, m, read);
      if (rc.failed()) return fail(26, rc);
      e = rsaPublicPlain(m, plain);
    } else if (cls == CKO_PRIVATE_KEY && keyType == CKK_RSA) {
      rc = readMaterial(*op, hKey,
                        {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                         CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT},
                        m, read);
      // A token may hold a key without its primes or CRT values. Such a read fails with
      // CKR_ATTRIBUTE_TYPE_INVALID but is accepted when n, e and d are there, since
      // rsaPrivatePlain completes the rest.
      const bool essentials = !m.values[0].empty() && !m.values[1].empty() && !m.values[2].empty();
      if (rc.failed() && !(rc == CKR_ATTRIBUTE_TYPE_INVALID && essentials)) return fail(14, rc);
      e = rsaPrivatePlain(m, plain);
    } else if (cls == CKO_PRIVATE_KEY && keyType == CKK_EC) {
      rc = readMaterial(*op, hKey, {CKA_EC_PARAMS, CKA_VALUE}, m, read);
      if (rc.failed()) return fail(19, rc);
      e = ecPrivatePlain(m, plain);
    } else if (cls == CKO_SECRET_KEY) {
      rc = readMaterial(*op, hKey, {CKA_VALUE}, m, read);
      if (rc.failed()) return fail(31, rc);
      // A second copy of the secret: m wipes its own when it goes, and plain is wiped below.
      plain = m.values[0];
    } else {
      return fail(32, Rv{CKR_KEY_NOT_WRAPPABLE});
    }
    // An encoder may have failed after filling part of plain, so it is wiped before the exit is
    // passed on.
    if (e.rv.failed()) {
      wipe(plain);
      return e;
    }
    CK_RV r = ::C_EncryptInitWithoutLog(hSession, pMechanism, hWrappingKey);
    if (r != CKR_OK) {
      wipe(plain);
      return fail(33, Rv{r});
    }
    // A null pWrappedKey makes this a length query. The key has been read and encoded by then,
    // because the answer depends on the encoded length.
    r = ::C_EncryptWithoutLog(hSession, plain.data(), plain.size(), pWrappedKey, pulWrappedKeyLen);
    // No encryption stays behind, a length query included.
    endEncryption(hSession);
    wipe(plain);
    // The data is the encoded key here, so a length that the mechanism cannot take is reported as
    // a matter of the key's size.
    if (r == CKR_DATA_LEN_RANGE) return fail(34, Rv{CKR_KEY_SIZE_RANGE});
    return r == CKR_OK ? done() : fail(35, Rv{r});
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return exportCall({"C_UnwrapKey", kUnexpected}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    if (!pMechanism) return fail(2, rv::ArgumentsBad);
    if (hUnwrappingKey == 0) return fail(3, rv::ArgumentsBad);
    if (!pWrappedKey || ulWrappedKeyLen == 0) return fail(4, rv::ArgumentsBad);
    // A null template is accepted with a count of 0 and then fails further down for want of a key
    // type.
    if (!pTemplate && ulAttributeCount > 0) return fail(5, rv::ArgumentsBad);
    if (!phKey) return fail(5, rv::ArgumentsBad);
    if (!sessionTable().find(hSession)) return fail(6, rv::SessionHandleInvalid);
    std::lock_guard<std::recursive_mutex> g(moduleLock());
    auto op = opSession(hSession);
    if (!op) return fail(6, rv::SessionHandleInvalid);
    if (op->isOtherUserType()) return fail(7, rv::UserTypeInvalid);

    CK_BBOOL canUnwrap[4] = {};
    CK_ATTRIBUTE u{CKA_UNWRAP, canUnwrap, sizeof canUnwrap};
    Rv rc = readKeyAttributes(op->who, static_cast<uint32_t>(hUnwrappingKey), &u, 1);
    // Translated as in C_WrapKey, so the error names the unwrapping key.
    if (rc == CKR_OBJECT_HANDLE_INVALID) return fail(8, Rv{CKR_UNWRAPPING_KEY_HANDLE_INVALID});
    if (rc.failed() || canUnwrap[0] != CK_TRUE) return fail(9, Rv{CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT});

    CK_RV r = C_DecryptInit(hSession, pMechanism, hUnwrappingKey);
    if (r != CKR_OK) return fail(10, Rv{r});
    CK_ULONG n = 0;
    // Asks for the length first. The operation stays open after such a query, and the second call
    // does the decryption.
    r = C_Decrypt(hSession, pWrappedKey, ulWrappedKeyLen, nullptr, &n);
    if (r != CKR_OK) return fail(11, Rv{r});
    Bytes plain(n);
    r = C_Decrypt(hSession, pWrappedKey, ulWrappedKeyLen, plain.data(), &n);
    if (r != CKR_OK) {
      wipe(plain);
      return fail(13, Rv{r});
    }
    // The first length may be an upper bound. With a padded mode, 32 bytes of input can come out
    // as 24, and the decoders must not see the rest.
    plain.resize(n);

    const auto keyType = ulongOf(pTemplate, ulAttributeCount, CKA_KEY_TYPE);
    const auto cls = ulongOf(pTemplate, ulAttributeCount, CKA_CLASS);
    // The key type is required from the caller and not derived from the decrypted bytes.
    if (!keyType) {
      wipe(plain);
      return fail(14, Rv{CKR_TEMPLATE_INCONSISTENT});
    }
    Components c;
    Exit e = done();
    // cls may hold no value; it then equals none of the classes and falls through to the last
    // branch.
    if (cls == CKO_PUBLIC_KEY) {
      if (*keyType != CKK_RSA)
        e = fail(20, Rv{CKR_TEMPLATE_INCONSISTENT});
      else if (hasAny(pTemplate, ulAttributeCount, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}))
        e = fail(21, Rv{CKR_TEMPLATE_INCONSISTENT});
      else
        e = unwrapPublic(plain, c);
    } else if (cls == CKO_PRIVATE_KEY && *keyType == CKK_RSA) {
      // Components come from the wrapped key alone. A caller's own value beside them would put the
      // same attribute into the template twice.
      if (hasAny(pTemplate, ulAttributeCount,
                 {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                  CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}))
        e = fail(31, Rv{CKR_TEMPLATE_INCONSISTENT});
      else
        e = unwrapRsaPrivate(plain, c);
    } else if (cls == CKO_PRIVATE_KEY && *keyType == CKK_EC) {
      if (hasAny(pTemplate, ulAttributeCount, {CKA_VALUE, CKA_EC_PARAMS}))
        e = fail(38, Rv{CKR_TEMPLATE_INCONSISTENT});
      else
        e = unwrapEcPrivate(plain, c);
    } else if (cls == CKO_SECRET_KEY) {
      // The length is refused too, because it follows from the decrypted bytes. What is added is a
      // copy of plain, so both copies are wiped separately.
      if (hasAny(pTemplate, ulAttributeCount, {CKA_VALUE, CKA_VALUE_LEN}))
        e = fail(51, Rv{CKR_TEMPLATE_INCONSISTENT});
      else
        c.add(CKA_VALUE, plain);
    } else {
      // Another class, another private key type, or no class at all.
      e = fail(53, Rv{CKR_TEMPLATE_INCONSISTENT});
    }
    // Before the result is looked at, so success and failure both pass through it; from here the
    // key material lives in c.
    wipe(plain);
    if (e.rv.failed()) return e;

    // The caller's attributes, then the key's components, then CKA_EXTRACTABLE when not given.
    std::vector<CK_ATTRIBUTE> t(pTemplate, pTemplate + ulAttributeCount);
    // Stores addresses inside c, hence the loop by reference: a copied pair would leave the
    // pointer dangling.
    for (auto& [type, v] : c.added) t.push_back({type, v.data(), v.size()});
    // Declared outside the if because the template keeps its address until toWire has run. The
    // default makes the new key one that C_WrapKey accepts for wrapping.
    CK_BBOOL yes = CK_TRUE;
    if (!hasAny(pTemplate, ulAttributeCount, {CKA_EXTRACTABLE}))
      t.push_back({CKA_EXTRACTABLE, &yes, sizeof yes});
    WireTemplate wire;
    rc = toWire(t.data(), t.size(), wire);
    if (rc.failed()) return fail(60, rc);
    // A local handle, copied to the caller after success, so *phKey stays untouched when creation
    // fails.
    uint32_t handle = 0;
    const Requester& who = op->who;
    rc = tovelin::s_CreateObj(who.slot, who.processId, who.session, wire, &handle, who.flag);
    if (rc.failed()) return fail(60, rc);
    *phKey = handle;
    return done();
  });
}

}  // extern "C"
