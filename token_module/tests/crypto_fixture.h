// Keys for the cryptographic tests: made with OpenSSL and put on the simulated token as its own
// objects (not through the module), a logged-in session, and OpenSSL's side of the checks.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pkcs11_fixture.h"

namespace p11test {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release the key by OpenSSL's own call, so a test that stops at a failed ASSERT
// still frees it.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Big-endian with no leading zeros: 65537 becomes 01 00 01, and zero becomes an empty vector. A
// value with a zero top byte therefore comes out shorter than its nominal size.
inline Bytes bnBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

inline Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes flag(bool v) { return {static_cast<uint8_t>(v ? 1 : 0)}; }
// hex[i] is tested before hex[i + 1], so the loop never reads beyond the closing zero. An odd last
// digit is dropped.
inline Bytes hexBytes(const char* hex) {
  Bytes out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// The buffer takes its size from the digest itself, for example 32 bytes for SHA-256, so callers
// pass no length.
inline Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// b has to start as null, which makes OpenSSL allocate the number. If the key lacks the parameter,
// b stays null and the result is empty. BN_clear_free accepts null and wipes the value, which may
// be a private part.
inline Bytes bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out = b ? bnBytes(b) : Bytes{};
  BN_clear_free(b);
  return out;
}

class CryptoTest : public ModuleTest {
 protected:
  // The token (firmware major.minor) in slot 0, the module started, a session logged in as user.
  void startLoggedIn(uint8_t major = 5, uint8_t minor = 120) {
    // The order matters: the module must be running before a session can be opened, and the login
    // needs that session. Objects put with CKA_PRIVATE true can be used through the module once
    // the user is logged in.
    startWith(major, minor);
    session_ = open();
    ASSERT_EQ(login(session_, CKU_USER, "12345678"), CKR_OK);
  }

  // The map is taken by value, so the addition below does not reach the caller's copy. The
  // returned handle is the one the token's state gave to the object.
  CK_OBJECT_HANDLE put(std::map<uint32_t, Bytes> attributes) {
    tovsim::TokenObject o;
    // emplace does not replace an entry that is already there, so a caller can pass its own
    // CKA_TOKEN value.
    attributes.emplace(CKA_TOKEN, flag(true));
    for (auto& [type, value] : attributes) o.attributes[type] = value;
    uint32_t h = 0;
    sim_->withToken("t", [&](tovsim::TokenState& s) { h = s.insertObject(o); });
    return h;
  }

  // An RSA pair: (public, private) handles.
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> rsaPair(int bits, Pkey& key) {
    // reset frees a pair the caller held before. The caller keeps the OpenSSL key so that it can
    // check the module's results against it.
    key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    const Bytes n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N), e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // Two byte orders meet here: the modulus and exponent are big-endian PKCS#11 big integers,
    // while class, key type and bit count are little-endian words from le32.
    CK_OBJECT_HANDLE pub = put({{CKA_CLASS, le32(CKO_PUBLIC_KEY)},
                                {CKA_KEY_TYPE, le32(CKK_RSA)},
                                {CKA_PRIVATE, flag(false)},
                                {CKA_MODULUS, n},
                                {CKA_MODULUS_BITS, le32(static_cast<uint32_t>(bits))},
                                {CKA_PUBLIC_EXPONENT, e},
                                {CKA_EXTRACTABLE, flag(true)},
                                {CKA_SENSITIVE, flag(false)},
                                {CKA_ENCRYPT, flag(true)},
                                {CKA_VERIFY, flag(true)},
                                {CKA_WRAP, flag(true)}});
    // The same n and e go into both halves, which ties them together. The primes, exponents and
    // coefficient come straight from OpenSSL, so the token has the CRT form as well as the plain
    // private exponent.
    CK_OBJECT_HANDLE priv = put({{CKA_CLASS, le32(CKO_PRIVATE_KEY)},
                                 {CKA_KEY_TYPE, le32(CKK_RSA)},
                                 {CKA_PRIVATE, flag(true)},
                                 {CKA_SENSITIVE, flag(true)},
                                 {CKA_EXTRACTABLE, flag(false)},
                                 {CKA_MODULUS, n},
                                 {CKA_PUBLIC_EXPONENT, e},
                                 {CKA_PRIVATE_EXPONENT, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_D)},
                                 {CKA_PRIME_1, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)},
                                 {CKA_PRIME_2, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)},
                                 {CKA_EXPONENT_1, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                                 {CKA_EXPONENT_2, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                                 {CKA_COEFFICIENT, bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
                                 {CKA_SIGN, flag(true)},
                                 {CKA_DECRYPT, flag(true)},
                                 {CKA_UNWRAP, flag(true)}});
    return {pub, priv};
  }

