// What every host relies on: results in the standard's codes, operations that end as the standard says,
// what each session sees, and the lengths a PKCS #1 signature takes.
// The low-level RSA calls recover a PKCS #1 signature's data.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "objects_fixture.h"

namespace {

using namespace hidtest;
using Bytes = std::vector<uint8_t>;

class ModuleStandard : public TokenWithPins {
 protected:
  CK_SESSION_HANDLE user(bool rw = true) {
    CK_SESSION_HANDLE s = open(0, rw);
    EXPECT_EQ(login(s, CKU_USER, kObjectsUser), CKR_OK);
    return s;
  }
  CK_OBJECT_HANDLE data(CK_SESSION_HANDLE s, bool token, bool priv) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL t = token, p = priv;
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &t, 1}, {CKA_PRIVATE, &p, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f_->C_CreateObject(s, a, 3, &h), CKR_OK);
    return h;
  }
  size_t count(CK_SESSION_HANDLE s) {
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[32];
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjects(s, h, 32, &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return n;
  }
  void pair(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(f_->C_GenerateKeyPair(s, &m, pt, 2, kt, 2, &pub, &priv), CKR_OK);
  }
};

TEST_F(ModuleStandard, SeeingFollowsTheLoginAndChangingTheSessionToo) {
  CK_SESSION_HANDLE rw = user(), ro = open(0, false);
  const CK_OBJECT_HANDLE pub = data(rw, true, false);
  data(rw, true, true);
  ASSERT_EQ(f_->C_Logout(rw), CKR_OK);

  // Public objects in every session, private ones after the user's login, whatever the read/write flag.
  EXPECT_EQ(count(ro), 1u);
  EXPECT_EQ(count(rw), 1u);
  CK_BYTE label[32];
  CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
  EXPECT_EQ(f_->C_GetAttributeValue(ro, pub, &a, 1), CKR_OK);
  ASSERT_EQ(login(rw, CKU_USER, kObjectsUser), CKR_OK);
  EXPECT_EQ(count(ro), 2u);
  EXPECT_EQ(count(rw), 2u);

  // A read-only session still changes no token object.
  a.ulValueLen = 1;
  EXPECT_EQ(f_->C_SetAttributeValue(ro, pub, &a, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(f_->C_DestroyObject(ro, pub), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f_->C_DestroyObject(rw, pub), CKR_OK);
}

TEST_F(ModuleStandard, OneShotsEndOnEveryResultButAShortBufferOrALengthQuery) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES, generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE;
  Bytes value(16, 7);
  CK_ATTRIBUTE at[] = {{CKA_CLASS, &cls, sizeof cls},
                       {CKA_KEY_TYPE, &aes, sizeof aes},
                       {CKA_VALUE, value.data(), value.size()},
                       {CKA_ENCRYPT, &yes, 1},
                       {CKA_DECRYPT, &yes, 1}};
  CK_ATTRIBUTE ht[] = {{CKA_CLASS, &cls, sizeof cls},
                       {CKA_KEY_TYPE, &generic, sizeof generic},
                       {CKA_VALUE, value.data(), value.size()},
                       {CKA_SIGN, &yes, 1},
                       {CKA_VERIFY, &yes, 1}};
  CK_OBJECT_HANDLE key = 0, mac = 0;
  ASSERT_EQ(f_->C_CreateObject(s, at, 5, &key), CKR_OK);
  ASSERT_EQ(f_->C_CreateObject(s, ht, 5, &mac), CKR_OK);

  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, hmac = {CKM_SHA256_HMAC, nullptr, 0},
               sha = {CKM_SHA256, nullptr, 0};
  Bytes in(16, 1), out(64);
  CK_ULONG n = 0;
  struct row {
    const char* name;
    std::function<CK_RV()> init;
    std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)> once;  // output and its length, either may be null
  } rows[] = {
      {"C_Encrypt", [&] { return f_->C_EncryptInit(s, &ecb, key); },
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return f_->C_Encrypt(s, in.data(), 16, o, l); }},
      {"C_Decrypt", [&] { return f_->C_DecryptInit(s, &ecb, key); },
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return f_->C_Decrypt(s, in.data(), 16, o, l); }},
      {"C_Sign", [&] { return f_->C_SignInit(s, &hmac, mac); },
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return f_->C_Sign(s, in.data(), 16, o, l); }},
      {"C_Digest", [&] { return f_->C_DigestInit(s, &sha); },
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return f_->C_Digest(s, in.data(), 16, o, l); }},
      {"C_Verify", [&] { return f_->C_VerifyInit(s, &hmac, mac); },
       // The signature stands for the output; a wrong one of the right length is a result like any other.
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return f_->C_Verify(s, in.data(), 16, o, l ? 32 : 0); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // An argument error ends the operation: the next init finds nothing running.
    ASSERT_EQ(r.init(), CKR_OK);
    EXPECT_EQ(r.once(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(r.init(), CKR_OK);
    if (std::string(r.name) == "C_Verify") {
      EXPECT_EQ(r.once(out.data(), &n), CKR_SIGNATURE_INVALID);
      EXPECT_EQ(r.init(), CKR_OK);
      continue;
    }
    // A length query and a short buffer keep it; the call that completes ends it.
    n = 0;
    EXPECT_EQ(r.once(nullptr, &n), CKR_OK);
    EXPECT_GT(n, 0u);
    CK_ULONG small = 1;
    EXPECT_EQ(r.once(out.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.init(), CKR_OPERATION_ACTIVE);
    CK_ULONG full = out.size();
    EXPECT_EQ(r.once(out.data(), &full), CKR_OK);
    EXPECT_EQ(full, n);
    EXPECT_EQ(r.once(out.data(), &full), CKR_OPERATION_NOT_INITIALIZED);
  }
  // So does a failing update.
  ASSERT_EQ(f_->C_EncryptInit(s, &ecb, key), CKR_OK);
  EXPECT_EQ(f_->C_EncryptUpdate(s, in.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_EncryptInit(s, &ecb, key), CKR_OK);
}

TEST_F(ModuleStandard, PkcsSigningTakesUpToElevenBytesLessThanTheModulus) {
  CK_SESSION_HANDLE s = user();
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    pair(s, bits, pub, priv);
    const size_t k = bits / 8;
    Bytes modulus = attribute(s, pub, CKA_MODULUS), exponent = attribute(s, pub, CKA_PUBLIC_EXPONENT);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    Bytes data(k - 11, 0x5A), sig(k);
    CK_ULONG n = sig.size();
    ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
    ASSERT_EQ(f_->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK);
    // OpenSSL recovers the k - 11 bytes from the signature.
    BIGNUM* bn_n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    RSA* rsa = RSA_new();
    RSA_set0_key(rsa, bn_n, bn_e, nullptr);
    Bytes recovered(k);
    EXPECT_EQ(RSA_public_decrypt(static_cast<int>(n), sig.data(), recovered.data(), rsa, RSA_PKCS1_PADDING),
              static_cast<int>(k - 11));
    recovered.resize(k - 11);
    EXPECT_EQ(recovered, data);
    RSA_free(rsa);

    Bytes longer(k - 10, 0x5A);
    n = sig.size();
    ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
    EXPECT_EQ(f_->C_Sign(s, longer.data(), longer.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
  }
}

TEST_F(ModuleStandard, TokenFailuresReadAsStandardCodes) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv);
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes data = {'d', 'a', 't', 'a'}, sig(128);
  CK_ULONG n = sig.size();
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  ASSERT_EQ(f_->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK);
  sig[7] ^= 1;
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, data.data(), data.size(), sig.data(), n), CKR_SIGNATURE_INVALID);

  // A full token: its "no room" reads as device memory.
  hidsim::CommandFault full;
  full.ins = 0x30;  // CreateFile
  full.status = 0x6A84;
  fw_->addFault(full);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f_->C_CreateObject(s, t, 2, &h), CKR_DEVICE_MEMORY);

  // Any other answer of the token is a device error, and the log keeps the token's own code.
  hidsim::CommandFault odd;
  odd.ins = 0x50;  // GenRandom
  odd.status = 0x6F09;
  odd.times = 2;
  fw_->addFault(odd);
  CK_BYTE random[8];
  EXPECT_EQ(f_->C_GenerateRandom(s, random, sizeof random), CKR_DEVICE_ERROR);
  EXPECT_NE(moduleLog().find("C_GenerateRandom: the token answered 0x0C000001"), std::string::npos)
      << moduleLog();

  // The vendor functions keep the smart-key API's codes.
  hidsim::CommandFault label;
  label.ins = 0x02;  // SetLabel
  label.status = 0x6F09;
  fw_->addFault(label);
  using set_label = CK_RV (*)(CK_SESSION_HANDLE, const char*);
  auto set = reinterpret_cast<set_label>(dlsym(handle_, "M_SetTokenLabel"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set(s, "new"), 0x0C000001u);
}

TEST_F(ModuleStandard, UnknownMemoryIsTheHostsUnavailableValue) {
  // A token that reports all-ones for its space: the host's own all-ones, not 4 GiB.
  fw_->withState([](hidsim::TokenState& st) { st.device.totalSpace = 0xFFFFFFFF; });
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE h = data(s, true, false);  // a change, so that the information is read again
  (void)h;
  CK_TOKEN_INFO info;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);

  // An attribute the object lacks, and a number the module keeps as unknown.
  CK_ATTRIBUTE missing = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(s, h, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(missing.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  Bytes value(16, 3);
  CK_ATTRIBUTE st[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_VALUE, value.data(), 16}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(f_->C_CreateObject(s, st, 3, &key), CKR_OK);
  CK_MECHANISM_TYPE mech = 0;
  CK_ATTRIBUTE gen = {CKA_KEY_GEN_MECHANISM, &mech, sizeof mech};
  ASSERT_EQ(f_->C_GetAttributeValue(s, key, &gen, 1), CKR_OK);
  EXPECT_EQ(mech, CK_UNAVAILABLE_INFORMATION);
}

}  // namespace
