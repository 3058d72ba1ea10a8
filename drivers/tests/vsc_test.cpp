// The card-image export driver, called directly as the reader driver calls it.
#include <fstream>

#include "reader_fixture.h"

namespace drivers_test {
namespace {

using tovelin_vsc::SendT0CmdReader;

// Each test runs on a fresh fixture object, so no image carries over from one test to the next.
class CardImage : public ::testing::Test {
 protected:
  void SetUp() override { setDriveFolder('c', tmp_.path()); }

  std::string imagePath() const { return tmp_.file("TovelinVSC.bin"); }

  // Byte i holds i modulo 256, so in a 128-byte image each value equals its offset and a wrong
  // offset shows in the data. An existing image is replaced whole.
  void writeImage(size_t length) {
    std::ofstream f(imagePath(), std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < length; ++i) f.put(static_cast<char>(i));
  }

  // A file that cannot be opened also gives an empty result.
  Bytes readImage() const {
    std::ifstream f(imagePath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Sends one command; the answer is cut to the bytes written (the buffer starts as 0xEE).
  NTSTATUS send(const Bytes& command, Bytes* reply, size_t answerLength) {
    Bytes buffer(288, 0xEE);
    NTSTATUS status = SendT0CmdReader(command.data(), static_cast<ULONG>(command.size()), buffer.data(),
                                      static_cast<ULONG>(buffer.size()), nullptr);
    // The caller chooses answerLength, at most 288. Bytes the driver left untouched arrive as 0xEE
    // and fail the comparison.
    reply->assign(buffer.begin(), buffer.begin() + answerLength);
    return status;
  }

  testsupport::TempDir tmp_{"vsc"};
};

TEST_F(CardImage, ReadBinaryRangesAndStatusWords) {
  writeImage(128);
  struct Case {
    UCHAR p1, p2, p3;
    NTSTATUS status;
    Bytes answer;
  };
  // P3 is checked first: 0 and 129 give 67 00, while 128 passes that check and fails on the sum.
  // P1 + P2 + P3 must stay below 128: 100 + 0 + 27 = 127 is served, 5 + 130 + 1 = 136 is not. Data
  // starts at P1 alone.
  const Case cases[] = {
      {10, 0, 4, STATUS_SUCCESS, {10, 11, 12, 13, 0x90, 0x00}},
      {100, 0, 27, STATUS_SUCCESS, {}},                      // checked by length below
      {100, 0, 28, STATUS_DEVICE_DATA_ERROR, {0x6A, 0x00}},  // the sum reaches 128
      {0, 0, 0, STATUS_DEVICE_DATA_ERROR, {0x67, 0x00}},
      {0, 0, 129, STATUS_DEVICE_DATA_ERROR, {0x67, 0x00}},
      {0, 0, 128, STATUS_DEVICE_DATA_ERROR, {0x6A, 0x00}},
      {5, 130, 1, STATUS_DEVICE_DATA_ERROR, {0x6A, 0x00}},
      {1, 2, 3, STATUS_SUCCESS, {1, 2, 3, 0x90, 0x00}},  // P2 only takes part in the range check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.p1) << "," << int(c.p2) << "," << int(c.p3));
    Bytes reply;
    // An empty answer stands for P3 data bytes plus the status word, here 27 + 2 = 29.
    size_t length = c.answer.empty() ? c.p3 + 2 : c.answer.size();
    EXPECT_EQ(send({0x00, 0xB0, c.p1, c.p2, c.p3}, &reply, length), c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(reply, c.answer);
    } else {
      EXPECT_EQ(reply[0], 100);
      // Index 26 is the last data byte: offset 100 + 26 = 126.
      EXPECT_EQ(reply[26], 126);
      EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x00}));
    }
  }
}

TEST_F(CardImage, SelectAndUnsupportedInstructions) {
  Bytes reply;
  EXPECT_EQ(send({0x00, 0xA4, 0x04, 0x00, 0x00}, &reply, 2), STATUS_SUCCESS);
  EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
  // An unsupported instruction still returns STATUS_SUCCESS; only the status word in the reply
  // tells of the refusal.
  EXPECT_EQ(send({0x00, 0xCA, 0x00, 0x00, 0x00}, &reply, 2), STATUS_SUCCESS);
  EXPECT_EQ(reply, (Bytes{0x6A, 0x81}));
  EXPECT_EQ(tovelin_vsc::SendT1CmdReader(nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
}

TEST_F(CardImage, WriteBinaryKeepsTheRestOfTheImage) {
  writeImage(128);
  Bytes reply;
  EXPECT_EQ(send({0x00, 0xD0, 20, 0, 3, 0xAA, 0xBB, 0xCC}, &reply, 2), STATUS_SUCCESS);
  EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
  Bytes image = readImage();
  // Stops the test here on a wrong size, since the lines below index into the image.
  ASSERT_EQ(image.size(), 128u);
  // Offsets 19 and 23 border the written range 20 to 22 and must keep their old values.
  EXPECT_EQ(image[19], 19);
  EXPECT_EQ(Bytes(image.begin() + 20, image.begin() + 23), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(image[23], 23);
  EXPECT_EQ(send({0x00, 0xB0, 20, 0, 3}, &reply, 5), STATUS_SUCCESS);
  EXPECT_EQ(reply, (Bytes{0xAA, 0xBB, 0xCC, 0x90, 0x00}));
}

TEST_F(CardImage, MissingEmptyAndShortImages) {
  Bytes reply;
  // Missing: the first attempt creates it empty, and a read at its end fails.
  EXPECT_EQ(send({0x00, 0xB0, 0, 0, 4}, &reply, 2), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reply, (Bytes{0x65, 0x81}));
  EXPECT_EQ(readImage().size(), 0u);
  // A write to the still empty image fails like the read did.
  EXPECT_EQ(send({0x00, 0xD0, 0, 0, 1, 0x55}, &reply, 2), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reply, (Bytes{0x65, 0x81}));

  writeImage(8);  // reads as its bytes followed by zeros
  // Offsets 6 and 7 come from the file, 8 and 9 lie past its end.
  EXPECT_EQ(send({0x00, 0xB0, 6, 0, 4}, &reply, 6), STATUS_SUCCESS);
  EXPECT_EQ(reply, (Bytes{6, 7, 0, 0, 0x90, 0x00}));
}

TEST_F(CardImage, NoFileAccessAbovePassiveLevel) {
  writeImage(128);
  UCHAR image[128];
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The direct call reports the level itself; through a command the same condition becomes 65 81.
  EXPECT_EQ(tovelin_vsc::accessCardImage(image, false), tovelin_vsc::kStatusNotPassiveLevel);
  Bytes reply;
  EXPECT_EQ(send({0x00, 0xB0, 0, 0, 1}, &reply, 2), STATUS_DEVICE_DATA_ERROR);
  // Nothing between raising and lowering may leave the test early, which is why these checks are
  // EXPECT and not ASSERT; otherwise the level would stay raised.
  KeLowerIrql(old);
  EXPECT_EQ(reply, (Bytes{0x65, 0x81}));
  EXPECT_EQ(tovelin_vsc::accessCardImage(image, false), STATUS_SUCCESS);
}

TEST_F(CardImage, CommandsStayInsideTheirBuffers) {
  writeImage(128);
  Bytes reply;
  // WRITE BINARY that announces more data than it carries.
  EXPECT_EQ(send({0x00, 0xD0, 0, 0, 10, 1, 2}, &reply, 2), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reply, (Bytes{0x67, 0x00}));
  // Offset 0 would hold 1 had the refused write stored its first data byte.
  EXPECT_EQ(readImage()[0], 0);
  // A header cut short.
  EXPECT_EQ(send({0x00, 0xB0, 0}, &reply, 2), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(reply, (Bytes{0x67, 0x00}));
  // A reply buffer too small for the data.
  UCHAR small[4] = {};
  // Asks for 8 data bytes, so the reply needs 10 with its status word.
  const UCHAR read[] = {0x00, 0xB0, 0, 0, 8};
  EXPECT_EQ(SendT0CmdReader(read, sizeof read, small, sizeof small, nullptr), STATUS_DEVICE_DATA_ERROR);
  // Four bytes still hold a status word, so the refusal is reported there.
  EXPECT_EQ(small[0], 0x67);
  // One byte cannot hold even the status word, so only the return value carries the error.
  EXPECT_EQ(SendT0CmdReader(read, sizeof read, small, 1, nullptr), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(CardImage, LoadAndUnloadAreAnnounced) {
  clearDebugLines();
  {
    // The inner scope destroys the manager before the lines are collected, so the unload message
    // is among them.
    DeviceManager dm;
    ASSERT_EQ(dm.loadDriver(tovelin_vcr::driverImage()), STATUS_SUCCESS);
  }
  auto lines = debugLines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind from position 0 matches only a prefix; the rest of the registry path is left open.
  EXPECT_EQ(lines[0].rfind("SAMPLE: DllInitialize(\\Registry\\", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "SAMPLE: DllUnload\n");
}

}  // namespace
}  // namespace drivers_test
