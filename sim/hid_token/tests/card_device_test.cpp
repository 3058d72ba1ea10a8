// Device-wide commands, device authentication, the format, and how the token takes APDUs.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "card_fixture.h"

namespace {

using namespace cardtest;

using Device = CardTest;

// The fixture builds its proofs, cryptograms and MACs with sm4(), so that helper is first held to
// a published known answer. In this example the plaintext equals the key, which is why key is
// passed twice.
TEST(Sm4Oracle, OpenSslGivesTheStandardExampleBothWays) {
  const Bytes key = unhex("0123456789abcdeffedcba9876543210");
  const Bytes cipher = unhex("681edf34d206965e86b3e94f536e4246");
  EXPECT_EQ(sm4(key, key, true), cipher);
  EXPECT_EQ(sm4(key, cipher, false), key);
}

TEST_F(Device, DeviceInformationLayout) {
  hidsim::FirmwareConfig config;
  config.label = "card one";
  config.serial = "SN-1234";
  config.capacity = 0x8000;
  reset(config);
  // Le 0 goes out as 00 00 and asks for up to 65536 bytes, so the 288-byte reply fits.
  Reply r = send(apdu(0x80, 0x04, 0, 0, {}, 0));
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), 288u);
  // A string built from a char pointer ends at the first zero byte, so these checks also need a
  // zero after the text in its field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.data[4])), "Velmorin Corp.");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.data[132])), "card one");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.data[164])), "SN-1234");
  EXPECT_EQ(Bytes(r.data.begin() + 212, r.data.begin() + 216), le32(0x401));  // SM4 ECB
  // Two big-endian numbers, unlike the little-endian algorithm number before them. Both equal the
  // capacity on a token that holds no application.
  EXPECT_EQ(Bytes(r.data.begin() + 216, r.data.begin() + 224), cat(be32(0x8000), be32(0x8000)));
  EXPECT_EQ(Bytes(r.data.begin() + 224, r.data.begin() + 226), be16(0x0420));  // 1024 bytes a command

  // The short form: serial number, then the label that names the device.
  r = send(apdu(0x80, 0x04, 1, 0, {}, 0));
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), 64u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.data[32])), "card one");

  EXPECT_EQ(sw(apdu(0x80, 0x02, 0, 0, bytesOf("renamed"))), 0x9000);
  r = send(apdu(0x80, 0x04, 1, 0, {}, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.data[32])), "renamed");
  // The label field spans offsets 132 to 163, which is 32 bytes, so 33 are refused for their
  // length.
  EXPECT_EQ(sw(apdu(0x80, 0x02, 0, 0, Bytes(33, 'x'))), 0x6700);
  EXPECT_EQ(sw(apdu(0x80, 0x02, 0, 0)), 0x9000);  // no data: an empty label
  EXPECT_EQ(send(apdu(0x80, 0x04, 1, 0, {}, 0)).data[32], 0);

  r = send(apdu(0xC0, 0x02, 0, 0, {}, 4));
  EXPECT_EQ(r.data, be32(0x8000));
  r = send(apdu(0xC0, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data.size(), 16u);
}

TEST_F(Device, RandomBytesUpTo1024) {
  // A generator that restarts or repeats itself would make the two draws equal; 1024 random bytes
  // do not match by chance.
  Reply a = send(apdu(0x80, 0x50, 0, 0, {}, 1024)), b = send(apdu(0x80, 0x50, 0, 0, {}, 1024));
  EXPECT_EQ(a.sw, 0x9000);
  EXPECT_EQ(a.data.size(), 1024u);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(send(apdu(0x80, 0x50, 0, 0, {}, 3)).data.size(), 3u);
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 1025)), 0x6700);
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 0)), 0x6700);  // 00 00 asks for 65536
}

