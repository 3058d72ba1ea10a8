// The openssl program's view of what tovelin11 produces: HMACs (openssl dgst), symmetric ciphertext
// (openssl enc), RSA ciphertext (openssl pkeyutl), and the size limits of the host-side encodings.
#include <openssl/pem.h>

#include "crypto_fixture.h"
#include "testsupport/process.h"

using namespace p11test;

namespace {

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {digits[v >> 4], digits[v & 15]};
  return s;
}

}  // namespace

class OpenSslTools : public CryptoTest {};

TEST_F(OpenSslTools, AgreeWithTheModule) {
  startLoggedIn();
  const Bytes keyValue(32, 0x5C), message = {'t', 'o', 'k', 'e', 'n', ' ', 'd', 'a', 't', 'a'};
  const std::string input = dir_->file("message");
  testsupport::writeFile(input, std::string(message.begin(), message.end()));

  // HMAC-SHA256 equals openssl dgst -hmac.
  CK_OBJECT_HANDLE hmacKey = secretKey(CKK_GENERIC_SECRET, keyValue);
  Bytes mac;
  ASSERT_EQ(sign({CKM_SHA256_HMAC, nullptr, 0}, hmacKey, message, mac), CKR_OK);
  auto dgst = testsupport::runCommand(
      {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + hex(keyValue), "-r", input});
  ASSERT_EQ(dgst.exitCode, 0) << dgst.describe();
  EXPECT_EQ(dgst.out.substr(0, 64), hex(mac));

  // AES-128-CBC with padding: openssl enc -d takes the module's ciphertext back.
  const Bytes aesKey(16, 0x17), iv(16, 0x42);
  CK_OBJECT_HANDLE aes = secretKey(CKK_AES, aesKey);
  CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
  ASSERT_EQ(f_->C_EncryptInit(session_, &cbcPad, aes), CKR_OK);
  Bytes enc(64);
  CK_ULONG n = enc.size();
  ASSERT_EQ(f_->C_Encrypt(session_, const_cast<uint8_t*>(message.data()), message.size(), enc.data(), &n),
            CKR_OK);
  enc.resize(n);
  const std::string encFile = dir_->file("enc");
  testsupport::writeFile(encFile, std::string(enc.begin(), enc.end()));
  auto dec = testsupport::runCommand(
      {"openssl", "enc", "-d", "-aes-128-cbc", "-K", hex(aesKey), "-iv", hex(iv), "-in", encFile});
  ASSERT_EQ(dec.exitCode, 0) << dec.describe();
  EXPECT_EQ(dec.out, std::string(message.begin(), message.end()));

  // RSA-OAEP with SHA-256: openssl pkeyutl decrypts with the private key.
  Pkey key;
  auto [pub, priv] = rsaPair(2048, key);
  const std::string pem = dir_->file("key.pem");
  FILE* f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM oaep{CKM_RSA_PKCS_OAEP, &params, sizeof params};
  ASSERT_EQ(f_->C_EncryptInit(session_, &oaep, pub), CKR_OK);
  enc.assign(256, 0);
  n = enc.size();
  ASSERT_EQ(f_->C_Encrypt(session_, const_cast<uint8_t*>(message.data()), message.size(), enc.data(), &n),
            CKR_OK);
  testsupport::writeFile(encFile, std::string(enc.begin(), enc.end()));
  auto pk = testsupport::runCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", pem, "-in", encFile,
                                     "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                                     "-pkeyopt", "rsa_mgf1_md:sha256"});
  ASSERT_EQ(pk.exitCode, 0) << pk.describe();
  EXPECT_EQ(pk.out, std::string(message.begin(), message.end()));
}

// The host-side RSA encodings are sized for moduli up to 4,096 bits: a 4,096-bit key signs with PSS,
// and a longer modulus is refused for OAEP.
TEST_F(OpenSslTools, LargestModuli) {
  startLoggedIn();
  Pkey key;
  auto [pub, priv] = rsaPair(4096, key);
  const Bytes digest = digestOf(EVP_sha512(), {1, 2, 3});
  CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA512, CKG_MGF1_SHA512, 64};
  Bytes sig;
  ASSERT_EQ(sign({CKM_RSA_PKCS_PSS, &params, sizeof params}, priv, digest, sig), CKR_OK);
  EXPECT_EQ(sig.size(), 512u);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_verify_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 64);
  EXPECT_EQ(EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(c);

  // A public key object whose modulus is one byte over 512 (the token holds what it is given).
  CK_OBJECT_HANDLE big = put({{CKA_CLASS, le32(CKO_PUBLIC_KEY)},
                              {CKA_KEY_TYPE, le32(CKK_RSA)},
                              {CKA_PRIVATE, flag(false)},
                              {CKA_MODULUS, Bytes(513, 0xC3)},
                              {CKA_PUBLIC_EXPONENT, {1, 0, 1}},
                              {CKA_ENCRYPT, flag(true)}});
  CK_RSA_PKCS_OAEP_PARAMS oaepParams{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM oaep{CKM_RSA_PKCS_OAEP, &oaepParams, sizeof oaepParams};
  EXPECT_EQ(f_->C_EncryptInit(session_, &oaep, big), CKR_KEY_SIZE_RANGE);
}
