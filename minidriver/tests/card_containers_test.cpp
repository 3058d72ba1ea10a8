#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "card_fixture.h"

namespace quill_test {
namespace {

struct KeyParts {
  std::string modulus, exponent;
};

KeyParts rsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  KeyParts k;
  k.modulus.resize(BN_num_bytes(n));
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(k.modulus.data()));
  k.exponent.resize(BN_num_bytes(e));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(k.exponent.data()));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return k;
}

class ContainerTest : public CardTest {
 protected:
  // The token module instance the minidriver bound (same file, so the same instance).
  void openToken() {
    ASSERT_TRUE(token_.open(dir_->file("tovelin11.so")));
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(token_.symbol("C_GetFunctionList"));
    ASSERT_EQ(getList(&f_), CKR_OK);
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    ASSERT_EQ(f_->C_OpenSession(slots[0], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s_),
              CKR_OK);
    std::string pin = "12345678";
    ASSERT_EQ(f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  }
  void closeToken() {
    f_->C_Logout(s_);
    f_->C_CloseSession(s_);
    token_.release();
  }
  void addPublicKey(const KeyParts& k, const std::string& id, const std::string& label, bool encrypt) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, enc = encrypt ? CK_TRUE : CK_FALSE;
    std::string mod = k.modulus, exp = k.exponent, idv = id, lab = label;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},         {CKA_PRIVATE, &no, sizeof no},
                        {CKA_ENCRYPT, &enc, sizeof enc},       {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_MODULUS, mod.data(), mod.size()}, {CKA_PUBLIC_EXPONENT, exp.data(), exp.size()},
                        {CKA_ID, idv.data(), idv.size()},      {CKA_LABEL, lab.data(), lab.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f_->C_CreateObject(s_, t, 10, &h), CKR_OK);
  }
  void addCertificate(const std::string& id, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The container view never parses the certificate.
    std::string der = "\x30\x03\x02\x01\x01", idv = id, lab = label;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &no, sizeof no},
                        {CKA_VALUE, der.data(), der.size()}, {CKA_ID, idv.data(), idv.size()},
                        {CKA_LABEL, lab.data(), lab.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f_->C_CreateObject(s_, t, 7, &h), CKR_OK);
  }
  CONTAINER_INFO info(BYTE index) {
    CONTAINER_INFO ci{};
    EXPECT_EQ(card_.pfnCardGetContainerInfo(&card_, index, 0, &ci), SCARD_S_SUCCESS);
    EXPECT_EQ(ci.dwVersion, 1u);
    return ci;
  }
  DWORD containersAvailable() {
    CARD_FREE_SPACE_INFO fs{};
    DWORD len = 0;
    EXPECT_EQ(
        card_.pfnCardGetProperty(&card_, u"Free Space", reinterpret_cast<PBYTE>(&fs), sizeof fs, &len, 0),
        SCARD_S_SUCCESS);
    return fs.dwKeyContainersAvailable;
  }

  plat::Library token_;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(ContainerTest, TablePairsCertificatesAndKeysById) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  KeyParts a = rsaKey(), b = rsaKey(), c = rsaKey();
  addCertificate("\x01\xA2\x3B\xC4", "MyCertificate1");
  addPublicKey(a, "\x01\xA2\x3B\xC4", "MyCertificate1", true);
  addPublicKey(b, "\x0A\x1B", "bare1", false);   // a key pair without certificate
  addCertificate("\x0C", "lonely certificate");  // no public key: no container
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(containersAvailable(), 38u);

  // Container 0: from the certificate, the key can encrypt, so it is the key-exchange key.
  CONTAINER_INFO ci = info(0);
  ASSERT_EQ(ci.cbKeyExPublicKey, 20 + a.modulus.size());
  EXPECT_EQ(ci.cbSigPublicKey, 0u);
  const uint8_t* blob = ci.pbKeyExPublicKey;
  EXPECT_EQ(blob[0], 6);
  EXPECT_EQ(blob[1], 2);
  uint32_t alg = 0, magic = 0, bits = 0, exp = 0;
  memcpy(&alg, blob + 4, 4);
  memcpy(&magic, blob + 8, 4);
  memcpy(&bits, blob + 12, 4);
  memcpy(&exp, blob + 16, 4);
  EXPECT_EQ(alg, 0xA400u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 8), 4), "RSA1");
  EXPECT_EQ(bits, a.modulus.size() * 8);
  EXPECT_EQ(exp, 65537u);
  std::string reversed(a.modulus.rbegin(), a.modulus.rend());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 20), a.modulus.size()), reversed);
  free(ci.pbKeyExPublicKey);

  // Container 1: the bare key, signature only.
  ci = info(1);
  EXPECT_EQ(ci.cbKeyExPublicKey, 0u);
  ASSERT_EQ(ci.cbSigPublicKey, 20 + b.modulus.size());
  memcpy(&alg, ci.pbSigPublicKey + 4, 4);
  EXPECT_EQ(alg, 0x2400u);
  free(ci.pbSigPublicKey);

  for (BYTE empty : {BYTE(2), BYTE(40), BYTE(255)}) {
    ci = info(empty);
    EXPECT_EQ(ci.cbSigPublicKey + ci.cbKeyExPublicKey, 0u);
  }
  (void)c;
}

TEST_F(ContainerTest, ContainerProperties) {
  acquireUnit0();
  CONTAINER_INFO ci{};
  DWORD len = 0, role = 0;
  auto* p = reinterpret_cast<PBYTE>(&ci);
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"Container Info", p, sizeof ci - 1, &len, 0),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"Container Info", p, sizeof ci, &len, 0),
            SCARD_S_SUCCESS);
  EXPECT_EQ(len, sizeof ci);
  EXPECT_EQ(ci.dwVersion, 1u);
  ASSERT_EQ(card_.pfnCardGetContainerProperty(&card_, 7, u"PIN Identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 0),
            SCARD_S_SUCCESS);
  EXPECT_EQ(role, ROLE_USER);
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"pin identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 0),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(card_.pfnCardGetContainerProperty(&card_, 0, u"PIN Identifier", reinterpret_cast<PBYTE>(&role),
                                              sizeof role, &len, 1),
            SCARD_E_INVALID_PARAMETER);
}

TEST_F(ContainerTest, DeleteNeedsBothKeys) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  addPublicKey(rsaKey(), "\x0A\x1B", "bare1", false);
  closeToken();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  // No private key: the deletion fails, reported as a failure, and the container stays.
  EXPECT_NE(card_.pfnCardDeleteContainer(&card_, 0, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(containersAvailable(), 39u);
  EXPECT_NE(card_.pfnCardDeleteContainer(&card_, 5, 0), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace quill_test
