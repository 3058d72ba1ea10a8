#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <pki/rsa.h>

#include "testutil.h"

using namespace pkitest;

namespace {

struct RsaDel {
  void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDel>;

bool sameComponents(const RSA* a, const RSA* b) {
  const BIGNUM *an, *ae, *ad, *bn, *be, *bd;
  RSA_get0_key(a, &an, &ae, &ad);
  RSA_get0_key(b, &bn, &be, &bd);
  return an && bn && BN_cmp(an, bn) == 0 && BN_cmp(ae, be) == 0 && ad && bd && BN_cmp(ad, bd) == 0;
}

// A 1024-bit key whose d has leading zero bytes: d is drawn below 2^1000 and e follows from it.
RSA* keyWithShortD() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *d = BN_new(),
         *e = BN_new(), *n = BN_new(), *g = BN_new();
  RSA* rsa = nullptr;
  BN_generate_prime_ex(p, 512, 0, nullptr, nullptr, nullptr);
  do {
    BN_generate_prime_ex(q, 512, 0, nullptr, nullptr, nullptr);
  } while (BN_cmp(p, q) == 0);
  BN_mul(n, p, q, ctx);
  BN_copy(p1, p);
  BN_sub_word(p1, 1);
  BN_copy(q1, q);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, ctx);
  do {
    BN_rand(d, 1000, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_gcd(g, d, phi, ctx);
  } while (!BN_is_one(g));
  BN_mod_inverse(e, d, phi, ctx);
  rsa = RSA_new();
  RSA_set0_key(rsa, n, e, d);
  RSA_set0_factors(rsa, p, q);
  BN_free(p1), BN_free(q1), BN_free(phi), BN_free(g);
  BN_CTX_free(ctx);
  return rsa;
}

}  // namespace

TEST(PkiHash, DigestsAndCodes) {
  PKI_Buf in = bufOf("abc"), out;
  struct Case {
    int code;
    const char* hex;
  } cases[] = {
      {0, "900150983cd24fb0d6963f7d28e17f72"},
      {2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(PKI_Hash::hash(&in, &out, c.code), 0);
    EXPECT_EQ(hexOf(out), c.hex);
  }
  EXPECT_EQ(PKI_Hash::hash(&in, &out, 1), 4);  // MD2
  EXPECT_EQ(PKI_Hash::hash(&in, &out, 5), 4);
  PKI_Buf empty;
  EXPECT_EQ(PKI_Hash::hash(&empty, &out, 2), 2);
  EXPECT_EQ(PKI_Hash::hash(nullptr, &out, 2), 1);

  PKI_Hash h;
  EXPECT_EQ(h.init(0), 0);
  EXPECT_EQ(h.type(), 0);
  EXPECT_EQ(h.init(1), 4);
}

TEST(PkiHash, DigestInfo) {
  PKI_Buf d;
  d.initHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(PKI_Hash::createTBS(&d, 2), 0);
  EXPECT_EQ(hexOf(d), "3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(PKI_Hash::createTBS(&d, 1), 3);
  PKI_Buf empty;
  EXPECT_EQ(PKI_Hash::createTBS(&empty, 2), 2);
  EXPECT_EQ(PKI_Hash::createTBS(nullptr, 2), 1);
}

TEST(PkiRsaAgent, KeyIdentifierMatchesOpenssl) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(openssl(dir, "genrsa -out k.pem 2048", &out), 0) << out;
  ASSERT_EQ(openssl(dir, "rsa -in k.pem -pubout -out pub.pem", &out), 0) << out;
  ASSERT_EQ(openssl(dir, "rsa -pubin -in pub.pem -RSAPublicKey_out -outform DER -out pkcs1.der", &out), 0)
      << out;
  std::string pkcs1 = readFile(dir.file("pkcs1.der"));
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(pkcs1.data()), pkcs1.size(), sha);

  PKI_RSAAgent agent;
  PKI_Buf pem = bufOf(readFile(dir.file("pub.pem"))), id;
  ASSERT_EQ(agent.load(&pem, 1, ""), 0);
  ASSERT_EQ(PKI_Extensions::getHash(&agent, &id), 0);
  EXPECT_EQ(bytesOf(id), std::vector<unsigned char>(sha, sha + sizeof sha));
  // 2048-bit n with its top bit set: 270 bytes of RSAPublicKey.
  EXPECT_EQ(pkcs1.size(), 270u);

  PKI_RSAAgent empty;
  EXPECT_EQ(PKI_Extensions::getHash(&empty, &id), 2);
  EXPECT_EQ(PKI_Extensions::getHash(nullptr, &id), 1);
}