TEST_F(Device, OemAreaStartsErasedAndTakesPiecesWithinItsSize) {
  hidsim::FirmwareConfig config;
  config.bufferSize = 0x60;  // 64 bytes a command
  reset(config);
  // P1 and P2 together are the byte offset into the area, high byte first.
  Reply r = send(apdu(0xC0, 0x0A, 0, 128, {}, 64));
  EXPECT_EQ(r.data, Bytes(64, 0xFF));
  EXPECT_EQ(sw(apdu(0xC0, 0x0C, 0, 200, Bytes(64, 7))), 0x9000);
  // The write covered offsets 200 to 263 and this read covers 190 to 253, so ten erased bytes come
  // before 54 written ones.
  r = send(apdu(0xC0, 0x0A, 0, 190, {}, 64));
  EXPECT_EQ(r.data, cat(Bytes(10, 0xFF), Bytes(54, 7)));
  // Larger than one command's data, past the end, or starting outside.
  EXPECT_EQ(sw(apdu(0xC0, 0x0A, 0, 0, {}, 65)), 0x6700);
  EXPECT_EQ(sw(apdu(0xC0, 0x0C, 0, 0, Bytes(65, 1))), 0x6700);
  // 0x01F0 is 496, and 496 + 32 = 528 passes the end at 512, so the write is refused. A read from
  // the same offset is cut to the 16 bytes left instead.
  EXPECT_EQ(sw(apdu(0xC0, 0x0C, 0x01, 0xF0, Bytes(32, 1))), 0x6A84);
  // Offset 512 is already outside the area, which has a status of its own, apart from running past
  // the end.
  EXPECT_EQ(sw(apdu(0xC0, 0x0A, 0x02, 0x00, {}, 1)), 0x6B00);
  EXPECT_EQ(send(apdu(0xC0, 0x0A, 0x01, 0xF0, {}, 64)).data.size(), 16u);  // the rest of the area
}

// The last digit of 63Cx is the number of tries left. The count starts at eight, since the first
// wrong proof leaves seven. Each devAuth() fetches a new challenge, because a proof is accepted
// only right after the challenge it answers.
TEST_F(Device, DeviceAuthenticationCountsDownAndBlocks) {
  const Bytes wrong = unhex("ffeeddccbbaa99887766554433221100");
  // Applications need device authentication first.
  EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("RSA", kSoPin, 10, kUserPin, 10))), 0x6982);
  EXPECT_EQ(devAuth(wrong), 0x63C7);
  EXPECT_EQ(devAuth(wrong), 0x63C6);
  EXPECT_EQ(devAuth(), 0x9000);  // the right key restores the count
  EXPECT_EQ(devAuth(wrong), 0x63C7);
  // A cryptogram without a challenge just before it costs nothing.
  challenge();
  // This harmless command comes between challenge and proof and uses the challenge up, so the next
  // proof gets 6985 instead of a lower count.
  send(apdu(0x80, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(sw(apdu(0x80, 0x10, 0, 0, Bytes(16, 0))), 0x6985);
  EXPECT_EQ(sw(apdu(0x80, 0x10, 0, 1, Bytes(16, 0))), 0x6A86);  // key id 1
  // The count stood at 7, so seven more failures take it from 6 down to 0. Had either refused
  // command above cost a try, the first answer here would not be 63C6.
  for (int left = 6; left >= 0; --left) EXPECT_EQ(devAuth(wrong), 0x63C0 + left);
  // This is the right key: once the count is zero it is refused too and can no longer restore the
  // count.
  EXPECT_EQ(devAuth(), 0x6983);
  EXPECT_EQ(fw_->state().device.devAuthRemaining, 0);
}

TEST_F(Device, ApplicationsNeedAuthenticationSinceThePowerCame) {
  ASSERT_EQ(devAuth(), 0x9000);
  // The firmware object stays the same; the simulated loss of power alone makes it forget the
  // authentication.
  fw_->unplugged();
  EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("RSA", kSoPin, 10, kUserPin, 10))), 0x6982);
}

