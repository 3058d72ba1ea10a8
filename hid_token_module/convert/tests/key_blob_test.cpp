// The token's private-key record from DER keys, compared byte by byte with a record built here from
// OpenSSL's view of the same key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hidconv/key_blob.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey rsaKey(unsigned bits, unsigned long exponent = 65537) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
  // The set1 call copies the exponent, so e is still owned here and freed below.
  EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key, EVP_PKEY_free);
}

// Keys are slow to make: one of each kind per test program.
EVP_PKEY* cachedKey(unsigned bits, unsigned long exponent = 65537) {
  // The map owns the keys until the program ends and callers only borrow them. Adding an entry to
  // a std::map does not move the others, so pointers returned earlier stay valid. The exponent is
  // part of the lookup because two different 1024-bit keys are used.
  static std::map<std::pair<unsigned, unsigned long>, Pkey> keys;
  auto it = keys.find({bits, exponent});
  if (it == keys.end()) it = keys.emplace(std::make_pair(bits, exponent), rsaKey(bits, exponent)).first;
  return it->second.get();
}

Bytes pkcs1Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For an RSA key this gives the traditional PKCS#1 form, without the PKCS#8 wrapper.
  const int n = i2d_PrivateKey(key, &der);
  EXPECT_GT(n, 0);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  EXPECT_GT(n, 0);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

// Takes the offset just past the field, so the number starts at end - width. It returns void
// because the ASSERT macros need that, and a failed one leaves only this helper.
void putNumber(EVP_PKEY* key, const char* name, Bytes& blob, size_t end, size_t width) {
  BIGNUM* bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  // BN_bn2binpad fills the front with zeros and returns -1 if the number is too wide.
  ASSERT_EQ(BN_bn2binpad(bn, blob.data() + end - width, static_cast<int>(width)), static_cast<int>(width));
  BN_free(bn);
}

// The record as laid out field by field: each number ends where its field ends.
Bytes expectedBlob(EVP_PKEY* key, uint32_t bits) {
  // Offsets are written out here instead of taken from the header, so a wrong constant there shows
  // up as a mismatch. Each end is the next field's start: 264, 268, 524, 652, 780, 908, 1036, and
  // finally the record size, 1164.
  Bytes b(1164, 0);
  b[2] = 0x01;  // 0x10000, little-endian
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(bits >> (8 * i));
  putNumber(key, OSSL_PKEY_PARAM_RSA_N, b, 264, 256);
  putNumber(key, OSSL_PKEY_PARAM_RSA_E, b, 268, 4);
  putNumber(key, OSSL_PKEY_PARAM_RSA_D, b, 524, 256);
  putNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, b, 652, 128);
  putNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, b, 780, 128);
  putNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, b, 908, 128);
  putNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, b, 1036, 128);
  putNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b, 1164, 128);
  return b;
}

bool allZero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i]) return false;
  return true;
}

TEST(KeyBlob, RsaKeysOfEachSizeAndFormMatchTheLayoutByteByByte) {
  // A 1023-bit modulus takes 128 bytes, so its record says 1024.
  struct Case {
    unsigned bits;
    bool pkcs8;
    uint32_t recordBits;  // whole modulus bytes times 8
  } cases[] = {{2048, false, 2048}, {2048, true, 2048},  {1024, false, 1024},
               {1024, true, 1024},  {1023, false, 1024}, {1536, true, 1536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.pkcs8 ? " pkcs8" : " pkcs1"));
    EVP_PKEY* key = cachedKey(c.bits);
    const Bytes der = c.pkcs8 ? pkcs8Der(key) : pkcs1Der(key);
    Bytes blob(1164, 0);
    ASSERT_EQ(hidconv::private_key_to_gm_blob(der.data(), der.size(), blob.data()), 0);
    EXPECT_EQ(blob, expectedBlob(key, c.recordBits));
  }
}

