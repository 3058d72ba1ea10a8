// A real host in front of the module: pkcs11-tool, in its own process, reaching the simulated tokens
// through the device folder.
#include <sys/stat.h>

#include "pkcs11_fixture.h"
#include <map>

#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;
using testsupport::CommandResult;
using testsupport::runCommand;

// Runs pkcs11-tool as a separate process on the private module copy and judges the module by what
// the tool prints and by the state of the simulated token. The simulator lives in the test
// process, so it outlasts each tool run: every run starts a new host, while logins and PIN
// counters carry over to the next. This process never loads the module itself.
class P11Host : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    auto c = token("a");
    c.label = "Alpha";
    c.serial = "SN0001";
    sim_->attach(c);
  }
  // Takes the arguments by value to put the program and module in front: {"-L"} becomes
  // pkcs11-tool --module <path> -L. Another program name runs the same command under that name.
  CommandResult tool(std::vector<std::string> args, const std::string& program = "pkcs11-tool") {
    args.insert(args.begin(), {program, "--module", modulePath_});
    std::map<std::string, std::string> env;
#ifdef VELMORIN_SANITIZER_RUNTIME
    env["LD_PRELOAD"] = VELMORIN_SANITIZER_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // the host's own leaks are not ours to judge
#endif
    return runCommand(args, "", env);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(P11Host, InfoSlotsAndTokens) {
  auto r = tool({"-I"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Cryptoki version 2.1")) << r.out;
  EXPECT_TRUE(has(r.out, "Velmorin Corp.")) << r.out;
  EXPECT_TRUE(has(r.out, "Tovelin PKCS#11 Library (ver 3.103)")) << r.out;

  r = tool({"-L"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Slot 0 (0x0): Tovelin Token Slot")) << r.out;
  EXPECT_TRUE(has(r.out, "token label        : Alpha")) << r.out;
  EXPECT_TRUE(has(r.out, "token model        : C")) << r.out;
  EXPECT_TRUE(has(r.out, "serial num         : SN0001")) << r.out;
  EXPECT_TRUE(has(r.out, "firmware version   : 5.120")) << r.out;
  // Slots without a token are listed too, whereas -T below leaves them out.
  EXPECT_TRUE(has(r.out, "Slot 3 (0x3): Tovelin Token Slot\n  (empty)")) << r.out;

  r = tool({"-T"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "token label        : Alpha")) << r.out;
  EXPECT_FALSE(has(r.out, "(empty)")) << r.out;
}

TEST_F(P11Host, MechanismsDependOnTheHostProgram) {
  // Counts the lines indented by two blanks, one for each mechanism. The break before the blanks
  // is part of the pattern, so "Title:\n  A\n  B\n" gives 2.
  auto count = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("\n  "); at != std::string::npos; at = out.find("\n  ", at + 1)) ++n;
    return n;
  };
  auto r = tool({"-M"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(count(r.out), 45u) << r.out;
  EXPECT_TRUE(has(r.out, "ECDSA-SHA1")) << r.out;
  EXPECT_TRUE(has(r.out, "AES-CBC-PAD")) << r.out;

  // The same host under a browser's name sees no symmetric mechanisms.
  std::string firefox = dir_->file("firefox-esr");
  std::string host = runCommand({"sh", "-c", "command -v pkcs11-tool"}).out;
  // The shell ends the path with a line break, which would otherwise become part of the file name.
  host.erase(host.find_last_not_of("\n") + 1);
  // A full copy and not a link, so that the executable file itself bears the browser's name.
  testsupport::writeFile(firefox, testsupport::readFile(host));
  ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
  r = tool({"-M"}, firefox);
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(count(r.out), 45u - 11 - 5) << r.out;
  EXPECT_FALSE(has(r.out, "AES")) << r.out;
}

TEST_F(P11Host, LoginWithRightAndWrongPins) {
  // The host logs in, then lists the objects.
  auto r = tool({"--login", "--pin", "12345678", "-O"});
  EXPECT_FALSE(has(r.err, "C_Login failed")) << r.describe();
  // Asked after the tool has exited, so the login reached the token and outlived the host process.
  EXPECT_EQ(sim_->state("a").loggedInKind, tovsim::kUser);

  r = tool({"--login", "--pin", "99999999", "-O"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(has(r.err, "CKR_PIN_INCORRECT")) << r.describe();
  EXPECT_EQ(sim_->state("a").pins[tovsim::kUser].retriesLeft, 9u);

  r = tool({"--login", "--pin", "123", "-O"});
  EXPECT_TRUE(has(r.err, "CKR_PIN_LEN_RANGE")) << r.describe();
  // A PIN of three characters is refused for its length and costs no try: the counter stays at the
  // 9 left by the wrong PIN before.
  EXPECT_EQ(sim_->state("a").pins[tovsim::kUser].retriesLeft, 9u);

  // The security officer needs a read/write session.
  r = tool({"--login", "--login-type", "so", "--so-pin", "87654321", "-O"});
  // Without --session-rw the tool's session is read-only, and PKCS#11 allows no security officer
  // login while such a session is open.
  EXPECT_TRUE(has(r.err, "CKR_SESSION_READ_ONLY_EXISTS")) << r.describe();
  r = tool({"--session-rw", "--login", "--login-type", "so", "--so-pin", "87654321", "-O"});
  EXPECT_FALSE(has(r.err, "C_Login failed")) << r.describe();
  EXPECT_EQ(sim_->state("a").loggedInKind, tovsim::kSecurityOfficer);
}

}  // namespace