TEST_F(Device, TheDefaultKeyComesFromTheSettings) {
  testsupport::TempDir dir("hidsim");
  const std::string file = dir.file("hid.conf");
  // The unnamed stream closes the file at the end of this statement, so the text is written out
  // before chmod and before the firmware reads it.
  std::ofstream(file) << "[hid_token]\ndevice_auth_key = 0fcbe43a4a730a4ac6326f793beae681\n";
  chmod(file.c_str(), 0600);
  setenv("VELMORIN_HID_SETTINGS", file.c_str(), 1);
  // An unset devAuthKey sends the constructor to the settings file. The fixture's reset() would
  // fill in the test key, so the firmware is built directly here.
  hidsim::TokenFirmware fromFile{hidsim::FirmwareConfig{}};
  // Once group and others may read the file, the constructor throws; it does not fall back to the
  // built-in key.
  chmod(file.c_str(), 0644);
  EXPECT_THROW(hidsim::TokenFirmware{hidsim::FirmwareConfig{}}, std::runtime_error);
  // A path with no file behind it is no error, and the built-in key serves.
  setenv("VELMORIN_HID_SETTINGS", dir.file("none.conf").c_str(), 1);
  hidsim::TokenFirmware builtIn{hidsim::FirmwareConfig{}};
  // The variable belongs to the whole process, so it is removed before later tests build their
  // tokens.
  unsetenv("VELMORIN_HID_SETTINGS");
  const hidsim::Key16 a = fromFile.state().device.devAuthKey, b = builtIn.state().device.devAuthKey;
  EXPECT_EQ(hexOf(Bytes(a.begin(), a.end())), "0fcbe43a4a730a4ac6326f793beae681");
  EXPECT_EQ(std::string(b.begin(), b.end()), "1234567812345678");
}

// The format block: "zefrInit", 288 bytes of device information, a 32-byte key field, key length, parameter.
Bytes formatBlock(const std::string& label, uint32_t total, const Bytes& key, uint8_t keyLength = 16) {
  Bytes info(288, 0);
  std::string manufacturer = "Maker", issuer = "Issuer";
  std::copy(manufacturer.begin(), manufacturer.end(), info.begin() + 4);
  std::copy(issuer.begin(), issuer.end(), info.begin() + 68);
  std::copy(label.begin(), label.end(), info.begin() + 132);
  // Algorithm number 0x401 with its low byte first, while the total below goes in high byte first.
  info[212] = 0x01;
  info[213] = 0x04;
  Bytes t = be32(total);
  std::copy(t.begin(), t.end(), info.begin() + 216);
  // The field is wider than a 16-byte key; zeros fill the rest, and keyLength is sent separately.
  Bytes field = key;
  field.resize(32, 0);
  // 8 + 288 + 32 + 2 = 330 bytes in all.
  return cat(cat(cat(bytesOf("zefrInit"), info), field), {keyLength, 8});
}

TEST_F(Device, FormatWipesApplicationsAndReplacesTheKey) {
  hidsim::FirmwareConfig config;
  config.capacity = 0x10000;
  reset(config);
  // An application, a file and four OEM bytes give the format something to wipe. makeApp() also
  // leaves the device authenticated, so the 6982 after the format shows that formatting ends the
  // authentication.
  const uint16_t app = makeApp();
  ASSERT_EQ(createFile(app, "f", 10), 0x9000);
  ASSERT_EQ(sw(apdu(0xC0, 0x0C, 0, 0, Bytes(4, 1))), 0x9000);
  const Bytes next = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

  EXPECT_EQ(sw(apdu(0xC0, 0x00, 0, 0, formatBlock("fresh", 0, next))), 0x9000);
  Reply info = send(apdu(0x80, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info.data[4])), "Maker");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info.data[132])), "fresh");
  EXPECT_EQ(Bytes(info.data.begin() + 216, info.data.begin() + 220), be32(0x10000));  // 0: the capacity
  EXPECT_TRUE(send(apdu(0x80, 0x22, 0, 0, {}, 0)).data.empty());                      // no application
  EXPECT_EQ(send(apdu(0xC0, 0x0A, 0, 0, {}, 4)).data, Bytes(4, 0xFF));                // OEM area erased
  EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("RSA", kSoPin, 10, kUserPin, 10))), 0x6982);
  EXPECT_EQ(devAuth(), 0x63C7);  // the old key no longer
  EXPECT_EQ(devAuth(next), 0x9000);

  // A total that fits is kept, and one above the capacity is cut down to it instead of being
  // refused: 0x20000 becomes 0x10000.
  struct {
    uint32_t total;
    uint32_t want;
  } totals[] = {{0x4000, 0x4000}, {0x20000, 0x10000}};
  for (const auto& t : totals) {
    ASSERT_EQ(sw(apdu(0xC0, 0x00, 0, 0, formatBlock("x", t.total, next))), 0x9000);
    info = send(apdu(0x80, 0x04, 0, 0, {}, 0));
    EXPECT_EQ(Bytes(info.data.begin() + 216, info.data.begin() + 220), be32(t.want));
  }
  // Blocks of the right length with a wrong marker or key length answer 6A80. A block of 329
  // bytes, one short of 330, answers 6700.
  Bytes badMarker = formatBlock("x", 0, next);
  badMarker[0] = 'Z';
  EXPECT_EQ(sw(apdu(0xC0, 0x00, 0, 0, badMarker)), 0x6A80);
  EXPECT_EQ(sw(apdu(0xC0, 0x00, 0, 0, formatBlock("x", 0, next, 8))), 0x6A80);
  EXPECT_EQ(sw(apdu(0xC0, 0x00, 0, 0, Bytes(329, 0))), 0x6700);
}

