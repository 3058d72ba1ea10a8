/*
 * Checks the text Asn1Dumper produces from encoded bytes, its return codes, and its behaviour on
 * very deep or very wide input. Most cases go from a hex string through dumpHex, which parses,
 * dumps and returns the text; the last one dumps a generated CA certificate. Expected strings are
 * compared exactly, so each space and quote in the dumper's output matters.
 */
#include <gtest/gtest.h>

#include <pki/asn1dump.h>
#include <pki/certificate.h>

#include "testutil.h"

using namespace pkitest;

namespace {

// A failed dump comes back as its code in angle brackets, such as "<7>", so a table row that fails
// shows the code in the mismatch.
std::string dumpHex(const char* hex, int mode, int* rc = nullptr) {
  PKI_Buf in, out;
  EXPECT_EQ(in.initHex(hex), 0) << hex;
  Asn1Dumper d;
  int r = d.dump(&in, &out, mode);
  if (rc) *rc = r;
  if (r != 0) return "<" + std::to_string(r) + ">";
  EXPECT_GT(out.len, 0);
  // The output length counts a closing zero byte, which is why the string is built from len - 1.
  EXPECT_EQ(out.start[out.len - 1], 0);
  return std::string(reinterpret_cast<char*>(out.start), out.len - 1);
}

}  // namespace

// In the first rows, 30 03 is a SEQUENCE of three bytes holding 02 01 05, an INTEGER of one byte;
// mode 0 leaves out the SEQUENCE name and the quotes. Context-tagged values appear as text if
// printable, otherwise as hex: a line feed among letters is enough to switch to hex.
TEST(Asn1Dumper, TextTable) {
  struct Case {
    const char* hex;
    int mode;
    const char* text;
  } cases[] = {
      {"30 03 02 01 05", 2, "SEQUENCE   INTEGER   '05 '"},
      {"30 03 02 01 05", 0, "  INTEGER   05 "},
      {"06 03 55 04 03", 2, "$$   'commonName'  "},
      {"06 09 2B 06 01 04 01 82 37 19 01", 2, "$$   $on 2B 06 01 04 01 82 37 19 01 "},
      {"A0 03 0C 01 78", 2, "[0] UTF8String   'x' "},
      {"A1 03 0C 01 78", 2, "[1]  UTF8String   'x' "},
      {"30 80 02 01 05 00 00", 2, "SEQUENCE   INTEGER   '05 '"},
      {"04 05 30 03 02 01 07", 2, "OCTETSTRING   $cp SEQUENCE   INTEGER   '07 '"},
      {"04 02 AB CD", 2, "OCTETSTRING   'AB CD '"},
      {"03 03 00 AB CD", 2, "BITSTRING   '00 AB CD '"},
      {"01 01 FF", 2, "BOOLEAN   1 "},
      {"05 00", 2, "NULL   "},
      {"30 00", 2, "SEQUENCE   $0 "},
      {"02 00", 2, "INTEGER   "},
      {"13 02 4E 4C", 2, "PrintableString   'NL' "},
      {"0C 02 41 01", 2, "UTF8String   'A.' "},
      {"14 01 C1", 2,
       "TeletexString   '"
       "\xC1"
       "' "},
      {"17 0D 32 36 30 31 30 32 30 33 30 34 30 35 5A", 2, "UTCTime   '260102030405Z' "},
      {"08 01 00", 2, "EXTERNAL   $e unrecognisedprimitivehex '00 '"},
      {"80 03 41 42 43", 2, "[0] 'ABC' "},
      {"80 04 41 00 42 00", 2, "[0] 'AB' "},
      {"80 02 01 02", 2, "[0] '01 02 '"},
      {"80 04 41 0A 42 43", 2, "[0] '41 0A 42 43 '"},
      {"80 0D 32 36 30 31 30 32 30 33 30 34 30 35 5A", 2, "[0] '260102030405Z' "},
      {"4A 03 41 42 43", 2, "[APPLICATION 10]  'ABC' "},
      {"30 04 02 01 05 00", 2, "SEQUENCE   INTEGER   '05 '"},     // padding byte skipped
      {"30 03 02 01 05 FF FF", 2, "SEQUENCE   INTEGER   '05 '"},  // trailing bytes ignored
      {"30 05 02 01 05 02 05", 2, "SEQUENCE   INTEGER   '05 '"},  // runs past the end: cut
  };
  for (const Case& c : cases) EXPECT_EQ(dumpHex(c.hex, c.mode), c.text) << c.hex;
}

TEST(Asn1Dumper, ArgumentAndHeaderCodes) {
  int rc = 0;
  // 85 announces five length bytes, which is refused with 7; a tag with nothing after it gives 8.
  dumpHex("30 85 00 00 00 00 01", 2, &rc);
  EXPECT_EQ(rc, 7);
  dumpHex("30", 2, &rc);
  EXPECT_EQ(rc, 8);
  dumpHex("1F 81 82 83 84 85 01 00", 2, &rc);
  EXPECT_EQ(rc, 8);
  Asn1Dumper d;
  PKI_Buf in, out, empty;
  in.initHex("05 00");
  EXPECT_EQ(d.dump(nullptr, &out, 2), 1);
  EXPECT_EQ(d.dump(&in, nullptr, 2), 2);
  EXPECT_EQ(d.dump(&empty, &out, 2), 3);
}

TEST(Asn1Dumper, HostileNestingAndGrowth) {
  // Ten thousand nested SEQUENCEs: the walk stops at the depth limit instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "30 80 ";
  int rc = -1;
  std::string text = dumpHex(deep.c_str(), 2, &rc);
  EXPECT_EQ(rc, 0);
  // Each level prints "SEQUENCE   ", 11 characters, so the text length bounds how deep the walk
  // went.
  EXPECT_LE(text.size(), size_t(Asn1Dumper::kMaxDepth + 2) * 11);

  // Many empty SEQUENCEs print more than three times their size.
  std::string many = "30 82 0F A0 ";
  // 0F A0 is 4000, the size of 2000 two-byte elements.
  for (int i = 0; i < 2000; ++i) many += "30 00 ";
  text = dumpHex(many.c_str(), 2, &rc);
  EXPECT_EQ(rc, 0);
  // The outer name takes 11 characters and each "SEQUENCE   $0 " takes 14, 28011 in total from
  // 4004 input bytes.
  EXPECT_EQ(text.size(), 11 + 2000 * 14u);
}

TEST(Asn1Dumper, RealCertificate) {
  TempDir dir;
  makeCa(dir);
  PKI_Certificate cert;
  ASSERT_EQ(cert.load(dir.file("ca.pem").c_str()), 0);
  PKI_Buf der, out;
  ASSERT_EQ(cert.writeToBuffer(&der, 0), 0);
  Asn1Dumper d;
  ASSERT_EQ(d.dump(&der, &out, 2), 0);
  std::string text(reinterpret_cast<char*>(out.start), out.len - 1);
  EXPECT_NE(text.find("'commonName'  UTF8String   'Test CA' "), std::string::npos) << text;
  EXPECT_NE(text.find("'rsaEncryption'  NULL   "), std::string::npos);
  EXPECT_NE(text.find("'organizationalUnitName'  UTF8String   'A' "), std::string::npos);
  // The closing zero was already cut off, so a hit here would be a stray zero inside the dump.
  EXPECT_EQ(text.find('\0'), std::string::npos);
}
