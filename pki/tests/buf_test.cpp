/*
 * Exercises the byte buffer PKI_Buf, the refusal of special files by PKI_RegularFile, and the
 * base64 and PEM conversions of PKI_Convert. Inputs are built from short strings or hex, and
 * results are compared through strOf and hexOf. Exact return codes are asserted, so renumbering an
 * error breaks these tests even if the behaviour stays the same. Several cases pass one buffer as
 * both source and target, which the implementations have to support.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <pki/buf.h>
#include <pki/regularfile.h>

#include "testutil.h"

using namespace pkitest;

// Starts from a filled buffer, so the zero-size request has to drop an existing block and not
// merely leave an empty one alone.
TEST(PkiBuf, AllocateZeroEmpties) {
  PKI_Buf b = bufOf("abc");
  EXPECT_EQ(b.allocate(0), 0);
  EXPECT_EQ(b.len, 0);
  EXPECT_EQ(b.start, nullptr);
  EXPECT_EQ(b.alloc, nullptr);
}

TEST(PkiBuf, CopyRefusesInconsistentSources) {
  PKI_Buf dst;
  unsigned char byte = 1;
  PKI_Buf dataNoLen;
  dataNoLen.start = &byte;  // borrowed: cleared before destruction
  EXPECT_EQ(dst.copy(dataNoLen), 1);
  dataNoLen.start = nullptr;
  PKI_Buf lenNoData;
  lenNoData.len = 3;
  EXPECT_EQ(dst.copy(lenNoData), 2);
  // Length and pointer are made consistent again before the buffer goes out of scope.
  lenNoData.len = 0;

  PKI_Buf src = bufOf("xyz");
  ASSERT_EQ(dst.copy(src), 0);
  EXPECT_EQ(strOf(dst), "xyz");
  // Equal content at a different address shows that the bytes were duplicated, so changing one
  // buffer cannot alter the other.
  EXPECT_NE(dst.start, src.start);
  PKI_Buf copied(src);
  EXPECT_EQ(strOf(copied), "xyz");
}

TEST(PkiBuf, InitHexTable) {
  struct Case {
    const char* text;
    int rc;
    const char* hex;  // expected bytes as lower-case hex when rc is 0
  } cases[] = {
      {"0a 1B ff", 0, "0a1bff"},
      {"0a1bFF", 0, "0a1bff"},
      {"0a1", 2, ""},
      {"0g", 3, ""},
      {"0 a", 3, ""},
      {"zz", 2, ""},
      {"", 0, ""},
      {"  ", 1, ""},  // a work block but no pair: copy refuses data with length 0
      {" ", 0, ""},
  };
  for (const Case& c : cases) {
    // Old content is loaded first to show that a failed parse empties the buffer instead of
    // keeping the previous bytes.
    PKI_Buf b = bufOf("old");
    EXPECT_EQ(b.initHex(c.text), c.rc) << "'" << c.text << "'";
    if (c.rc == 0)
      EXPECT_EQ(hexOf(b), c.hex) << c.text;
    else
      EXPECT_EQ(b.len, 0) << c.text;
  }
  PKI_Buf n;
  EXPECT_EQ(n.initHex(nullptr), 0);
  EXPECT_EQ(n.len, 0);
}

TEST(PkiBuf, UInt32BigEndian) {
  PKI_Buf b;
  ASSERT_EQ(b.initUInt32(258), 0);
  // 258 is 1 * 256 + 2, so the high bytes come first; the opposite order would read 02010000.
  EXPECT_EQ(hexOf(b), "00000102");
  uint32_t v = 0;
  EXPECT_EQ(b.getUInt32(&v), 0);
  EXPECT_EQ(v, 258u);
  int32_t s = 0;
  EXPECT_EQ(b.getInt32BE(&s, b.start), 0);
  EXPECT_EQ(s, 258);

  PKI_Buf three;
  three.initHex("01 02 03");
  // Too few bytes and no bytes at all have separate codes, 1 and 2.
  EXPECT_EQ(three.getUInt32(&v), 1);
  PKI_Buf empty;
  EXPECT_EQ(empty.getUInt32(&v), 2);
  EXPECT_NE(three.putInt32BE(0, 1), 0);  // only three bytes there
}

TEST(PkiBuf, ToHexAndAsString) {
  PKI_Buf b;
  b.initHex("41 00 42");
  std::string s;
  EXPECT_EQ(b.asString(s), 0);
  // The zero byte is skipped and does not end the string, so the B after it survives.
  EXPECT_EQ(s, "AB");
  EXPECT_EQ(b.toHex(s, true), 0);
  // The separator follows each byte, including the last.
  EXPECT_EQ(s, "41 00 42 ");
  PKI_Buf empty;
  EXPECT_EQ(empty.toHex(s, false), 1);
  // The string still held the earlier hex, so this shows that a failure clears it.
  EXPECT_EQ(s, "");
}

TEST(PkiBuf, GetRange) {
  PKI_Buf b = bufOf("abcdef"), t;
  EXPECT_EQ(b.getRange(t, 2, 3), 0);
  EXPECT_EQ(strOf(t), "cde");
  // A count of 0 means up to the end, here the two bytes from offset 4.
  EXPECT_EQ(b.getRange(t, 4, 0), 0);
  EXPECT_EQ(strOf(t), "ef");
  // 4 + 3 is 7, one more than the six bytes held; the range is refused, not shortened.
  EXPECT_EQ(b.getRange(t, 4, 3), 2);
  EXPECT_EQ(b.getRange(t, 7, 0), 2);
  PKI_Buf empty;
  EXPECT_EQ(empty.getRange(t, 0, 0), 4);
  // Range of itself into itself.
  EXPECT_EQ(b.getRange(b, 1, 2), 0);
  EXPECT_EQ(strOf(b), "bc");
}

TEST(PkiBuf, InsertWithAndWithoutLength) {
  PKI_Buf b, other;
  b.initHex("58 59");
  other.initHex("01 02 03");
  // With true, the inserted bytes are preceded by their length as four big-endian bytes, 00000003
  // here, in front of the existing 5859.
  ASSERT_EQ(b.insert(0, other, true), 0);
  EXPECT_EQ(hexOf(b),
            "00000003010203"
            "5859");

  PKI_Buf c = bufOf("ad");
  ASSERT_EQ(c.insert(1, bufOf("bc"), false), 0);
  EXPECT_EQ(strOf(c), "abcd");
  // The buffer holds four bytes, so 4 is the last valid position, the one that appends, and 5 is
  // refused.
  EXPECT_EQ(c.insert(5, other, false), 2);
  PKI_Buf empty;
  EXPECT_EQ(c.insert(0, empty, false), 0);
  EXPECT_EQ(strOf(c), "abcd");
  // The source is also the buffer being enlarged, so insert must not read from a block it has
  // already replaced or changed.
  ASSERT_EQ(c.insert(c.len, c, false), 0);  // inserting a buffer into itself
  EXPECT_EQ(strOf(c), "abcdabcd");
}

TEST(PkiBuf, GrowResizeFind) {
  PKI_Buf b = bufOf("ab");
  // Growing never shrinks: from length 2, a target of 1 is an error, 2 is accepted, and 4 adds two
  // zero bytes.
  EXPECT_EQ(b.grow(1), 1);
  EXPECT_EQ(b.grow(2), 0);
  ASSERT_EQ(b.grow(4), 0);
  EXPECT_EQ(hexOf(b), "61620000");
  ASSERT_EQ(b.resize(1), 0);
  EXPECT_EQ(strOf(b), "a");
  ASSERT_EQ(b.growRandom(40), 0);
  // The added bytes are random, so the length is what can be asserted.
  EXPECT_EQ(b.len, 40);

  PKI_Buf h = bufOf("xxabcabc");
  EXPECT_EQ(h.find("abc"), h.start + 2);
  // Starting at offset 3 passes over the match at 2 and finds the one at 5.
  EXPECT_EQ(h.find("abc", h.start + 3), h.start + 5);
  EXPECT_EQ(h.find("abcd"), nullptr);
  EXPECT_EQ(h.find(""), nullptr);
  PKI_Buf m;
  m.initHex("00 AE AE 01 02 00");
  const unsigned char marker[4] = {0xAE, 0xAE, 0x01, 0x02};
  EXPECT_EQ(m.findWord(marker), m.start + 1);
}

TEST(PkiBuf, Files) {
  TempDir dir;
  PKI_Buf b;
  EXPECT_EQ(b.loadFile(""), 6);
  EXPECT_EQ(b.loadFile(dir.file("missing").c_str()), 1);
  writeFile(dir.file("empty"), "");
  EXPECT_EQ(b.loadFile(dir.file("empty").c_str()), 7);

  PKI_Buf empty;
  // Saving an empty buffer still creates the file.
  EXPECT_EQ(empty.saveFile(dir.file("new").c_str(), false), 0);
  EXPECT_EQ(readFile(dir.file("new")), "");

  PKI_Buf data;
  data.initHex("00 01 02 ff");
  ASSERT_EQ(data.saveFile(dir.file("f").c_str(), false), 0);
  ASSERT_EQ(data.saveFile(dir.file("f").c_str(), true), 0);
  ASSERT_EQ(b.loadFile(dir.file("f").c_str()), 0);
  // Overwriting and then appending the same four bytes leaves them in the file twice.
  EXPECT_EQ(hexOf(b), "000102ff000102ff");
  EXPECT_EQ(data.saveFile(dir.file("nodir/f").c_str(), false), 1);
}

// Only regular files are read: a pipe without a writer would block the open, a device like
// /dev/zero would be read for ever. The alarm ends the test process should either ever hang.
TEST(PkiBuf, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  alarm(20);
  PKI_Buf b;
  // loadFile reports a pipe, a device and a directory with the same code 1 as a missing file;
  // PKI_RegularFile below tells the cases apart.
  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero"), dir.path()})
    EXPECT_EQ(b.loadFile(path.c_str()), 1) << path;
  PKI_RegularFile f;
  EXPECT_EQ(f.open(dir.file("fifo").c_str()), 3);
  EXPECT_EQ(f.open("/dev/zero"), 3);
  EXPECT_EQ(f.open(dir.file("missing").c_str()), 2);
  EXPECT_EQ(f.open(nullptr), 1);
  EXPECT_FALSE(f.isOpen());
  // Cancels the pending alarm, which would otherwise end the process during a later test.
  alarm(0);
}

// Missing padding is accepted: in "TQ" the indexes 19 and 16 give 19 * 4 + 1 = 77, which is 4d. A
// lone "T" carries six bits, too few for a byte, so the result is empty but the call still
// succeeds.
TEST(PkiConvert, Pem2DerTable) {
  struct Case {
    const char* in;
    const char* hex;
  } cases[] = {
      {"-----BEGIN X-----\nTWFu\n-----END X-----\n", "4d616e"},
      {"TWE=", "4d61"},
      {"TQ", "4d"},
      {"T", ""},
      {"TW\r\nFu", "4d616e"},
      {"TWFu=TWFu", "4d616e"},  // "=" ends the scan
      {"TW-xx\nFu", "4d616e"},  // "-" drops the rest of its line
  };
  for (const Case& c : cases) {
    PKI_Buf in = bufOf(c.in), out;
    EXPECT_EQ(PKI_Convert::pem2Der(&in, &out), 0) << c.in;
    EXPECT_EQ(hexOf(out), c.hex) << c.in;
  }
  PKI_Buf empty, out;
  EXPECT_EQ(PKI_Convert::pem2Der(nullptr, &out), 1);
  EXPECT_EQ(PKI_Convert::pem2Der(&empty, &out), 2);
  PKI_Buf in = bufOf("TQ");
  EXPECT_EQ(PKI_Convert::pem2Der(&in, nullptr), 4);
  EXPECT_EQ(PKI_Convert::pem2Der(&in, &in), 0);  // in place
  EXPECT_EQ(hexOf(in), "4d");
}

TEST(PkiConvert, Der2PemAndHeader) {
  PKI_Buf one, three, out;
  one.initHex("4d");
  three.initHex("4d 61 6e");
  ASSERT_EQ(PKI_Convert::der2Pem(&one, &out, false), 0);
  EXPECT_EQ(strOf(out), "TQ==");
  ASSERT_EQ(PKI_Convert::der2Pem(&one, &out, true), 0);
  // With true, a closing zero is added and counted, so four characters make a length of 5.
  EXPECT_EQ(out.len, 5);
  EXPECT_EQ(out.start[4], 0);
  ASSERT_EQ(PKI_Convert::der2Pem(&three, &out, false), 0);
  EXPECT_EQ(strOf(out), "TWFu");
  PKI_Buf empty;
  EXPECT_EQ(PKI_Convert::der2Pem(&empty, &out, false), 2);

  // 130 characters split into 64 + 64 + 2, which leaves a short last line of two.
  PKI_Buf text = bufOf(std::string(130, 'A')), pem;
  ASSERT_EQ(PKI_Convert::addHeader(&text, &pem, "CERTIFICATE"), 0);
  EXPECT_EQ(strOf(pem), "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(64, 'A') +
                            "\nAA\n-----END CERTIFICATE-----\n");
  // A text of exactly one full line must not be followed by an empty line before the END marker.
  PKI_Buf exact = bufOf(std::string(64, 'B'));
  ASSERT_EQ(PKI_Convert::addHeader(&exact, &pem, "X"), 0);
  EXPECT_EQ(strOf(pem), "-----BEGIN X-----\n" + std::string(64, 'B') + "\n-----END X-----\n");

  char word[] = "MiXeD";
  EXPECT_STREQ(PKI_Convert::strToLower(word), "mixed");
}
