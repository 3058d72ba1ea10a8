// The conformance part against the fake: it passes the sound module and names the rule that each
// fault breaks; the expected file and the command line are checked before anything runs.
#include "selftest.h"

#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/util.h"

namespace p11selftest {
namespace {

// Exit status 0 and no FAIL line would also fit a run that left rules out, so the rules named here
// must show up as ok too.
TEST_F(FakeModule, SoundModulePassesEveryRule) {
  auto r = suite({"--only", "conformance"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
  for (const char* rule : {"ok   session-handles-unique", "ok   login-wrong-pin", "ok   find-cursor",
                           "ok   attribute-read", "ok   attribute-sensitive", "ok   sign/CKM_SHA256_RSA_PKCS",
                           "ok   verify/CKM_SHA256_RSA_PKCS", "ok   digest/CKM_SHA256", "ok   random"})
    EXPECT_TRUE(has(r.out, rule)) << rule << "\n" << r.out;
}

// One row per fault: the name that goes into the script, the rule that must fail because of it,
// and a piece of that rule's message. The piece shows that the rule failed for the expected reason
// and not for some other one.
struct Broken {
  const char* fault;
  const char* rule;
  const char* detail;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Broken.
// Without it a failing case would be shown as the raw bytes of three pointers.
void PrintTo(const Broken& b, std::ostream* out) { *out << b.fault; }

class BrokenModule : public FakeModule, public ::testing::WithParamInterface<Broken> {};

// The constructor has already written a script without faults; this replaces it with one that
// holds the single fault of the row. Other rules may fail along with the named one, as the test
// does not look at them.
TEST_P(BrokenModule, TheSuiteNamesTheBrokenRule) {
  faults({GetParam().fault});
  auto r = suite({"--only", "conformance"});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  // The two spaces after the name mark its end. Without them "FAIL sign/CKM_SHA256_RSA_PKCS" would
  // also match a line for a rule whose name merely starts that way, such as one ending in
  // _PKCS_PSS.
  EXPECT_TRUE(has(r.out, std::string("FAIL ") + GetParam().rule + "  ")) << r.out;
  EXPECT_TRUE(has(r.out, GetParam().detail)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenModule,
    ::testing::Values(
        Broken{"duplicate-session-handle", "session-handles-unique", "to two open sessions"},
        Broken{"wrong-pin-accepted", "login-wrong-pin", "C_Login with a wrong PIN returned CKR_OK"},
        Broken{"no-token-present-flag", "token-present-flag", "lacks CKF_TOKEN_PRESENT"},
        Broken{"short-buffer-accepted", "attribute-read", "room for one byte less returned CKR_OK"},
        Broken{"sensitive-readable", "attribute-sensitive", "reading CKA_PRIVATE_EXPONENT returned CKR_OK"},
        Broken{"bad-signature", "sign/CKM_SHA256_RSA_PKCS", "does not verify with libcrypto"},
        Broken{"wrong-digest", "digest/CKM_SHA256", "C_Digest gives"},
        Broken{"endless-cursor", "find-cursor", "twice in one search"},
        Broken{"stale-login-state", "login-states", "CKS_RO_USER_FUNCTIONS after logout"},
        Broken{"private-visible", "private-objects-hidden", "visible before login"},
        Broken{"unsupported-random", "function-support",
               "C_GenerateRandom answers CKR_FUNCTION_NOT_SUPPORTED"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so
      // wrong-pin-accepted becomes wrong_pin_accepted. The names must also differ, so a second row
      // with the same fault needs another way to name it.
      std::string name = info.param.fault;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// The expected file is compared both ways: what it claims and the module lacks, and the reverse.
TEST_F(FakeModule, ExpectedResultsTheModuleDoesNotMeetFail) {
  // No fault is set here: the module stays sound and the added lines make the claim that it fails.
  // The second row reverses the unsupported-random case above, where the module refuses a function
  // that the expected file does not mark unsupported.
  const struct {
    const char* extra;
    const char* rule;
    const char* detail;
  } cases[] = {
      {"[mechanisms]\nCKM_SHA384 = digest\n", "mechanism-list", "CKM_SHA384 is not listed"},
      {"[functions]\nunsupported = C_GenerateRandom\n", "function-support",
       "C_GenerateRandom is marked unsupported but returned CKR_OK"},
      {"[objects]\nobject = certificate id=01\n", "objects-expected", "certificate id=01: 0 objects found"},
      {"[module]\nmanufacturer = Someone Else\n", "info", "manufacturerID is \"Fake\""},
  };
  for (const auto& c : cases) {
    auto r = suite({"--only", "conformance"}, expected(c.extra));
    EXPECT_EQ(r.exitCode, 1) << c.extra << r.describe();
    // c.extra comes first in the failure text because the loop has no case names of its own; it
    // tells which row failed.
    EXPECT_TRUE(has(r.out, std::string("FAIL ") + c.rule + "  ") && has(r.out, c.detail)) << c.extra << r.out;
  }
}

TEST_F(FakeModule, ADeviationExcusesItsRuleOnlyWhileTheModuleBreaksIt) {
  // Written once and used for both runs, so the module's script is the one thing that changes
  // between them.
  const std::string withDeviation = expected("[deviations]\nlogin-wrong-pin = accepts any PIN for now\n");
  // With the fault on, the rule is still broken, but it is reported as known with the reason from
  // the expected file, and the exit status stays 0.
  faults({"wrong-pin-accepted"});
  auto r = suite({"--only", "conformance"}, withDeviation);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "known login-wrong-pin") && has(r.out, "(deviation: accepts any PIN for now)"))
      << r.out;

  // The same deviation now turns a passing rule into a failure. An entry therefore has to be
  // removed once the module is mended, or it would hide the next break.
  faults({});
  r = suite({"--only", "conformance"}, withDeviation);
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_TRUE(has(r.out, "FAIL login-wrong-pin") &&
              has(r.out, "passes, but the expected file lists it as a deviation"))
      << r.out;
}

// Each row has a single mistake, so the message can come from nothing else: 0g has the two digits
// of a valid byte but g is not hex, CKR_GENERAL_ERROR is a real code but lacks the reason after a
// colon, and CKR_NOPE has a reason but is no code.
TEST_F(FakeModule, FaultyExpectedFilesAreRefusedWithTheirLine) {
  const struct {
    const char* extra;
    const char* message;
  } cases[] = {
      {"[mechanisms]\nCKM_NOPE = sign\n", "unknown mechanism: CKM_NOPE"},
      {"[mechanisms]\nCKM_SHA256 = fly\n", "unknown operation for CKM_SHA256: fly"},
      {"[functions]\nunsupported = C_Nope\n", "not a PKCS#11 function: C_Nope"},
      {"[objects]\nobject = key id=01\n", "unknown object class: key"},
      {"[objects]\nobject = data id=0g\n", "id is hex: 0g"},
      {"[concurrency]\nC_Login = CKR_GENERAL_ERROR\n", "say why C_Login"},
      {"[concurrency]\nC_Login = CKR_NOPE: why\n", "unknown return value: CKR_NOPE"},
      {"[surprise]\nkey = value\n", "unknown section [surprise]"},
  };
  for (const auto& c : cases) {
    // No --only is given: the refusal must come whichever parts would run. Status 2 sets it apart
    // from status 1, a rule that failed.
    auto r = suite({}, expected(c.extra));
    EXPECT_EQ(r.exitCode, 2) << c.extra << r.describe();
    // The line number itself is left open, since the added lines follow the fake's own expected
    // file and move when that file grows.
    EXPECT_TRUE(has(r.err, ": line ") && has(r.err, c.message)) << c.extra << r.err;
  }
}

// suite() already passes --token fake, which is why adding --slot 7 alone makes the two clash. The
// --pin-file rows likewise override the default PIN file.
TEST_F(FakeModule, CommandLineFaults) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"--bogus"}, 2, "unknown or incomplete argument: --bogus"},
      {{"--slot", "7"}, 2, "give one of --token and --slot"},
      {{"--only", "everything"}, 2, "unknown part: everything"},
      {{"--threads", "0"}, 2, "--threads takes 1 to 1000"},
      {{"--pin-file", "/nonexistent/pin"},
       2,
       "cannot read a PIN from /nonexistent/pin: No such file or directory"},
      {{"--pin-file", dir_.path()}, 2, "it is a folder, not a file"},
      {{"--so-pin-file", dir_.file("fifo")}, 2, "it is not a regular file"},
      {{"--pin-file", dir_.file("empty")}, 2, "its first line is empty"},
      {{"--pin-file", dir_.file("huge")}, 2, "it is larger than 16 MiB"},
  };
  // A FIFO is refused at once, never waited on for a writer.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  // The second line holds digits on purpose: a reader that skipped the empty first line would find
  // a PIN there and miss the fault.
  testsupport::writeFile(dir_.file("empty"), "\n1234\n");
  // The first line is a usable PIN, so size is the one reason left to refuse the file. It is then
  // stretched to 16777217 bytes, one more than 16 MiB.
  testsupport::writeFile(dir_.file("huge"), "1234\n");
  ASSERT_EQ(::truncate(dir_.file("huge").c_str(), (16 << 20) + 1), 0);  // sparse: nothing is written
  for (const auto& c : cases) {
    auto r = suite(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.describe();
    EXPECT_TRUE(has(r.err, c.text) && has(r.err, "usage: p11suite")) << r.err;
  }
  // A FIFO, a folder and a missing path, given as the expected file. The FIFO is the one made
  // above, so this loop must come after mkfifo.
  for (const std::string& file : {dir_.file("fifo"), dir_.path(), dir_.file("none.ini")}) {
    auto r = suite({}, file);
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_TRUE(has(r.err, file + ": cannot be read: ")) << r.err;
  }
  // Calls the program directly because suite() passes the good module. A module that cannot be
  // loaded is a failed rule with status 1, not a command line fault with status 2.
  auto r =
      testsupport::runCommand({std::string(VELMORIN_BIN_DIR) + "/p11suite", "--module", dir_.file("none.so"),
                               "--token", "fake", "--expected", P11SUITE_FAKE_EXPECTED});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_TRUE(has(r.out, "FAIL load")) << r.out;
  // The text checked ends at an opening quote: at least one present token must be named, without
  // tying the test to its label.
  r = testsupport::runCommand({std::string(VELMORIN_BIN_DIR) + "/p11suite", "--module", module_, "--token",
                               "elsewhere", "--expected", P11SUITE_FAKE_EXPECTED, "--only", "conformance"});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_TRUE(has(r.out, "FAIL token  token \"elsewhere\" is not present (the tokens present: \"")) << r.out;
}

// The fixture names what it cannot use: a suite program that cannot run (which would end its child
// with a bare 127), and an expected file that is no regular file (a FIFO would hold it up).
TEST_F(FakeModule, TheFixtureNamesWhatItCannotUse) {
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  const std::string suiteProgram = std::string(VELMORIN_BIN_DIR) + "/p11suite";
  // The members are std::string because the paths are built at run time; a const char* into such a
  // temporary would dangle.
  const struct {
    std::string suite, expected, text;
  } cases[] = {
      {dir_.file("no-suite"), P11SUITE_FAKE_EXPECTED,
       "cannot run the suite " + dir_.file("no-suite") + ": No such file or directory"},
      {dir_.path(), P11SUITE_FAKE_EXPECTED,
       "cannot run the suite " + dir_.path() + ": not an executable file"},
      {suiteProgram, dir_.file("fifo"), dir_.file("fifo") + ": cannot be read: it is not a regular file"},
  };
  // The first two rows pair a bad program with a good expected file, and the last does the
  // reverse, so each message has one cause. The folder matters because folders can carry execute
  // permission without being programs.
  for (const auto& c : cases) {
    auto r = testsupport::runCommand(
        {P11SUITE_FIXTURE, "--suite", c.suite, "--module", module_, "--expected", c.expected});
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_TRUE(has(r.err, "p11suite_fixture: " + c.text)) << r.err;
  }
}

// Binding through the core library, as its hosts do: they exit without C_Finalize.
TEST_F(FakeModule, CoreBindingAndAHostThatExitsWithoutFinalizing) {
  const std::string core = std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so";
  // The core library is an optional build product, so its absence skips the test instead of
  // failing it.
  if (!testsupport::fileExists(core)) GTEST_SKIP() << "the core library is not built";
  const std::string copy = dir_.file("kmtvxe.so");
  testsupport::writeFile(copy, testsupport::readFile(core));
  auto r = suite({"--only", "core", "--core", copy});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "ok   core-binding") && has(r.out, "ok   host-exit")) << r.out;

  // The copy of the core library stays as it was; only the fake's script changes. Binding must
  // still pass, which places the failure at the host's exit and not in the calls before it.
  faults({"crash-at-exit"});
  r = suite({"--only", "core", "--core", copy});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_TRUE(has(r.out, "ok   core-binding")) << r.out;
  EXPECT_TRUE(has(r.out, "FAIL host-exit") && has(r.out, "ended with status 134")) << r.out;
}

}  // namespace
}  // namespace p11selftest