  // An EC pair on the named curve of that DER identifier: (public, private) handles.
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> ecPair(const char* curveName, const Bytes& params,
                                                       Pkey& key) {
    key.reset(EVP_EC_gen(curveName));
    // 200 bytes leave room to spare: an uncompressed point on a 521-bit curve takes 1 + 2 * 66 =
    // 133. The real length comes back in n.
    Bytes point(200);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n);
    point.resize(n);
    // CKA_EC_POINT: the point in a DER OCTET STRING.
    Bytes der{0x04};
    // DER writes lengths up to 127 in one byte and needs the prefix 81 from 128 to 255. A 65-byte
    // point starts 04 41, a 133-byte one 04 81 85. The 200-byte buffer keeps n below the next
    // form.
    if (n >= 0x80) der.push_back(0x81);
    der.push_back(static_cast<uint8_t>(n));
    der.insert(der.end(), point.begin(), point.end());
    CK_OBJECT_HANDLE pub = put({{CKA_CLASS, le32(CKO_PUBLIC_KEY)},
                                {CKA_KEY_TYPE, le32(CKK_EC)},
                                {CKA_PRIVATE, flag(false)},
                                {CKA_EC_PARAMS, params},
                                {CKA_EC_POINT, der},
                                {CKA_VERIFY, flag(true)}});
    // params must name the same curve as curveName, since nothing here compares them. The private
    // value has no leading zeros, so it can be shorter than the curve's order.
    CK_OBJECT_HANDLE priv = put({{CKA_CLASS, le32(CKO_PRIVATE_KEY)},
                                 {CKA_KEY_TYPE, le32(CKK_EC)},
                                 {CKA_PRIVATE, flag(true)},
                                 {CKA_SENSITIVE, flag(true)},
                                 {CKA_EC_PARAMS, params},
                                 {CKA_VALUE, bnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY)},
                                 {CKA_SIGN, flag(true)}});
    return {pub, priv};
  }

  // One key serves for encryption, signing and wrapping alike. CKA_VALUE_LEN is taken from the
  // value, so the two cannot disagree. Passing extractable as false changes that flag alone; the
  // key stays non-sensitive.
  CK_OBJECT_HANDLE secretKey(CK_KEY_TYPE type, const Bytes& value, bool extractable = true) {
    return put({{CKA_CLASS, le32(CKO_SECRET_KEY)},
                {CKA_KEY_TYPE, le32(static_cast<uint32_t>(type))},
                {CKA_PRIVATE, flag(true)},
                {CKA_VALUE, value},
                {CKA_VALUE_LEN, le32(static_cast<uint32_t>(value.size()))},
                {CKA_EXTRACTABLE, flag(extractable)},
                {CKA_SENSITIVE, flag(false)},
                {CKA_ENCRYPT, flag(true)},
                {CKA_DECRYPT, flag(true)},
                {CKA_SIGN, flag(true)},
                {CKA_VERIFY, flag(true)},
                {CKA_WRAP, flag(true)},
                {CKA_UNWRAP, flag(true)}});
  }

  // One-shot signature through the module.
  CK_RV sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature) {
    // mech is the function's own copy, which gives a non-const address to pass. Its parameter
    // pointer still refers to the caller's memory. If this or the length query fails, signature is
    // left untouched.
    CK_RV rv = f_->C_SignInit(session_, &mech, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    // With a null buffer C_Sign reports the length and leaves the operation active, so the second
    // call needs no new C_SignInit.
    rv = f_->C_Sign(session_, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    signature.assign(n, 0);
    // n goes in as the capacity and comes back as the length written, hence the resize. The data
    // must be the same as in the length query.
    rv = f_->C_Sign(session_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &n);
    signature.resize(n);
    return rv;
  }
  CK_RV verify(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature) {
    CK_RV rv = f_->C_VerifyInit(session_, &mech, key);
    if (rv != CKR_OK) return rv;
    // No length query is needed, as verification returns just a code. The casts are there because
    // the PKCS#11 interface takes non-const pointers.
    return f_->C_Verify(session_, const_cast<uint8_t*>(data.data()), data.size(),
                        const_cast<uint8_t*>(signature.data()), signature.size());
  }

  // Stays 0, the invalid handle, until startLoggedIn has run; sign and verify depend on it.
  CK_SESSION_HANDLE session_ = 0;
};

}  // namespace p11test