TEST(PkiRsaAgent, PublicKeyFormsAgreeWithOpenssl) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(openssl(dir, "genrsa -out k.pem 1024", &out), 0) << out;
  ASSERT_EQ(openssl(dir, "rsa -in k.pem -pubout -outform DER -out spki.der", &out), 0) << out;
  ASSERT_EQ(openssl(dir, "rsa -in k.pem -RSAPublicKey_out -out rsapub.pem", &out), 0) << out;

  PKI_RSAAgent agent;
  PKI_Buf key = bufOf(readFile(dir.file("k.pem")));
  ASSERT_EQ(agent.load(&key, 0, ""), 0);
  int len = 0;
  ASSERT_EQ(agent.getKeyLen(&len), 0);
  EXPECT_EQ(len, 128);

  PKI_Buf spki;
  ASSERT_EQ(agent.save2Buffer(&spki, "", 1, 0), 0);
  std::string expected = readFile(dir.file("spki.der"));
  // Our encoding always uses two-byte lengths, so compare the decoded key and the fixed prefix.
  EXPECT_EQ(hexOf(spki).substr(0, 54),
            "308200a0300d06092a864886f70d010101050003820"
            "08d00308189");
  PKI_RSAAgent fromSpki;
  ASSERT_EQ(fromSpki.load(&spki, 1, nullptr), 0);
  EXPECT_EQ(BN_cmp(RSA_get0_n(fromSpki.key), RSA_get0_n(agent.key)), 0);
  PKI_Buf der = bufOf(expected);
  PKI_RSAAgent fromDer;
  ASSERT_EQ(fromDer.load(&der, 1, nullptr), 0);
  EXPECT_EQ(BN_cmp(RSA_get0_n(fromDer.key), RSA_get0_n(agent.key)), 0);

  PKI_Buf pem;
  ASSERT_EQ(agent.save2Buffer(&pem, "", 1, 1), 0);
  writeFile(dir.file("ours.pem"), strOf(pem));
  ASSERT_EQ(openssl(dir, "rsa -pubin -in ours.pem -outform DER -out back.der", &out), 0) << out;
  EXPECT_EQ(readFile(dir.file("back.der")), expected);

  PKI_Buf rsapub = bufOf(readFile(dir.file("rsapub.pem")));
  PKI_RSAAgent wrongLabel;
  EXPECT_EQ(wrongLabel.load(&rsapub, 1, ""), 6);  // PKCS#1 body is no SubjectPublicKeyInfo
  PKI_Buf ours3;
  ASSERT_EQ(agent.save2Buffer(&ours3, "", 3, 1), 0);
  EXPECT_EQ(strOf(ours3), readFile(dir.file("rsapub.pem")));

  PKI_Buf garbage = bufOf("not a key");
  PKI_RSAAgent g;
  EXPECT_EQ(g.load(&garbage, 1, ""), 5);
  EXPECT_EQ(g.load(&garbage, 0, ""), 4);
  EXPECT_EQ(g.load(&garbage, 7, ""), 10);
  EXPECT_EQ(g.load(nullptr, 0, ""), 1);
}

