// Key wrapping and unwrapping through tovelin11: what the wrapped bytes hold (OpenSSL decrypts and
// parses them) and what an unwrapped key looks like on the token.
// Low-level RSA: keys reduced to some of their components.
#define OPENSSL_API_COMPAT 0x10101000L

#include <openssl/x509.h>

#include "crypto_fixture.h"

using namespace p11test;

namespace {

// Runs AES-128 in ECB mode over whole blocks, so the key must hold 16 bytes and the input a
// multiple of 16. The output is as long as the input, which lets the tests predict or undo what
// C_WrapKey does without asking the module.
Bytes aesEcb(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, encrypting 16 bytes would yield 32 and overrun the buffer sized from the
  // input; decrypting would take a zero-filled tail for bad padding.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size());
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace

class Wrap : public CryptoTest {
 protected:
  // Follows the PKCS#11 two-call pattern: a null output asks for the length, then the second call
  // fills the buffer. If the length query fails, the caller's buffer keeps its former content.
  CK_RV wrap(CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes& out) {
    CK_ULONG n = 0;
    CK_RV rv = f_->C_WrapKey(session_, &m, wrapping, key, nullptr, &n);
    if (rv != CKR_OK) return rv;
    out.assign(n, 0);
    // On entry n is the room in the buffer, on return the length written, hence the resize
    // afterwards.
    rv = f_->C_WrapKey(session_, &m, wrapping, key, out.data(), &n);
    out.resize(n);
    return rv;
  }
  // Reads the value straight from the simulator's state rather than through C_GetAttributeValue,
  // so private components can be compared too. A missing object and a missing attribute both give
  // an empty result.
  Bytes attribute(CK_OBJECT_HANDLE h, uint32_t type) {
    Bytes v;
    sim_->withToken("t", [&](tovsim::TokenState& s) {
      auto o = s.objects.find(static_cast<uint32_t>(h));
      if (o == s.objects.end()) return;
      auto a = o->second.attributes.find(type);
      if (a != o->second.attributes.end()) v = a->second;
    });
    return v;
  }
  // Sets the flag in the simulator's state, past the module. The handle must name an object that
  // is already on the token.
  void makeExtractable(CK_OBJECT_HANDLE h) {
    sim_->withToken("t", [&](tovsim::TokenState& s) {
      s.objects[static_cast<uint32_t>(h)].attributes[CKA_EXTRACTABLE] = {1};
    });
  }
  // Sixteen bytes, the length aesEcb needs. The same bytes go onto the token as the wrapping key,
  // so OpenSSL can reproduce the result.
  const Bytes kek_ = Bytes(16, 0x2B);
};

TEST_F(Wrap, WrapsSecretPublicAndPrivateKeys) {
  startLoggedIn();
  CK_OBJECT_HANDLE kek = secretKey(CKK_AES, kek_);
  const Bytes value(16, 0x61);
  CK_OBJECT_HANDLE aes = secretKey(CKK_AES, value);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  Bytes wrapped;
  ASSERT_EQ(wrap(ecb, kek, aes, wrapped), CKR_OK);
  // ECB without an IV is deterministic: one 16-byte block in, one block out, so the bytes can be
  // compared exactly.
  EXPECT_EQ(wrapped, aesEcb(kek_, value, true));
  // The length query left no encryption behind.
  CK_MECHANISM cbcNoIv{CKM_AES_CBC, nullptr, 0};
  CK_ULONG n = 0;
  // CBC needs an IV, and its absence is reported already by the length query, before any output
  // buffer is given.
  EXPECT_EQ(f_->C_WrapKey(session_, &cbcNoIv, kek, aes, nullptr, &n), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(f_->C_WrapKey(session_, &ecb, kek, aes, nullptr, &n), CKR_OK);
  // An operation left active by the length queries would make this C_EncryptInit fail.
  ASSERT_EQ(f_->C_EncryptInit(session_, &ecb, kek), CKR_OK);
  Bytes out(16);
  n = out.size();
  ASSERT_EQ(f_->C_Encrypt(session_, const_cast<uint8_t*>(value.data()), 16, out.data(), &n), CKR_OK);

  CK_OBJECT_HANDLE locked = secretKey(CKK_AES, value, false);
  // The refusal, too, comes on the length query, so a caller learns of it before allocating
  // anything.
  EXPECT_EQ(f_->C_WrapKey(session_, &ecb, kek, locked, nullptr, &n), CKR_KEY_UNEXTRACTABLE);

  // An RSA public key: its 140-byte RSAPublicKey with four zero bytes.
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  ASSERT_EQ(wrap(ecb, kek, pub, wrapped), CKR_OK);
  // ECB takes whole blocks, so 140 bytes are filled up to 9 * 16 = 144. The 140 are a 3-byte
  // sequence header, 132 bytes for the 1024-bit modulus with its header and leading zero, and 5
  // for a 3-byte exponent.
  ASSERT_EQ(wrapped.size(), 144u);
  const Bytes der = aesEcb(kek_, wrapped, false);
  EXPECT_EQ(Bytes(der.begin() + 140, der.end()), Bytes(4, 0));
  const unsigned char* p = der.data();
  // Only the 140 DER bytes are offered to the parser. It advances p, which is why p is a copy and
  // not the buffer's own pointer.
  RSA* rsa = d2i_RSAPublicKey(nullptr, &p, 140);
  ASSERT_NE(rsa, nullptr);
  RSA_free(rsa);
}

TEST_F(Wrap, RsaAndEcPrivateKeysRoundTrip) {
  startLoggedIn();
  CK_OBJECT_HANDLE kek = secretKey(CKK_AES, kek_);
  // The key's bytes serve as the IV as well; the mechanism only points at them. CBC_PAD accepts
  // input of any length, so no zero filling is needed here.
  CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, const_cast<uint8_t*>(kek_.data()), 16};

  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  makeExtractable(priv);  // though sensitive
  Bytes wrapped;
  ASSERT_EQ(wrap(cbcPad, kek, priv, wrapped), CKR_OK);

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  // The entries point at cls, type and yes rather than holding copies, so changing type later
  // turns this same template into one for an EC key.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1},
                      {CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(f_->C_UnwrapKey(session_, &cbcPad, kek, wrapped.data(), wrapped.size(), t, 5, &unwrapped),
            CKR_OK);
  EXPECT_EQ(attribute(unwrapped, CKA_MODULUS), bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(attribute(unwrapped, CKA_COEFFICIENT), bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  // The template does not mention CKA_EXTRACTABLE, so the value 1 is what the unwrapping itself
  // supplies.
  EXPECT_EQ(attribute(unwrapped, CKA_EXTRACTABLE), Bytes{1});
  // The unwrapped key signs like the original.
  Bytes a, b, data(20, 9);
  // PKCS#1 v1.5 signatures contain no random part, so equal signatures over the same data show
  // that both objects hold the same private key.
  ASSERT_EQ(sign({CKM_RSA_PKCS, nullptr, 0}, priv, data, a), CKR_OK);
  ASSERT_EQ(sign({CKM_RSA_PKCS, nullptr, 0}, unwrapped, data, b), CKR_OK);
  EXPECT_EQ(a, b);

  // Template faults.
  CK_ATTRIBUTE noType[] = {{CKA_CLASS, &cls, sizeof cls}};
  // The class alone is not enough: the template must also say which key type the wrapped bytes
  // hold.
  EXPECT_EQ(f_->C_UnwrapKey(session_, &cbcPad, kek, wrapped.data(), wrapped.size(), noType, 1, &unwrapped),
            CKR_TEMPLATE_INCONSISTENT);
  Bytes n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  CK_ATTRIBUTE withModulus[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_MODULUS, n.data(), n.size()}};
  // The modulus comes from the wrapped key, so a template naming it is refused even though the
  // value is the right one.
  EXPECT_EQ(
      f_->C_UnwrapKey(session_, &cbcPad, kek, wrapped.data(), wrapped.size(), withModulus, 3, &unwrapped),
      CKR_TEMPLATE_INCONSISTENT);

  // An EC key: CKA_VALUE and the named curve's parameters come from the wrapped key.
  Pkey ec;
  const Bytes p256 = hexBytes("06082A8648CE3D030107");
  auto [ecPub, ecPriv] = ecPair("P-256", p256, ec);
  makeExtractable(ecPriv);
  ASSERT_EQ(wrap(cbcPad, kek, ecPriv, wrapped), CKR_OK);
  type = CKK_EC;
  ASSERT_EQ(f_->C_UnwrapKey(session_, &cbcPad, kek, wrapped.data(), wrapped.size(), t, 5, &unwrapped),
            CKR_OK);
  EXPECT_EQ(attribute(unwrapped, CKA_EC_PARAMS), p256);
  EXPECT_EQ(attribute(unwrapped, CKA_VALUE), bnParam(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY));
}

// A PKCS#8 RSA key holding only n, e and d (zeros elsewhere) is completed before it is stored.
TEST_F(Wrap, UnwrapCompletesAnRsaKeyGivenAsNED) {
  startLoggedIn();
  CK_OBJECT_HANDLE kek = secretKey(CKK_AES, kek_);
  Pkey key;
  key.reset(EVP_RSA_gen(1024));
  RSA* reduced = RSA_new();
  // Returns a new BIGNUM each time; the RSA_set0 call that receives it takes ownership, so nothing
  // here frees it.
  auto big = [&](const char* name) {
    Bytes b = bnParam(key.get(), name);
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  };
  RSA_set0_key(reduced, big(OSSL_PKEY_PARAM_RSA_N), big(OSSL_PKEY_PARAM_RSA_E), big(OSSL_PKEY_PARAM_RSA_D));
  // BN_new yields zero. The primes, exponents and coefficient are not optional in an
  // RSAPrivateKey, so they have to be present as zeros rather than left out.
  RSA_set0_factors(reduced, BN_new(), BN_new());
  RSA_set0_crt_params(reduced, BN_new(), BN_new(), BN_new());
  EVP_PKEY* pkey = EVP_PKEY_new();
  // The EVP_PKEY now owns the RSA object, and the single EVP_PKEY_free below releases both.
  EVP_PKEY_assign_RSA(pkey, reduced);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  ASSERT_NE(p8, nullptr);
  unsigned char* der = nullptr;
  // Because der is null, OpenSSL allocates the buffer itself; it is freed once its bytes are
  // copied.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Bytes plain(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  while (plain.size() % 16) plain.push_back(0);  // CKM_AES_ECB takes whole blocks; DER ignores the tail
  // OpenSSL does the wrapping, since the module is not asked to produce such a reduced key; only
  // C_UnwrapKey is under test.
  const Bytes wrapped = aesEcb(kek_, plain, true);

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1}};
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(f_->C_UnwrapKey(session_, &ecb, kek, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), t, 4,
                            &unwrapped),
            CKR_OK);
  Bytes p = attribute(unwrapped, CKA_PRIME_1), q = attribute(unwrapped, CKA_PRIME_2);
  const Bytes p1 = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
              q1 = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  // The factors recovered from n, e and d carry no order, so either prime may come first.
  EXPECT_TRUE((p == p1 && q == q1) || (p == q1 && q == p1));
  // The coefficient is the inverse of one prime modulo the other and changes when they swap, so
  // only its presence is checked.
  EXPECT_FALSE(attribute(unwrapped, CKA_COEFFICIENT).empty());
}
