// The operation contexts through the module's entry points over a simulated token.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "objects_fixture.h"

namespace {

using namespace hidtest;

class ModuleCrypto : public TokenWithPins {
 protected:
  CK_SESSION_HANDLE user() {
    CK_SESSION_HANDLE s = open(0);
    EXPECT_EQ(login(s, CKU_USER, kObjectsUser), CKR_OK);
    return s;
  }
  void pair(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv,
            CK_MECHANISM_TYPE type = CKM_RSA_PKCS_KEY_PAIR_GEN) {
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(f_->C_GenerateKeyPair(s, &m, pt, 2, kt, 2, &pub, &priv), CKR_OK);
  }
  std::vector<CK_OBJECT_HANDLE> all(CK_SESSION_HANDLE s) {
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
};

TEST_F(ModuleCrypto, GeneratedPairIsFoundAgainAfterRestart) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv);
  EXPECT_EQ(all(s).size(), 2u);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  s = user();
  EXPECT_EQ(all(s).size(), 2u);
}

}  // namespace
