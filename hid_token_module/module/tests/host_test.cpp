// A real host in front of the module: pkcs11-tool in its own process, reaching the simulated tokens of
// this process through the device folder.
#include "module_fixture.h"
#include "testsupport/process.h"

namespace {

using namespace hidtest;
using testsupport::CommandResult;

class ModuleHost : public ModuleTest {
 protected:
  void SetUp() override {
#ifdef HID_NO_HOST
    GTEST_SKIP() << "the host program is not built with the sanitizer";
#endif
    if (testsupport::runCommand({"sh", "-c", "command -v pkcs11-tool"}).exitCode != 0)
      GTEST_SKIP() << "pkcs11-tool is not installed";
    ModuleTest::SetUp();
  }
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so"});
    return testsupport::runCommand(args);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(ModuleHost, ListsInitialisesAndLogsIn) {
  plug("a", "first");
  auto r = tool({"-I"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Cryptoki version 2.11")) << r.out;
  EXPECT_TRUE(has(r.out, "Manufacturer     Velmorin Corp.")) << r.out;
  EXPECT_TRUE(has(r.out, "Library          Tovelin PKCS #11 Library (ver 6.80)")) << r.out;

  r = tool({"-L"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Slot 0 (0x0): Tovelin Token Slot\n  token state:   uninitialized")) << r.out;
  EXPECT_TRUE(has(r.out, "Slot 3 (0x3): Tovelin Token Slot\n  (empty)")) << r.out;

  r = tool({"--slot", "0", "--init-token", "--so-pin", "12345678", "--label", "hid token"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--slot", "0", "--login", "--login-type", "so", "--so-pin", "12345678", "--init-pin", "--pin",
            "1111"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();

  r = tool({"-T"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "token label        : hid token")) << r.out;
  EXPECT_TRUE(has(r.out, "token manufacturer : Velmorin Corp.")) << r.out;
  EXPECT_TRUE(has(r.out, "token model        : K")) << r.out;
  EXPECT_TRUE(has(r.out, "serial num         : SERIAL-a")) << r.out;
  EXPECT_TRUE(has(r.out, "hardware version   : 6.0")) << r.out;
  EXPECT_TRUE(has(r.out, "firmware version   : 6.1")) << r.out;
  EXPECT_TRUE(has(r.out, "pin min/max        : 4/16")) << r.out;
  EXPECT_TRUE(has(r.out, "token initialized, PIN initialized")) << r.out;

  r = tool({"--slot", "0", "--login", "--pin", "1111", "--generate-random", "16"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out.size(), 16u);
  r = tool({"--slot", "0", "--login", "--pin", "9999", "--generate-random", "16"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(has(r.err + r.out, "CKR_PIN_INCORRECT")) << r.describe();
  r = tool({"-T"});
  EXPECT_TRUE(has(r.out, "user PIN count low")) << r.out;
  for (int i = 0; i < 9; ++i) tool({"--slot", "0", "--login", "--pin", "9999", "--generate-random", "1"});
  r = tool({"--slot", "0", "--login", "--pin", "1111", "--generate-random", "16"});
  EXPECT_TRUE(has(r.err + r.out, "CKR_PIN_LOCKED")) << r.describe();
  r = tool({"-T"});
  EXPECT_TRUE(has(r.out, "user PIN locked")) << r.out;
}

}  // namespace
