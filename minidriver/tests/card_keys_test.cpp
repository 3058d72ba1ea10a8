#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "card_fixture.h"

namespace quill_test {
namespace {

// A public key rebuilt from the minidriver's little-endian public-key blob.
EVP_PKEY* keyFromBlob(const uint8_t* blob, DWORD len) {
  std::vector<uint8_t> mod(blob + 20, blob + len);
  std::reverse(mod.begin(), mod.end());
  uint32_t e = 0;
  memcpy(&e, blob + 16, 4);
  BIGNUM* n = BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr);
  BIGNUM* eb = BN_new();
  BN_set_word(eb, e);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, "n", n);
  OSSL_PARAM_BLD_push_BN(b, "e", eb);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(eb);
  return key;
}

class KeyTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    acquireUnit0();
    std::string pin = "12345678";
    ASSERT_EQ(card_.pfnCardAuthenticatePin(&card_, u"user", reinterpret_cast<PBYTE>(pin.data()),
                                           static_cast<DWORD>(pin.size()), nullptr),
              SCARD_S_SUCCESS);
  }
  // The generated container's public key.
  EVP_PKEY* publicKey(BYTE index) {
    CONTAINER_INFO ci{};
    EXPECT_EQ(card_.pfnCardGetContainerInfo(&card_, index, 0, &ci), SCARD_S_SUCCESS);
    const uint8_t* blob = ci.pbKeyExPublicKey ? ci.pbKeyExPublicKey : ci.pbSigPublicKey;
    DWORD len = ci.pbKeyExPublicKey ? ci.cbKeyExPublicKey : ci.cbSigPublicKey;
    EXPECT_NE(blob, nullptr);
    EVP_PKEY* k = blob ? keyFromBlob(blob, len) : nullptr;
    free(ci.pbKeyExPublicKey);
    free(ci.pbSigPublicKey);
    return k;
  }
};

TEST_F(KeyTest, GenerateSignAndDecrypt) {
  EXPECT_EQ(
      card_.pfnCardCreateContainer(&card_, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 8192, nullptr),
      SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(card_.pfnCardCreateContainer(&card_, 0, 3, AT_KEYEXCHANGE, 1024, nullptr),
            SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(
      card_.pfnCardCreateContainer(&card_, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 0, nullptr),
      SCARD_S_SUCCESS);
  EVP_PKEY* key = publicKey(0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);

  // SHA-256 hash without padding information: a PKCS #1 signature over the DigestInfo, little-endian.
  uint8_t hash[32];
  SHA256(reinterpret_cast<const unsigned char*>("data"), 4, hash);
  CARD_SIGNING_INFO si{};
  si.dwVersion = 1;
  si.bContainerIndex = 0;
  si.dwKeySpec = AT_KEYEXCHANGE;
  si.aiHashAlg = CALG_SHA_256;
  si.pbData = hash;
  si.cbData = sizeof hash;
  ASSERT_EQ(card_.pfnCardSignData(&card_, &si), SCARD_S_SUCCESS);
  ASSERT_EQ(si.cbSignedData, 128u);
  std::vector<uint8_t> sig(si.pbSignedData, si.pbSignedData + si.cbSignedData);
  free(si.pbSignedData);
  std::reverse(sig.begin(), sig.end());
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(v);
  EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), sig.size(), hash, sizeof hash), 1);
  EVP_PKEY_CTX_free(v);

  // Padding information naming MD4 is refused; the size-only question answers 128.
  BCRYPT_PKCS1_PADDING_INFO pad{u"MD4"};
  si.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
  si.dwPaddingType = CARD_PADDING_PKCS1;
  si.pPaddingInfo = &pad;
  EXPECT_EQ(card_.pfnCardSignData(&card_, &si), SCARD_E_UNSUPPORTED_FEATURE);
  si.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
  ASSERT_EQ(card_.pfnCardSignData(&card_, &si), SCARD_S_SUCCESS);
  EXPECT_EQ(si.cbSignedData, 128u);

  // Decryption of a block encrypted to the public key, both answer forms.
  const std::string secret(32, 'k');
  for (DWORD version : {1u, 2u}) {
    EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(e);
    EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING);
    std::vector<uint8_t> block(128);
    size_t outLen = block.size();
    ASSERT_EQ(EVP_PKEY_encrypt(e, block.data(), &outLen,
                               reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
              1);
    EVP_PKEY_CTX_free(e);
    std::reverse(block.begin(), block.end());
    CARD_RSA_DECRYPT_INFO di{};
    di.dwVersion = version;
    di.dwKeySpec = AT_SIGNATURE;
    di.pbData = block.data();
    di.cbData = static_cast<DWORD>(block.size());
    EXPECT_EQ(card_.pfnCardRSADecrypt(&card_, &di), SCARD_E_INVALID_PARAMETER);
    di.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_EQ(card_.pfnCardRSADecrypt(&card_, &di), SCARD_S_SUCCESS) << version;
    std::string reversed(secret.rbegin(), secret.rend());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 32), reversed);
    if (version == 2) {
      EXPECT_EQ(di.cbData, 32u);
    } else {
      EXPECT_EQ(block[32], 0x00);
      EXPECT_TRUE(std::all_of(block.begin() + 33, block.begin() + 126, [](uint8_t b) { return b == 1; }));
      EXPECT_EQ(block[126], 0x02);
      EXPECT_EQ(block[127], 0x00);
    }
  }
  EVP_PKEY_free(key);
}

TEST_F(KeyTest, ImportedKeySigns) {
  EVP_PKEY* pk = EVP_RSA_gen(1024);
  auto bn = [&](const char* name, size_t width) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(pk, name, &v);
    std::vector<uint8_t> out(width);
    BN_bn2binpad(v, out.data(), static_cast<int>(width));
    BN_free(v);
    std::reverse(out.begin(), out.end());
    return out;
  };
  std::vector<uint8_t> blob = {7,   2,   0,    0,    0x00, 0xA4, 0,    0,    'R',  'S',
                               'A', '2', 0x00, 0x04, 0,    0,    0x01, 0x00, 0x01, 0};
  for (auto [name, width] : {std::pair<const char*, size_t>{"n", 128},
                             {"rsa-factor1", 64},
                             {"rsa-factor2", 64},
                             {"rsa-exponent1", 64},
                             {"rsa-exponent2", 64},
                             {"rsa-coefficient1", 64},
                             {"d", 128}}) {
    auto part = bn(name, width);
    blob.insert(blob.end(), part.begin(), part.end());
  }
  blob[0] = 6;  // not a private-key blob
  EXPECT_EQ(card_.pfnCardCreateContainer(&card_, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE,
                                         static_cast<DWORD>(blob.size()), blob.data()),
            SCARD_F_UNKNOWN_ERROR);
  blob[0] = 7;
  ASSERT_EQ(card_.pfnCardCreateContainer(&card_, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE,
                                         static_cast<DWORD>(blob.size()), blob.data()),
            SCARD_S_SUCCESS);
  EVP_PKEY* pub = publicKey(1);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, pk), 1);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(pk);
}

}  // namespace
}  // namespace quill_test
