// The stored state in files (saved, restored, written through, written by other software) and the
// trace, which never holds a secret.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "card_fixture.h"

namespace {

using namespace cardtest;

// Checks what a token keeps when its state goes through a file, and what its trace gives away.
// Commands build up a state through CardTest's helpers, then save, load or persistTo on fw_ moves
// it to or from a file. A reset between writing and reading makes sure that what is found
// afterwards came from the file. The tests also edit the saved text by hand, to stand for other
// writers and for damaged files. Each test has its own temporary folder.
class State : public CardTest {
 protected:
  std::string path(const std::string& name) { return dir_.file(name); }
  testsupport::TempDir dir_{"hidstate"};
};

TEST_F(State, SavedTokensComeBackWithWhatTheyStoredButNothingVolatile) {
  const uint16_t app = makeApp();
  ASSERT_EQ(change(app, 1, kUserPin, "changed1"), 0x9000);
  // Leaves 9 of 10 administrator tries, so the count read after the load differs from a fresh
  // token's.
  ASSERT_EQ(verify(app, 0, "wrong"), 0x63C9);
  ASSERT_EQ(verify(app, 1, "changed1"), 0x9000);
  ASSERT_EQ(createFile(app, "PRIOBJ0", 5, 0x10, 0x10), 0x9000);
  ASSERT_EQ(writeFile(app, "PRIOBJ0", 0, bytesOf("hello")), 0x9000);
  const uint16_t c = createContainer(app, "cont_a");
  Reply gen = send(apdu(0xC0, 0x26, 0, 0, cat(cat(be16(app), be16(c)), be16(1024)), 0));
  ASSERT_EQ(gen.sw, 0x9000);
  ASSERT_EQ(sw(apdu(0xC0, 0x70, 0, 0, cat(cat(be16(app), be16(c)), bytesOf("record")))), 0x9000);
  ASSERT_EQ(sw(apdu(0xC0, 0x0C, 0, 128, bytesOf("tovelin"))), 0x9000);
  Reply key = send(apdu(0xC0, 0x12, 0, 0, cat(cat(cat(be16(app), be16(1)), be32(0x401)), Bytes(32, 1)), 0));
  ASSERT_EQ(key.sw, 0x9000);

  fw_->save(path("token.state"));
  struct stat st {};
  ASSERT_EQ(stat(path("token.state").c_str(), &st), 0);
  // Owner access only, since the file must hold what PIN checks and private keys need after a
  // load.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reset({});
  fw_->load(path("token.state"));
  EXPECT_EQ(openApp(), app);
  EXPECT_EQ(send(apdu(0x80, 0x14, 0, 0, be16(app), 3)).data, (Bytes{10, 9, 1}));
  EXPECT_EQ(readFile(app, "PRIOBJ0", 0, 5).sw, 0x6982);  // verification is not stored
  ASSERT_EQ(verify(app, 1, "changed1"), 0x9000);
  EXPECT_EQ(readFile(app, "PRIOBJ0", 0, 5).data, bytesOf("hello"));
  // The stored key must be the generated one: the export is the bit length followed by the same
  // bytes that generation returned.
  EXPECT_EQ(send(apdu(0x80, 0x88, 0, 0, cat(be16(app), be16(c)), 0)).data, cat(be32(1024), gen.data));
  EXPECT_EQ(send(apdu(0xC0, 0x72, 0, 0, cat(be16(app), be16(c)), 6)).data, bytesOf("record"));
  EXPECT_EQ(send(apdu(0xC0, 0x0A, 0, 128, {}, 7)).data, bytesOf("tovelin"));
  EXPECT_EQ(devAuth(), 0x9000);  // the key, too
  EXPECT_EQ(sw(apdu(0x80, 0xC4, 0, 0, cat(cat(be16(app), be16(1)), key.data))),
            0x6A8C);                                 // session keys are not
  // The counter is stored with the application; starting over could hand out an id that an
  // existing container holds.
  EXPECT_EQ(createContainer(app, "cont_b"), c + 1);  // ids go on where they were
}

TEST_F(State, WrittenThroughSoThatATokenSurvivesARestart) {
  fw_->persistTo(path("live.state"));
  const uint16_t app = makeApp();
  ASSERT_EQ(verify(app, 1, "wrong"), 0x63C9);  // a failed try is stored at once too
  reset({});
  // Given an existing file, persistTo takes its state in before writing to it; the first call
  // above had none to read. No save was called, so the count of 9 must have been written by the
  // failed try itself.
  fw_->persistTo(path("live.state"));
  EXPECT_EQ(openApp(), app);
  EXPECT_EQ(send(apdu(0x80, 0x14, 0, 1, be16(app), 3)).data, (Bytes{10, 9, 1}));
}

TEST_F(State, FilesOfOtherSoftwareAreReadAndBadOnesRefused) {
  makeApp();
  fw_->save(path("base.state"));
  const std::string base = testsupport::readFile(path("base.state"));
  // Another writer adds a file to the application (records belong to the application above them).
  std::string edited = base;
  const std::string fileRecord =
      "file name=" + hexOf(bytesOf("PUBOBJ7")) + " read=255 write=16 content=0a0b0c\n";
  // The trailing space matters: "next-container=" in the application record does not match it, so
  // the text lands in front of the first container record, below its application. Read right 255
  // lets the file be read without a PIN.
  edited.insert(edited.find("container "), fileRecord);
  testsupport::writeFile(path("edited.state"), edited);
  fw_->load(path("edited.state"));
  EXPECT_EQ(readFile(openApp(), "PUBOBJ7", 0, 3).data, unhex("0a0b0c"));

  const size_t device = base.find("device ");
  // The + 1 keeps the line's newline, so that another record can follow it directly.
  const std::string deviceLine = base.substr(device, base.find('\n', device) - device + 1);
  // Each text has one defect. The key record follows a valid device line, so only its container is
  // lacking; 0a0 has three hex digits, which make no whole bytes; and 70000 exceeds the 65535 that
  // a 16-bit id can hold.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no header", base.substr(base.find('\n') + 1)},
      {"no device", "hid-token-state 1\n"},
      {"odd hex", edited.substr(0, edited.find("content=")) + "content=0a0\n"},
      {"unknown record", base + "gadget x=1\n"},
      {"key without container", "hid-token-state 1\n" + deviceLine + "key spec=0 der=00\n"},
      {"number out of range", base + "application name=41 id=70000 rights=255 next-container=1\n"},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(path("bad.state"), c.text);
    EXPECT_THROW(fw_->load(path("bad.state")), std::runtime_error) << c.what;
  }
  // PUBOBJ7 is missing from the base text that several cases start with, so a load that applied
  // even part of one would lose it.
  EXPECT_EQ(readFile(openApp(), "PUBOBJ7", 0, 3).sw, 0x9000);  // a refused file changes nothing
  EXPECT_THROW(fw_->load(path("missing.state")), std::runtime_error);
}

