#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <pki/certificate.h>
#include <pki/order.h>
#include <pki/sign.h>

#include "testutil.h"

using namespace pkitest;

TEST(PkiSign, FileRoundTripAndShortFiles) {
  TempDir dir;
  PKI_Sign s;
  s.signatureAlgorithmCode = 3;
  s.value.allocate(256);
  for (int i = 0; i < 256; ++i) s.value.start[i] = static_cast<unsigned char>(i);
  std::string path = dir.file("sig");
  ASSERT_EQ(s.save(path.c_str(), false), 0);
  std::string file = readFile(path);
  ASSERT_EQ(file.size(), 264u);
  EXPECT_EQ(file.substr(0, 8), std::string("\0\0\0\3\0\0\1\0", 8));

  PKI_Sign back;
  ASSERT_EQ(back.load(path.c_str()), 0);
  EXPECT_EQ(back.signatureAlgorithmCode, 3);
  EXPECT_EQ(bytesOf(back.value), bytesOf(s.value));
  PKI_Sign copy(back);
  EXPECT_EQ(bytesOf(copy.value), bytesOf(s.value));
  EXPECT_EQ(copy.signatureAlgorithmCode, 3);

  struct Case {
    std::string bytes;
    int rc;
  } cases[] = {
      {std::string("\0\0\0\3\0\0", 6), 3},
      {std::string("\0\0\0", 3), 2},
      {std::string("\0\0\0\2\0\0\0\5abc", 11), 3},  // promises more than follows
  };
  for (const Case& c : cases) {
    writeFile(dir.file("short"), c.bytes);
    PKI_Sign t;
    EXPECT_EQ(t.load(dir.file("short").c_str()), c.rc) << c.bytes.size();
  }
  EXPECT_EQ(back.load(dir.file("missing").c_str()), 1);
}

TEST(PkiSign, AlgorithmNames) {
  struct Case {
    int nid;
    int rc;
    int32_t code;
  } cases[] = {
      {NID_md5WithRSAEncryption, 0, 0},     {NID_md2WithRSAEncryption, 0, 1},
      {NID_sha1WithRSAEncryption, 0, 2},    {NID_sha256WithRSAEncryption, 0, 3},
      {NID_sha384WithRSAEncryption, 5, 77},
  };
  for (const Case& c : cases) {
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(c.nid), V_ASN1_NULL, nullptr);
    int32_t code = 77;
    EXPECT_EQ(signatureAlgorithmOf(alg, &code), c.rc) << c.nid;
    EXPECT_EQ(code, c.code);
    X509_ALGOR_free(alg);
  }
}

TEST(PkiSignedObject, SetSignGetSignAndCapacity) {
  PKI_CertOrder order;  // any signed object
  PKI_Sign* out = nullptr;
  EXPECT_EQ(order.getSign(&out), 1);
  EXPECT_EQ(out, nullptr);

  const unsigned char bytes[] = {1, 2, 3, 0};
  ASSERT_EQ(order.setSign(bytes, 4, 2), 0);
  ASSERT_EQ(order.getSign(&out), 0);
  EXPECT_EQ(out->value.len, 4);
  EXPECT_EQ(out->signatureAlgorithmCode, 2);
  delete out;

  unsigned char small[3], big[8];
  int len = 0;
  int32_t code = 0;
  EXPECT_EQ(order.getSignValue(small, sizeof small, &len, &code), 2);
  ASSERT_EQ(order.getSignValue(big, sizeof big, &len, &code), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(big[2], 3);

  ASSERT_EQ(order.setSign(bytes, 0, 2), 0);
  EXPECT_EQ(order.sign, nullptr);
  EXPECT_EQ(order.getSignValue(big, sizeof big, &len, &code), 1);
}