TEST_F(Device, TakesOnlyTheEncodingsOfItsCommands) {
  // The initializers stand outside the struct's scope, so apdu(...) in them still calls the
  // fixture's function despite the member of that name. The plain byte lists give forms apdu()
  // cannot build, such as an Lc of 5 followed by one byte.
  struct Case {
    const char* what;
    Bytes apdu;
    uint16_t sw;
  } cases[] = {
      {"short form", {0x80, 0x50, 0, 0, 8}, 0x6700},
      {"Lc past the data", {0x80, 0x02, 0, 0, 0, 0, 5, 'a'}, 0x6700},
      {"three bytes", {0x80, 0x50, 0}, 0x6700},
      {"data where only Le belongs", apdu(0x80, 0x04, 0, 0, {1}, 0), 0x6700},
      {"no Le where one belongs", apdu(0x80, 0x04, 0, 0), 0x6700},
      {"unknown instruction", apdu(0x80, 0xEE, 0, 0), 0x6D00},
      {"known instruction, other class", apdu(0x00, 0x50, 0, 0, {}, 8), 0x6E00},
      {"chaining bit on a plain command", apdu(0x90, 0x50, 0, 0, {}, 8), 0x6E00},
      {"Le below the reply", apdu(0x80, 0x04, 0, 0, {}, 100), 0x6700},
      {"GetDevInfo with P1 2", apdu(0x80, 0x04, 2, 0, {}, 0), 0x6A86},
  };
  // An unknown instruction answers 6D00, a known one under a wrong class 6E00; 0x90 is 0x80 plus
  // the chaining bit 0x10. An Le of 100 is refused, not answered with the first 100 of 288 bytes.
  for (const auto& c : cases) EXPECT_EQ(sw(c.apdu), c.sw) << c.what;
}

TEST_F(Device, InjectedFaultsAnswerTheirStatusAfterTheSkippedOnes) {
  hidsim::CommandFault fault;
  fault.cla = 0x80;
  fault.ins = 0x50;
  // Of the matching commands the first runs, the second and third fail, and the fourth runs again.
  fault.skip = 1;
  fault.times = 2;
  fault.status = 0x6581;
  fw_->addFault(fault);
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 8)), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 8)), 0x6581);
  // This command neither fails nor uses up a failure: the next random draw still meets the second
  // one.
  EXPECT_EQ(sw(apdu(0x80, 0x04, 0, 0, {}, 0)), 0x9000);  // other commands run
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 8)), 0x6581);
  EXPECT_EQ(sw(apdu(0x80, 0x50, 0, 0, {}, 8)), 0x9000);
}

}  // namespace
