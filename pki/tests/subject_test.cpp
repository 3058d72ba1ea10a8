#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <pki/certificate.h>
#include <pki/subject.h>

#include "testutil.h"

using namespace pkitest;

TEST(SubjectText, FieldOrderAndKeys) {
  SubjectFields f;
  std::string s;
  subjectFieldsToText(s, f);
  EXPECT_EQ(s, "");

  f.countryName = "NL";
  f.commonName = "Test User";
  f.title = "Engineer";
  subjectFieldsToText(s, f);
  EXPECT_EQ(s, "C=NL/CN=Test User/T=Engineer");

  SubjectFields only;
  only.surname = "Smith";
  subjectFieldsToText(s, only);
  EXPECT_EQ(s, "/S=Smith");

  SubjectFields all;
  all.countryName = "C";
  all.stateOrProvinceName = "st";
  all.localityName = "l";
  all.organizationName = "o";
  all.organizationalUnitName = "a,b";
  all.commonName = "cn";
  all.emailAddress = "e";
  all.unstructuredName = "un";
  all.unstructuredAddress = "ua";
  all.serialNumber = "sn";
  all.givenName = "g";
  all.surname = "s";
  all.title = "t";
  all.ipAddress = "1.2.3.4";
  all.domainComponent = "dc";
  subjectFieldsToText(s, all);
  EXPECT_EQ(s, "C=C/S=st/L=l/O=o/OU=a,b/CN=cn/E=e/UN=un/UA=ua/SN=sn/G=g/S=s/T=t/IP=1.2.3.4/DC=dc");
}

TEST(SubjectText, CertificateWithRepeatedNames) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(openssl(dir,
                    "req -x509 -newkey rsa:1024 -nodes -keyout k.pem -out c.pem -days 1 "
                    "-subj '/CN=One/CN=Two/GN=First/GN=Second/SN=Sur'",
                    &out),
            0)
      << out;
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("c.pem").c_str()), 0);
  SubjectFields f;
  ASSERT_EQ(cert.getSubj(&f), 0);
  EXPECT_EQ(f.commonName, "One,Two");
  EXPECT_EQ(f.givenName, "First,Second");
  getSurnameAndGivenName(f, X509_get_subject_name(cert.cert));
  EXPECT_EQ(f.givenName, "First");
  EXPECT_EQ(f.surname, "Sur");
  subjectFieldsToText(out, f);
  EXPECT_EQ(out, "/CN=One,Two/G=First/S=Sur");
}

TEST(PkiTextHelpers, ReplaceCommas) {
  char* r = replaceCommas("a,b", ",DNS:");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "a,DNS:b");
  free(r);
  r = replaceCommas("plain", ",IP:");
  EXPECT_STREQ(r, "plain");
  free(r);
  r = replaceCommas(",,", "");
  EXPECT_STREQ(r, "");
  free(r);
  EXPECT_EQ(replaceCommas(nullptr, "x"), nullptr);
  EXPECT_EQ(replaceCommas("x", nullptr), nullptr);
}

TEST(PkiTextHelpers, HexForms) {
  const unsigned char bytes[] = {0x00, 0xAB};
  EXPECT_EQ(toHexUpper(bytes, 2), "00AB");
  EXPECT_EQ(toHexUpper(bytes, 0), "");
  std::string lower;
  toHexLower(lower, 2, bytes);
  EXPECT_EQ(lower, "00ab");
  char out[6];
  memset(out, 'x', sizeof out);
  hexEncode(out, bytes, 2);
  EXPECT_EQ(std::string(out, 6), "00ABxx");

  unsigned char buf[8] = {'l', 'o', 'n', 'g', 't', 'e', 'x', 't'};
  EXPECT_EQ(hexToBytes(buf, 6, "0a0B"), 0);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x0B);
  EXPECT_EQ(buf[2], 0);  // the old text was cleared, up to the capacity
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(buf[6], 'x');
  EXPECT_EQ(hexToBytes(buf, 8, ""), 0);
  EXPECT_EQ(hexToBytes(nullptr, 8, "00"), 1);
  unsigned char small[2] = {0, 0};
  EXPECT_EQ(hexToBytes(small, 2, "010203"), 2);  // refused beyond the capacity
  EXPECT_EQ(small[1], 2);
}

TEST(PkiTextHelpers, StripPublicKeyArmour) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\r\nMIIB\r\nIjAN\r\n-----END PUBLIC KEY-----\r\n";
  EXPECT_EQ(stripPublicKeyArmour(pem.c_str()), "MIIBIjAN");
  EXPECT_EQ(stripPublicKeyArmour("AB\nCD"), "ABCD");
  EXPECT_EQ(stripPublicKeyArmour("-----BEGIN RSA PUBLIC KEY-----\nQQ\n"), "-----BEGIN RSA PUBLIC KEY-----QQ");
  EXPECT_EQ(stripPublicKeyArmour(nullptr), "");
}

TEST(PkiTextHelpers, IsBase64Table) {
  struct Case {
    const char* text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"QUJD", {0x41, 0x42, 0x43}},
      {"QQ==", {0x41}},
      {"QUI=", {0x41, 0x42}},
      {"", {}},
      {"QQ=", {}},     // three characters
      {"QR==", {}},    // spare bits set
      {"QUJ=", {}},    // spare bits set
      {"QU JD", {}},   // blank
      {"QUJD\n", {}},  // line end
      {"QUJDQ", {}},   // not a multiple of four
      {"Q===", {}},
      {"QQ==QUJD", {}},  // padding only at the end
      {"Q=QQ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(isBase64(c.text), c.bytes) << c.text;
  std::string longText(400000, 'A');  // no recursion per character
  EXPECT_EQ(isBase64(longText).size(), 300000u);
}

TEST(PkiTextHelpers, TrimAndTokenize) {
  char text[] = "  ab \t";
  EXPECT_STREQ(trimSpaces(text), "ab");
  char blanks[] = " \n ";
  EXPECT_STREQ(trimSpaces(blanks), "");
  std::string t = "\t a b \t";
  trimBlanks(t);
  EXPECT_EQ(t, "\t a b \t");
  t = "  a b  ";
  trimBlanks(t);
  EXPECT_EQ(t, "a b");
  t = "   ";
  trimBlanks(t);
  EXPECT_EQ(t, "");

  using V = std::vector<std::string>;
  EXPECT_EQ(tokenize("a;;b", ";;"), (V{"a", "b"}));
  EXPECT_EQ(tokenize("a;;", ";;"), (V{"a", ""}));
  EXPECT_EQ(tokenize(";;", ";;"), (V{"", ""}));
  EXPECT_EQ(tokenize("", ";;"), (V{""}));
  EXPECT_EQ(tokenize("a;;;b", ";;"), (V{"a", ";b"}));
  EXPECT_EQ(tokenize("abc", ";"), (V{"abc"}));
  EXPECT_EQ(tokenize("abc;", ""), V{});
  EXPECT_EQ(tokenize("ab;", ";;"), (V{"ab;"}));
}