TEST(PkiRsaAgent, PrivateKeyPemWithAndWithoutPassword) {
  RsaPtr rsa(newRsa(1024));
  PKI_RSAAgent agent;
  ASSERT_EQ(agent.setKey(rsa.get()), 0);
  TempDir dir;
  std::string out;

  PKI_Buf clear;
  ASSERT_EQ(agent.save2Buffer(&clear, "", 0, 1), 0);
  EXPECT_NE(strOf(clear).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(strOf(clear).find("ENCRYPTED"), std::string::npos);

  PKI_Buf locked;
  ASSERT_EQ(agent.save2Buffer(&locked, "secret", 0, 1), 0);
  EXPECT_NE(strOf(locked).find("DEK-Info: DES-EDE3-CBC"), std::string::npos);
  writeFile(dir.file("locked.pem"), strOf(locked));
  ASSERT_EQ(openssl(dir, "rsa -in locked.pem -passin pass:secret -check -noout", &out), 0) << out;

  PKI_RSAAgent back;
  ASSERT_EQ(back.load(&locked, 0, "secret"), 0);
  EXPECT_TRUE(sameComponents(back.key, rsa.get()));
  EXPECT_EQ(back.load(&locked, 0, "wrong"), 4);
  EXPECT_EQ(back.load(&locked, 0, nullptr), 4);  // never prompts

  PKI_Buf der;
  ASSERT_EQ(agent.save2Buffer(&der, "", 0, 0), 0);
  PKI_RSAAgent fromDer;
  ASSERT_EQ(fromDer.load(&der, 0, ""), 0);
  EXPECT_TRUE(sameComponents(fromDer.key, rsa.get()));

  EXPECT_EQ(agent.save2Buffer(&der, "", 0, 9), 8);
  EXPECT_EQ(agent.save2Buffer(&der, "", 9, 0), 21);
  PKI_RSAAgent none;
  EXPECT_EQ(none.save2Buffer(&der, "", 0, 0), 1);
}

TEST(PkiRsaAgent, KeyBlockRoundTripsWithLeadingZeros) {
  RsaPtr rsa(keyWithShortD());
  ASSERT_LT(BN_num_bytes(RSA_get0_d(rsa.get())), 128);
  PKI_RSAAgent agent;
  ASSERT_EQ(agent.setKey(rsa.get()), 0);
  PKI_Buf block;
  ASSERT_EQ(agent.save2Buffer(&block, "", 0, 3), 0);
  ASSERT_EQ(block.len, 256);

  PKI_RSAAgent back;
  ASSERT_EQ(back.load(&block, 2, ""), 0);
  EXPECT_TRUE(sameComponents(back.key, rsa.get()));
  EXPECT_EQ(RSA_check_key(back.key), 1);

  // Primes swapped: the larger one still becomes p.
  PKI_Buf swapped;
  swapped.allocate(256);
  memcpy(swapped.start, block.start + 64, 64);
  memcpy(swapped.start + 64, block.start, 64);
  memcpy(swapped.start + 128, block.start + 128, 128);
  PKI_RSAAgent other;
  ASSERT_EQ(other.load(&swapped, 2, ""), 0);
  EXPECT_TRUE(sameComponents(other.key, back.key));
  EXPECT_EQ(BN_cmp(RSA_get0_p(other.key), RSA_get0_p(back.key)), 0);

  PKI_Buf shortBlock;
  block.getRange(shortBlock, 0, 255);
  EXPECT_EQ(other.load(&shortBlock, 2, ""), 13);
  PKI_Buf zeros;
  zeros.allocate(256);
  memset(zeros.start, 0, 256);
  EXPECT_EQ(other.load(&zeros, 2, ""), 13);

  RsaPtr big(newRsa(2048));
  PKI_RSAAgent bigAgent;
  bigAgent.setKey(big.get());
  EXPECT_EQ(bigAgent.save2Buffer(&block, "", 0, 3), 6);
}

TEST(PkiRsaAgent, PartsRoundTripAndSignatureCheck) {
  RsaPtr rsa(newRsa(1024));
  PKI_RSAAgent agent;
  ASSERT_EQ(agent.setKey(rsa.get()), 0);
  PKI_RSAParts parts;
  ASSERT_EQ(agent.dump2Struct(&parts), 0);
  EXPECT_EQ(parts.modulusLength, 128);
  EXPECT_EQ(parts.publicExponentLength, 3);
  PKI_RSAParts copy(parts);
  EXPECT_EQ(copy.complete, 1);
  PKI_RSAAgent rebuilt;
  ASSERT_EQ(rebuilt.load(&copy), 0);
  EXPECT_TRUE(sameComponents(rebuilt.key, rsa.get()));
  EXPECT_EQ(RSA_check_key(rebuilt.key), 1);

  PKI_RSAParts pubOnly;
  pubOnly.modulus = static_cast<unsigned char*>(malloc(parts.modulusLength));
  memcpy(pubOnly.modulus, parts.modulus, parts.modulusLength);
  pubOnly.modulusLength = parts.modulusLength;
  pubOnly.publicExponent = static_cast<unsigned char*>(malloc(3));
  memcpy(pubOnly.publicExponent, parts.publicExponent, 3);
  pubOnly.publicExponentLength = 3;
  PKI_RSAAgent pub;
  ASSERT_EQ(pub.load(&pubOnly), 0);
  PKI_RSAParts dumped;
  ASSERT_EQ(pub.dump2Struct(&dumped), 0);
  EXPECT_EQ(dumped.privateExponent, nullptr);
  EXPECT_EQ(dumped.prime1, nullptr);

  PKI_Buf tbs = bufOf("to be signed"), digest, sig;
  PKI_Hash::hash(&tbs, &digest, 3);
  sig.allocate(RSA_size(rsa.get()));
  unsigned int siglen = 0;
  ASSERT_EQ(RSA_sign(NID_sha256, digest.start, digest.len, sig.start, &siglen, rsa.get()), 1);
  EXPECT_EQ(pub.verify(&tbs, &sig, 3, true), 0);
  EXPECT_EQ(pub.verify(&digest, &sig, 3, false), 0);
  EXPECT_EQ(pub.verify(&tbs, &sig, 2, true), 4);
  EXPECT_EQ(pub.verify(&tbs, &sig, 1, true), 3);  // no MD2 here
  EXPECT_EQ(pub.verify(&tbs, &sig, 7, true), 10);
  PKI_Buf none;
  EXPECT_EQ(pub.verify(&tbs, &none, 3, true), 9);
  EXPECT_EQ(pub.verify(&tbs, nullptr, 3, true), 7);
  PKI_RSAAgent nokey;
  EXPECT_EQ(nokey.verify(&tbs, &sig, 3, true), 8);

  RSA* out = nullptr;
  EXPECT_EQ(nokey.getKey(&out), 1);
  ASSERT_EQ(agent.getKey(&out), 0);
  EXPECT_NE(out, agent.key);
  RSA_free(out);
}

// C++ callers fill and read the parts by component; the parts own and wipe the memory.
TEST(PkiRsaAgent, PartsByComponent) {
  RsaPtr rsa(newRsa(1024));
  PKI_RSAAgent agent;
  ASSERT_EQ(agent.setKey(rsa.get()), 0);
  PKI_RSAParts full;
  ASSERT_EQ(agent.dump2Struct(&full), 0);
  size_t n = 0, e = 0;
  const unsigned char* modulus = full.get(PKI_RSAParts::kModulus, &n);
  const unsigned char* exponent = full.get(PKI_RSAParts::kPublicExponent, &e);
  ASSERT_EQ(n, 128u);

  PKI_RSAParts pub;
  ASSERT_TRUE(pub.set(PKI_RSAParts::kModulus, modulus, n));
  ASSERT_TRUE(pub.set(PKI_RSAParts::kPublicExponent, exponent, e));
  PKI_RSAAgent fromParts;
  ASSERT_EQ(fromParts.load(&pub), 0);
  PKI_Buf a, b;
  ASSERT_EQ(PKI_Extensions::getHash(&fromParts, &a), 0);
  ASSERT_EQ(PKI_Extensions::getHash(&agent, &b), 0);
  EXPECT_EQ(bytesOf(a), bytesOf(b));

  // Absent and present-but-empty stay apart, in a copy too.
  ASSERT_TRUE(pub.set(PKI_RSAParts::kPublicExponent, nullptr, 0));
  EXPECT_EQ(pub.get(PKI_RSAParts::kPublicExponent, &e), nullptr);
  const unsigned char none = 0;
  ASSERT_TRUE(pub.set(PKI_RSAParts::kCoefficient, &none, 0));
  PKI_RSAParts copy(pub);
  EXPECT_EQ(copy.complete, 1);
  EXPECT_NE(copy.get(PKI_RSAParts::kCoefficient, &e), nullptr);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(fromParts.load(&copy), 4);  // no exponent: OpenSSL cannot take the modulus alone

  PKI_RsaPtr owned;
  ASSERT_EQ(agent.getKey(owned), 0);
  EXPECT_NE(owned.get(), agent.key);
}