TEST(KeyBlob, FieldPositionsOfThe2048And1024BitKeys) {
  Bytes blob(1164, 0);
  Bytes der = pkcs1Der(cachedKey(2048));
  ASSERT_EQ(hidconv::private_key_to_gm_blob(der.data(), der.size(), blob.data()), 0);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00}));
  EXPECT_GE(blob[8], 0x80);  // n fills 256 bytes
  EXPECT_EQ(Bytes(blob.begin() + 264, blob.begin() + 268), (Bytes{0x00, 0x01, 0x00, 0x01}));
  // Two primes below 2^1024 whose product is at least 2^2047 must both exceed 2^1023, so the top
  // bit of each is set.
  EXPECT_GE(blob[524], 0x80);  // p fills 128 bytes
  EXPECT_GE(blob[652], 0x80);  // q fills 128 bytes

  // Shorter numbers move to the end of their fields: the 128-byte modulus starts at 8 + 256 - 128
  // = 136, and the 64-byte p at 524 + 128 - 64 = 588.
  blob.assign(1164, 0);
  der = pkcs1Der(cachedKey(1024));
  ASSERT_EQ(hidconv::private_key_to_gm_blob(der.data(), der.size(), blob.data()), 0);
  EXPECT_EQ(blob[5], 0x04);  // 1024
  EXPECT_TRUE(allZero(blob, 8, 136));
  EXPECT_GE(blob[136], 0x80);  // n at 136..263
  EXPECT_TRUE(allZero(blob, 524, 588));
  EXPECT_GE(blob[588], 0x80);  // p at 588..651
}

TEST(KeyBlob, RefusedKeysGiveOneAndLeaveTheRecordUntouched) {
  Pkey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const Bytes good = pkcs1Der(cachedKey(1024));
  // The last two are well-formed RSA keys that break one limit each: 3072 bits is over the 2048
  // maximum, and 0x100000001 has 33 bits, so it needs five bytes.
  struct Case {
    const char* what;
    Bytes der;
  } cases[] = {
      {"garbage", Bytes(200, 0x30)},
      {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"empty", Bytes{}},
      {"ec key", pkcs8Der(ec.get())},
      {"3072 bits", pkcs1Der(cachedKey(3072))},
      {"5-byte exponent", pkcs1Der(cachedKey(1024, 0x100000001UL))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The nonzero fill reveals a record that was cleared as well as one that was partly written.
    Bytes blob(1164, 0x5a);
    EXPECT_EQ(hidconv::private_key_to_gm_blob(c.der.data(), c.der.size(), blob.data()), 1);
    EXPECT_EQ(blob, Bytes(1164, 0x5a));
  }
}

TEST(KeyBlob, WriterIgnoresLeadingZerosAndRefusesNumbersWiderThanTheirField) {
  // The exponent has seven bytes, but four are leading zeros, so three remain for the 4-byte
  // field.
  const Bytes n(256, 0xc1), e{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, d(256, 0x11);
  const Bytes half(128, 0x22), wide(129, 0x33);
  // These numbers form no real key; the writer only checks widths and places bytes. The views
  // borrow the vectors above.
  hidconv::RsaPrivateNumbers k{{n.data(), n.size()},       {e.data(), e.size()},
                               {d.data(), d.size()},       {half.data(), half.size()},
                               {half.data(), half.size()}, {half.data(), half.size()},
                               {half.data(), half.size()}, {half.data(), half.size()}};
  Bytes blob(1164, 0);
  ASSERT_TRUE(hidconv::write_gm_rsa_private_key_blob(2048, k, blob.data()));
  EXPECT_EQ(Bytes(blob.begin() + 264, blob.begin() + 268), (Bytes{0x00, 0x01, 0x00, 0x01}));

  // qinv is placed last, so the seven other numbers have already been accepted when it fails. The
  // untouched record therefore shows that nothing is copied out early.
  k.qinv = {wide.data(), wide.size()};
  Bytes untouched(1164, 0x5a);
  EXPECT_FALSE(hidconv::write_gm_rsa_private_key_blob(2048, k, untouched.data()));
  EXPECT_EQ(untouched, Bytes(1164, 0x5a));
}

}  // namespace
