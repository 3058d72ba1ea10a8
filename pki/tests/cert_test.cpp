/*
 * Checks how a certificate object loads, re-encodes, reads out and verifies certificates, with
 * files made by the openssl tool as the reference. The fixture puts a new CA in a temporary
 * directory before a test body runs. A result of 0 means success; a failure in a nested call is
 * carried up as (inner code << 8) + own code, which is why many expected values are written as
 * shifts. The last test assembles and signs a certificate by hand from the CA's DER and key.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <openssl/rand.h>

#include <pki/certificate.h>
#include <pki/rsa.h>

#include "testutil.h"

using namespace pkitest;

namespace {

// Expects bare LF line ends; a CRLF already in s would come out as CR CR LF.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override { makeCa(dir, "-addext 'keyUsage=critical,digitalSignature,nonRepudiation'"); }
  TempDir dir;
};

}  // namespace

TEST_F(CertTest, PemCrlfAndDerLoadToOpensslDer) {
  std::string der = readFile(dir.file("ca.der"));
  std::string pem = readFile(dir.file("ca.pem"));
  for (const std::string& input : {pem, crlf(pem), der}) {
    PKI_Certificate cert;
    // One output buffer serves both forms, so a write has to replace what the buffer held.
    PKI_Buf in = bufOf(input), out;
    ASSERT_EQ(cert.load(&in), 0);
    ASSERT_EQ(cert.writeToBuffer(&out, 0), 0);
    EXPECT_EQ(strOf(out), der);
    ASSERT_EQ(cert.writeToBuffer(&out, 1), 0);
    EXPECT_EQ(strOf(out), pem);
  }
  PKI_Certificate fromFile;
  ASSERT_EQ(fromFile.load(dir.file("ca.der").c_str()), 0);
  ASSERT_EQ(fromFile.save(dir.file("saved.pem").c_str(), 1), 0);
  EXPECT_EQ(readFile(dir.file("saved.pem")), pem);
  ASSERT_EQ(fromFile.save(dir.file("saved.der").c_str(), 0), 0);
  EXPECT_EQ(readFile(dir.file("saved.der")), der);
  EXPECT_EQ(fromFile.save(dir.file("x").c_str(), 2), 6);
  PKI_Buf out;
  EXPECT_EQ(fromFile.writeToBuffer(&out, 2), (4 << 8) + 2);
}

TEST_F(CertTest, BadInputCodes) {
  PKI_Certificate cert;
  unsigned char junk[300];
  RAND_bytes(junk, sizeof junk);
  junk[0] = 0x01;  // never a SEQUENCE
  PKI_Buf in;
  in.allocate(sizeof junk);
  memcpy(in.start, junk, sizeof junk);
  // 1026 is (4 << 8) + 2, and 1538 below is (6 << 8) + 2. The object holds no certificate after
  // this failure, and the getter checks further down depend on that.
  EXPECT_EQ(cert.load(&in), 1026);
  PKI_Buf out;
  EXPECT_EQ(cert.writeToBuffer(&out, 0), 1538);
  // The cast selects the buffer overload; a bare nullptr would fit the file name overload as well.
  EXPECT_EQ(cert.load(static_cast<const PKI_Buf*>(nullptr)), 1);
  PKI_Buf empty;
  EXPECT_EQ(cert.load(&empty), (1 << 8) + 2);
  EXPECT_EQ(cert.load(dir.file("missing").c_str()), (1 << 8) + 1);
  SubjectFields f;
  EXPECT_EQ(cert.getSubj(&f), 1);
  X509* x = nullptr;
  EXPECT_EQ(cert.getCert(&x), 1);
  EXPECT_EQ(cert.save(dir.file("y").c_str(), 0), 4);
}

TEST_F(CertTest, NamesSerialAndKey) {
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("ca.pem").c_str()), 0);
  SubjectFields s, i;
  ASSERT_EQ(cert.getSubj(&s), 0);
  EXPECT_EQ(s.organizationalUnitName, "A,B");
  EXPECT_EQ(s.commonName, "Test CA");
  EXPECT_EQ(s.countryName, "NL");
  EXPECT_EQ(s.emailAddress, "");
  ASSERT_EQ(cert.getIssuer(&i), 0);
  EXPECT_EQ(i.organizationName, "Test Org");

  std::string serial;
  ASSERT_EQ(cert.getSerialNo(serial), 0);
  EXPECT_EQ(serial, "01ab");
  PKI_Buf serialDer;
  ASSERT_EQ(cert.getSerialNoDER(&serialDer), 0);
  // The same serial as a DER INTEGER: tag 02, length 02, content 01 ab.
  EXPECT_EQ(hexOf(serialDer), "020201ab");

  PKI_Buf subjDer;
  ASSERT_EQ(cert.getSubjDER(&subjDer), 0);
  std::string out;
  writeFile(dir.file("subj.der"), strOf(subjDer));
  ASSERT_EQ(openssl(dir, "asn1parse -inform DER -in subj.der", &out), 0) << out;
  EXPECT_NE(out.find("Test CA"), std::string::npos);

  PKI_RSAAgent* agent = nullptr;
  ASSERT_EQ(cert.getPubKey(&agent), 0);
  int len = 0;
  agent->getKeyLen(&len);
  // The length is in bytes: 256 * 8 = 2048 bits.
  EXPECT_EQ(len, 256);
  delete agent;

  X509* dup = nullptr;
  ASSERT_EQ(cert.getCert(&dup), 0);
  PKI_Certificate other(dup);
  // Freed before other is used, so other must hold its own copy or reference.
  X509_free(dup);
  PKI_Buf a, b;
  cert.writeToBuffer(&a, 0);
  other.writeToBuffer(&b, 0);
  EXPECT_EQ(strOf(a), strOf(b));
  PKI_Certificate copy(cert);
  copy.writeToBuffer(&b, 0);
  EXPECT_EQ(strOf(a), strOf(b));
}

TEST_F(CertTest, Extensions) {
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("ca.pem").c_str()), 0);
  std::string text;
  // Starts at a value that is neither 0 nor 1, so the check below proves it was written.
  unsigned char critical = 9;
  ASSERT_EQ(cert.getExtension("keyUsage", text, &critical), 0);
  EXPECT_EQ(text, "Digital Signature, Non Repudiation");
  EXPECT_EQ(critical, 1);
  // Three different failures: 3 for an unknown name, 2 for an empty one, 4 for a known extension
  // that this certificate lacks.
  EXPECT_EQ(cert.getExtension("noSuchName", text, &critical), 3);
  EXPECT_EQ(cert.getExtension("", text, &critical), 2);
  EXPECT_EQ(cert.getExtension("extendedKeyUsage", text, &critical), 4);
}

TEST_F(CertTest, SignatureAndSelfVerify) {
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("ca.pem").c_str()), 0);
  PKI_Sign* sig = nullptr;
  ASSERT_EQ(cert.getSign(&sig), 0);
  EXPECT_EQ(sig->signatureAlgorithmCode, 3);
  EXPECT_EQ(sig->value.len, 256);
  delete sig;

  EXPECT_EQ(cert.verify(&cert), 0);

  // The TBS is exactly the certificate's own, as openssl shows it.
  PKI_Buf tbs;
  ASSERT_EQ(cert.createTBS(tbs), 0);
  std::string der = readFile(dir.file("ca.der"));
  EXPECT_NE(der.find(strOf(tbs)), std::string::npos);

  // A changed signature value no longer checks: ((4 << 8) + 3) << 8) + 3.
  PKI_Buf bad;
  // Keeps the length of the real signature, so the value alone is what makes the check fail.
  bad.allocate(256);
  memset(bad.start, 0x11, 256);
  ASSERT_EQ(cert.setSignValue(&bad), 0);
  EXPECT_EQ(cert.verify(&cert), (((4 << 8) + 3) << 8) + 3);
  PKI_Buf empty;
  EXPECT_EQ(cert.setSignValue(&empty), 3);
  EXPECT_EQ(cert.setSignValue(nullptr), 2);
  EXPECT_EQ(cert.verify(nullptr), (1 << 8) + 3);
}

TEST(CertAlgorithms, UnmappedSignatureAlgorithm) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(
      openssl(dir, "req -x509 -newkey rsa:1024 -nodes -keyout k.pem -out c.pem -days 1 -sha384 -subj /CN=x",
              &out),
      0)
      << out;
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("c.pem").c_str()), 0);
  PKI_Sign* sig = nullptr;
  // A nonzero result does not mean there is no object: sig is set all the same and the caller must
  // delete it.
  EXPECT_EQ(cert.getSign(&sig), (5 << 8) + 4);
  ASSERT_NE(sig, nullptr);  // still handed out
  EXPECT_EQ(sig->value.len, 128);
  delete sig;
  // The getSign code moves up one level: (5 << 8) + 4 = 1284, and (1284 << 8) + 2 = 328706.
  EXPECT_EQ(cert.verify(&cert), (((5 << 8) + 4) << 8) + 2);
}

// A certificate whose encoding OpenSSL would normalise (a length in a needless long form) must
// still check against its own bytes, and keep them.
TEST_F(CertTest, NonCanonicalCertificateKeepsItsOwnTbs) {
  std::string der = readFile(dir.file("ca.der"));
  ASSERT_EQ(static_cast<unsigned char>(der[1]), 0x82);
  // 0x82 says that two length bytes follow, so the outer header takes 4 bytes and the TBS starts
  // at offset 4. Its own header has the same shape: length bytes 03 10 give 784, and with the
  // header tbsLen is 788.
  size_t tbsLen = 4 + ((static_cast<unsigned char>(der[6]) << 8) | static_cast<unsigned char>(der[7]));
  std::string tbs = der.substr(4, tbsLen);
  const std::string version("\xa0\x03\x02\x01\x02", 5);
  ASSERT_EQ(tbs.substr(4, 5), version);
  // The version field with its length 3 written as 81 03 instead of 03. The meaning stays the same
  // but the TBS grows by one byte.
  tbs.replace(4, 5, std::string("\xa0\x81\x03\x02\x01\x02", 6));
  // Overwrites two big-endian length bytes in place, so it fits a header with 0x82 and lengths up
  // to 65535. For n = 785 it writes 03 11.
  auto setLength = [](std::string& s, size_t at, size_t n) {
    s[at] = static_cast<char>(n >> 8);
    s[at + 1] = static_cast<char>(n & 0xff);
  };
  // Must come before signing, because the signature covers the TBS header too.
  setLength(tbs, 2, tbs.size() - 4);
  writeFile(dir.file("tbs.bin"), tbs);
  std::string out;
  ASSERT_EQ(openssl(dir, "dgst -sha256 -sign ca.key -out sig.bin tbs.bin", &out), 0) << out;
  std::string sig = readFile(dir.file("sig.bin"));
  ASSERT_EQ(sig.size(), 256u);
  // The middle slice is the old signature algorithm and the header of the signature's BIT STRING.
  // They can stay because the new signature is also 256 bytes long.
  std::string crafted = der.substr(0, 4) + tbs + der.substr(4 + tbsLen, der.size() - 4 - tbsLen - 256) + sig;
  // The outer length lies outside the signed bytes, so it can be set after signing.
  setLength(crafted, 2, crafted.size() - 4);

  PKI_Certificate cert;
  PKI_Buf in = bufOf(crafted), got, back;
  ASSERT_EQ(cert.load(&in), 0);
  ASSERT_EQ(cert.createTBS(got), 0);
  EXPECT_EQ(strOf(got), tbs);
  EXPECT_EQ(cert.verify(&cert), 0);
  ASSERT_EQ(cert.writeToBuffer(&back, 0), 0);
  EXPECT_EQ(strOf(back), crafted);
}