TEST_F(State, TraceWithholdsTheDataOfCommandsThatCarrySecrets) {
  std::vector<std::string> lines;
  // Set before makeApp, so the device authentication and the application's creation are traced
  // too.
  fw_->setTrace([&](const std::string& l) { lines.push_back(l); });
  const uint16_t app = makeApp();
  ASSERT_EQ(verify(app, 1, kUserPin), 0x9000);
  ASSERT_EQ(change(app, 1, kUserPin, "secret-two"), 0x9000);
  ASSERT_EQ(sw(apdu(0xC0, 0x12, 0, 0, cat(cat(cat(be16(app), be16(1)), be32(0x401)), Bytes(32, 0xAB)), 0)),
            0x9000);
  ASSERT_EQ(createFile(app, "f", 4), 0x9000);
  ASSERT_EQ(writeFile(app, "f", 0, bytesOf("open")), 0x9000);

  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const char* name : {"DevAuth 80100000", "CreateApplication 80200000", "VerifyPin 80180001",
                           "ChangePin 84160001", "SetSessionKey c0120000"})
    EXPECT_NE(all.find(std::string(name) + " data withheld"), std::string::npos) << name << "\n" << all;
  EXPECT_EQ(all.find(hexOf(bytesOf(kUserPin))), std::string::npos);
  // The session key is 32 bytes of 0xAB; looking for 16 of them also catches a key printed only in
  // part.
  EXPECT_EQ(all.find(testsupport::hexEncode(std::string(16, '\xab'))), std::string::npos);
  // Shows that the trace prints data as hex at all; otherwise the two searches above would succeed
  // on any trace without data.
  EXPECT_NE(all.find(testsupport::hexEncode(std::string("open"))), std::string::npos);  // other data shows
  EXPECT_NE(all.find("WriteFile 803a0000"), std::string::npos);
}

}  // namespace
