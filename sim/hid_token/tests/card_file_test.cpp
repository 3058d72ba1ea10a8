// Files of an application: creation and its limits, access rights, reads and writes in pieces, and
// lists in pieces.
#include "card_fixture.h"

namespace {

using namespace cardtest;

// Small limits let a few short commands reach every edge tested here: pieces of 64 bytes, list
// pages of 16, eight files and 4096 bytes of space.
class Files : public CardTest {
 protected:
  void SetUp() override {
    hidsim::FirmwareConfig config;
    config.bufferSize = 0x60;  // 64 bytes of data a command
    config.listPage = 16;
    config.capacity = 4096;
    config.maxFiles = 8;
    reset(config);
    // The application must come after reset(), which replaces the firmware. makeApp()
    // authenticates the device but verifies no PIN, so the tests start without user or
    // administrator rights.
    app_ = makeApp();
  }
  uint16_t app_ = 0;
};

TEST_F(Files, CreateReadAndWriteInPieces) {
  ASSERT_EQ(createFile(app_, "data", 150), 0x9000);
  Bytes content(150);
  // Multiplying by 3 modulo 256 repeats no value within 150 bytes, so a piece stored or read at a
  // wrong offset shows up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 3 + 1);
  for (unsigned at = 0; at < 150; at += 64)
    ASSERT_EQ(
        writeFile(app_, "data", at, Bytes(content.begin() + at, content.begin() + std::min(150u, at + 64))),
        0x9000);
  Bytes back;
  for (unsigned at = 0; at < 150; at += 64) back = cat(back, readFile(app_, "data", at, 64).data);
  EXPECT_EQ(back, content);  // the last piece comes back short: 22 bytes

  // The size comes back high byte first, the read and write rights low byte first, as createFile()
  // sends them.
  Reply info = send(apdu(0x80, 0x36, app_ >> 8, app_ & 0xFF, bytesOf("data"), 12));
  EXPECT_EQ(info.data, cat(cat(be32(150), le32(0xFF)), le32(0xFF)));

  // The commands run in order while the table is filled; the loop below only compares. The
  // boundaries are tight: 140 + 11 = 151 is one past the 150-byte file, and the Le case asks for
  // 16 bytes in its data but 8 in Le.
  struct Case {
    const char* what;
    uint16_t got, want;
  } cases[] = {
      {"read of more than a command carries", readFile(app_, "data", 0, 65).sw, 0x6700},
      {"write of more than a command carries", writeFile(app_, "data", 0, Bytes(65, 1)), 0x6700},
      {"write past the end", writeFile(app_, "data", 140, Bytes(11, 1)), 0x6A84},
      {"read starting past the end", readFile(app_, "data", 151, 1).sw, 0x6B00},
      {"read of a missing file", readFile(app_, "none", 0, 1).sw, 0x6A93},
      {"info of a missing file", sw(apdu(0x80, 0x36, app_ >> 8, app_ & 0xFF, bytesOf("none"), 12)), 0x6A93},
      {"Le other than the length",
       sw(apdu(0x80, 0x38, 0, 0, cat(cat(be16(app_), unhex("000000100004")), bytesOf("data")), 8)), 0x6700},
      {"existing name", createFile(app_, "data", 1), 0x6A92},
      {"name of 32 characters", createFile(app_, std::string(32, 'n'), 1), 0x6A80},
      {"size 65536", createFile(app_, "big", 65536), 0x6A80},
      {"more than the free space", createFile(app_, "big", 4096), 0x6A84},
      {"read rights 0x02", createFile(app_, "odd", 1, 0x02), 0x6A80},
      {"unknown application", createFile(0x777, "x", 1), 0x6A88},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(readFile(app_, "data", 150, 10).data.size(), 0u);  // at the end: nothing, and no error
}

TEST_F(Files, RightsFollowTheVerifiedPins) {
  // createFile() takes read rights before write rights: 0x10 needs the user PIN, 0x01 the
  // administrator PIN, 0xFF nothing, and 0x00 grants nobody access.
  ASSERT_EQ(createFile(app_, "PRIOBJ1", 8, 0x10, 0x10), 0x9000);
  ASSERT_EQ(createFile(app_, "admin", 8, 0xFF, 0x01), 0x9000);
  ASSERT_EQ(createFile(app_, "never", 8, 0x00, 0x00), 0x9000);
  EXPECT_EQ(readFile(app_, "PRIOBJ1", 0, 8).sw, 0x6982);
  EXPECT_EQ(writeFile(app_, "admin", 0, {1}), 0x6982);
  // Deletion is subject to the rights as well, and the refused attempt leaves the file in place
  // for the reads below.
  EXPECT_EQ(sw(apdu(0x80, 0x32, app_ >> 8, app_ & 0xFF, bytesOf("PRIOBJ1"))), 0x6982);

  ASSERT_EQ(verify(app_, 1, kUserPin), 0x9000);
  EXPECT_EQ(readFile(app_, "PRIOBJ1", 0, 8).sw, 0x9000);
  EXPECT_EQ(writeFile(app_, "PRIOBJ1", 0, {1}), 0x9000);
  EXPECT_EQ(writeFile(app_, "admin", 0, {1}), 0x6982);
  ASSERT_EQ(verify(app_, 0, kSoPin), 0x9000);
  EXPECT_EQ(writeFile(app_, "admin", 0, {1}), 0x9000);
  // Both PINs are verified by now, so rights of 0x00 hold against either.
  EXPECT_EQ(readFile(app_, "never", 0, 8).sw, 0x6982);
  // A wrong PIN takes its own right away.
  EXPECT_EQ(verify(app_, 1, "wrong"), 0x63C9);
  EXPECT_EQ(readFile(app_, "PRIOBJ1", 0, 8).sw, 0x6982);
  ASSERT_EQ(verify(app_, 1, kUserPin), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x32, app_ >> 8, app_ & 0xFF, bytesOf("PRIOBJ1"))), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x32, app_ >> 8, app_ & 0xFF, bytesOf("PRIOBJ1"))), 0x6A93);
}

TEST_F(Files, ListsComeInPiecesInCreationOrder) {
  const std::vector<std::string> names = {"cmapfile", "PUBOBJ3", "CacheFile", "PUBOBJ10", "x"};
  for (const auto& n : names) ASSERT_EQ(createFile(app_, n, 4), 0x9000);
  const Bytes enumFiles = apdu(0x80, 0x34, app_ >> 8, app_ & 0xFF, {}, 0);
  std::vector<size_t> pieces;
  Bytes list = readAll(enumFiles, &pieces);
  // The length 39 is given because the text contains zeros, which would otherwise end the string.
  // Each name ends with a zero and one more closes the list: 9 + 8 + 10 + 9 + 2 + 1 = 39.
  EXPECT_EQ(list, bytesOf(std::string("cmapfile\0PUBOBJ3\0CacheFile\0PUBOBJ10\0x\0\0", 39)));
  // Pages are cut by bytes, not at names: the first 16 end just before the zero of "PUBOBJ3".
  EXPECT_EQ(pieces, (std::vector<size_t>{16, 16, 7}));
  // A list begun anew after another command starts from its first piece.
  EXPECT_EQ(send(enumFiles).sw, 0x6A9E);
  // One piece of a new listing has been taken; this command drops that position, so readAll() gets
  // the full list and not its remainder.
  send(apdu(0x80, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(readAll(enumFiles), list);
  // The file count and the space are the token's limits.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(createFile(app_, "more" + std::to_string(i), 4), 0x9000);
  // Five files and three more reach maxFiles, so the ninth is refused with the status that lack of
  // space also gives.
  EXPECT_EQ(createFile(app_, "ninth", 4), 0x6A84);
}

TEST_F(Files, AFailedDeletionLeavesTheFile) {
  ASSERT_EQ(createFile(app_, "PUBOBJ0", 4), 0x9000);
  // With only ins and status set, the fault hits the first deletion and is then used up, so
  // sending the same command again succeeds.
  hidsim::CommandFault fault;
  fault.ins = 0x32;
  fault.status = 0x6581;
  fw_->addFault(fault);
  const Bytes del = apdu(0x80, 0x32, app_ >> 8, app_ & 0xFF, bytesOf("PUBOBJ0"));
  EXPECT_EQ(sw(del), 0x6581);
  EXPECT_EQ(readFile(app_, "PUBOBJ0", 0, 4).sw, 0x9000);
  EXPECT_EQ(sw(del), 0x9000);
}

}  // namespace
