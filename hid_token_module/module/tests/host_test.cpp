// A real host in front of the module: pkcs11-tool in its own process, reaching the simulated tokens of
// this process through the device folder.
#include "module_fixture.h"
#include "testsupport/process.h"

namespace {

using namespace hidtest;
using testsupport::CommandResult;

// Every call of tool() starts a new process that loads the module afresh. A login lasts for one
// call only, and what a later call sees must have been kept on the token or in files.
class ModuleHost : public ModuleTest {
 protected:
  void SetUp() override {
#ifdef HID_NO_HOST
    // GTEST_SKIP returns from SetUp, so the base class sets nothing up in a build where the host
    // cannot run.
    GTEST_SKIP() << "the host program is not built with the sanitizer";
#endif
    // The lookup runs through sh because command is built into the shell and is no program of its
    // own.
    if (testsupport::runCommand({"sh", "-c", "command -v pkcs11-tool"}).exitCode != 0)
      GTEST_SKIP() << "pkcs11-tool is not installed";
    ModuleTest::SetUp();
  }
  CommandResult tool(std::vector<std::string> args) {
    // The arguments are taken by value, so the program and module path can be put in front without
    // changing the caller's list.
    args.insert(args.begin(), {"pkcs11-tool", "--module", VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so"});
    return testsupport::runCommand(args);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(ModuleHost, SettingsOthersCanReadAreRefusedOnStandardErrorWithTheFix) {
  plug("a", "first");
  const std::string settings = dir_.path() + "/hid_token.conf";
  // With mode 0644, others can read the settings. The listing still exits with 0, so the refusal
  // is reported on standard error and does not stop the host.
  chmod(settings.c_str(), 0644);
  auto r = tool({"-L"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.err, settings)) << r.describe();
  EXPECT_TRUE(has(r.err, "chmod 600 " + settings)) << r.describe();
  chmod(settings.c_str(), 0600);
  r = tool({"-L"});
  // An exact comparison with the empty string shows that mode 0600 removes the complaint and that
  // nothing else is reported.
  EXPECT_EQ(r.err, "") << r.describe();
  EXPECT_TRUE(has(r.out, "Slot 0 (0x0): Tovelin Token Slot\n  token state:   uninitialized")) << r.out;
}

// A host that shows no token is told once which folder the module searched and what lies there; the
// built-in filter, which passes HID tokens over, is named with the setting that changes it.
TEST_F(ModuleHost, NoTokenNamesTheFolderAndTheFilter) {
  const std::string folder = dir_.path() + "/dev";
  // The folder has to exist and be empty here, because a folder that does not exist gets a
  // different message.
  mkdir(folder.c_str(), 0700);
  auto r = tool({"-L"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // The whole of standard error is compared, so a message printed twice would fail the test.
  EXPECT_EQ(r.err, "TovelinHID_Pkcs11: no token: the device folder " + folder + " holds no device\n");

  plug("a", "first");
  const std::string settings = dir_.path() + "/hid_token.conf";
  // This file sets only a PIN and no device_filter, so the built-in filter applies and the plugged
  // device is passed over.
  testsupport::writeFile(settings, "[hid_token]\ninitial_user_pin = kwelt\n");
  // Without this mode, the complaint about readable settings could join the message and break the
  // exact comparison below.
  chmod(settings.c_str(), 0600);
  r = tool({"-L"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.err, "TovelinHID_Pkcs11: no token: the device folder " + folder +
                       " holds 1 device, none of them a token of this module; the built-in device filter "
                       "\"tovelin,NOT_USED,NOT_USED\" finds CD-ROM tokens only: set device_filter in " +
                       settings + " to find HID tokens\n");
}

// As a host run by root uses it, with the system's folder: in a mount namespace of its own with an empty
// /run, loading the module leaves /run empty.
TEST_F(ModuleHost, AHostRunByRootMakesNoSystemFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's folder is root's";
  // Both environment variables are removed so that the module falls back to the folder under /run.
  // The && chain lets a failed mount or host show in the exit code, and the listing of /run comes
  // last, after the module has been loaded.
  const std::string script =
      "mount -t tmpfs tmpfs /run && env -u VELMORIN_DEVICE_DIR -u XDG_RUNTIME_DIR pkcs11-tool --module " +
      std::string(VELMORIN_BIN_DIR) + "/TovelinHID_Pkcs11.so -L && echo \"run holds: $(ls -A /run)\"";
  // Private propagation keeps the empty /run inside the new namespace, so the machine's own /run
  // is not covered.
  const auto r = testsupport::runCommand({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
  // Only a failure that unshare reports itself skips the test. Any other failure goes on to the
  // assertion below.
  if (r.exitCode != 0 && r.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << r.describe();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The line break directly after the blank means that ls printed nothing, so the folder is empty.
  EXPECT_TRUE(has(r.out, "run holds: \n")) << r.describe();
  EXPECT_TRUE(
      has(r.err, "TovelinHID_Pkcs11: no token: the device folder /run/velmorin/devices does not exist"))
      << r.describe();
}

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

  // The order matters: the token is initialised with the SO PIN first, and only then can the SO
  // log in and set the user's PIN.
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
  // Standard output has to be the 16 random bytes and nothing more, so a message of the module's
  // on that stream would fail here.
  EXPECT_EQ(r.out.size(), 16u);
  r = tool({"--slot", "0", "--login", "--pin", "9999", "--generate-random", "16"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(has(r.err + r.out, "CKR_PIN_INCORRECT")) << r.describe();
  // The wrong PIN was entered in another process, so the low count seen here was kept outside that
  // process.
  r = tool({"-T"});
  EXPECT_TRUE(has(r.out, "user PIN count low")) << r.out;
  // One wrong PIN above and nine here make ten in a row. The right PIN is then refused as locked,
  // which shows that the lock does not depend on the PIN entered.
  for (int i = 0; i < 9; ++i) tool({"--slot", "0", "--login", "--pin", "9999", "--generate-random", "1"});
  r = tool({"--slot", "0", "--login", "--pin", "1111", "--generate-random", "16"});
  EXPECT_TRUE(has(r.err + r.out, "CKR_PIN_LOCKED")) << r.describe();
  r = tool({"-T"});
  EXPECT_TRUE(has(r.out, "user PIN locked")) << r.out;
}

}  // namespace

namespace {

TEST_F(ModuleHost, ListsMechanismsAndWritesObjectsThatLaterProcessesSee) {
  // The simulated token is kept in fw so that its contents can be inspected directly at the end,
  // past the module.
  auto fw = plug("a", "first");
  ASSERT_EQ(tool({"--slot", "0", "--init-token", "--so-pin", "12345678", "--label", "hid"}).exitCode, 0);
  ASSERT_EQ(tool({"--slot", "0", "--login", "--login-type", "so", "--so-pin", "12345678", "--init-pin",
                  "--pin", "1111"})
                .exitCode,
            0);

  auto r = tool({"--slot", "0", "-M"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt, sign, verify, wrap, unwrap"))
      << r.out;
  EXPECT_TRUE(has(r.out, "SHA256, keySize={256,256}, hw, digest")) << r.out;
  EXPECT_TRUE(has(r.out, "AES-CBC-PAD, keySize={128,256}, hw, encrypt, decrypt, wrap, unwrap")) << r.out;
  EXPECT_TRUE(has(r.out, "GENERIC-SECRET-KEY-GEN, keySize={,256}, hw, generate")) << r.out;

  const std::string key = dir_.path() + "/key.der", cert = dir_.path() + "/cert.der",
                    data = dir_.path() + "/data";
  // The certificate is issued for the key made in the same command, so the two belong together
  // when they are written to the token.
  ASSERT_EQ(testsupport::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj",
                                     "/CN=holder", "-days", "1", "-keyout", dir_.path() + "/key.pem",
                                     "-outform", "DER", "-out", cert})
                .exitCode,
            0);
  // The key is rewritten as unencrypted PKCS #8 in DER, the file that is handed to the host for
  // writing.
  ASSERT_EQ(testsupport::runCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                                     dir_.path() + "/key.pem", "-outform", "DER", "-out", key})
                .exitCode,
            0);
  testsupport::writeFile(data, "some data");
  const std::vector<std::string> login = {"--slot", "0", "--login", "--pin", "1111"};
  // Puts slot, login and PIN in front of the given arguments. Each write is a process of its own
  // and has to log in again.
  auto write = [&](std::vector<std::string> args) {
    std::vector<std::string> all = login;
    all.insert(all.end(), args.begin(), args.end());
    return tool(all);
  };
  r = write({"--write-object", key, "--type", "privkey", "--id", "0a0b", "--label", "mine"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The certificate carries the same id as the key, 0a0b. The check of the containers at the end
  // expects the two to share one.
  r = write({"--write-object", cert, "--type", "cert", "--id", "0a0b", "--label", "mine"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = write({"--write-object", data, "--type", "data", "--label", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();

  // A later process reads what the earlier ones wrote, in the read-only session that hosts open:
  // public objects without a login, private ones too after one.
  r = tool({"--slot", "0", "-O"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Certificate Object; type = X.509 cert")) << r.out;
  EXPECT_TRUE(has(r.out, "Data object")) << r.out;  // the host asks for a public one
  EXPECT_FALSE(has(r.out, "Private Key Object")) << r.out;
  r = write({"-O"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Private Key Object; RSA")) << r.out;
  EXPECT_TRUE(has(r.out, "label:          'notes'")) << r.out;
  EXPECT_TRUE(has(r.out, "ID:         0a0b")) << r.out;
  r = tool(
      {"--slot", "0", "--read-object", "--type", "cert", "--id", "0a0b", "-o", dir_.path() + "/read.der"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The certificate is read without a login and has to match the original file byte for byte.
  EXPECT_EQ(testsupport::readFile(dir_.path() + "/read.der"), testsupport::readFile(cert));

  // The key and certificate went into one container, named in the container map.
  hidsim::TokenState st = fw->state();
  size_t containers = 0;
  // Hidden containers are left out, so the count covers just those that hold the user's objects,
  // and each must have both a key and a certificate in its first place.
  for (const auto& c : st.applications.at(0).containers)
    if (!c.hidden) {
      ++containers;
      EXPECT_FALSE(c.keys[0].empty());
      EXPECT_FALSE(c.certificates[0].empty());
    }
  EXPECT_EQ(containers, 1u);
  ASSERT_NE(st.applications[0].file("cmapfile"), nullptr);
  EXPECT_EQ(st.applications[0].file("cmapfile")->content[80], 3);
}

}  // namespace

namespace {

// What a new user tries first: a key pair made on the token, then everything a host does with it from
// read-only sessions.
TEST_F(ModuleHost, AKeyPairMadeOnTheTokenIsListedReadSignedWithAndVerified) {
  plug("a", "first");
  ASSERT_EQ(tool({"--slot", "0", "--init-token", "--so-pin", "12345678", "--label", "hid"}).exitCode, 0);
  ASSERT_EQ(tool({"--slot", "0", "--login", "--login-type", "so", "--so-pin", "12345678", "--init-pin",
                  "--pin", "1111"})
                .exitCode,
            0);
  auto r = tool({"--slot", "0", "--login", "--pin", "1111", "--keypairgen", "--key-type", "rsa:2048", "--id",
                 "01", "--label", "mine"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // Made on the token, and never readable nor able to leave it.
  const std::string access = "Access:     sensitive, always sensitive, never extractable, local";
  EXPECT_TRUE(has(r.out, access)) << r.out;

  // The comparison with login works in both directions: the private key and its access line must
  // appear after a login and must be absent without one. The public key is listed in both rounds.
  for (bool login : {false, true}) {
    std::vector<std::string> args = {"--slot", "0", "-O"};
    if (login) args.insert(args.end(), {"--login", "--pin", "1111"});
    r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(has(r.out, "Public Key Object; RSA 2048 bits")) << r.out;
    EXPECT_EQ(has(r.out, "Private Key Object; RSA"), login) << r.out;
    EXPECT_EQ(has(r.out, access), login) << r.out;
  }

  const std::string pub = dir_.path() + "/pub.der", data = dir_.path() + "/data", sig = dir_.path() + "/sig";
  // The public key is read without a login, while the signature below needs one because it uses
  // the private key.
  r = tool({"--slot", "0", "--read-object", "--type", "pubkey", "--id", "01", "-o", pub});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  testsupport::writeFile(data, "to be signed");
  r = tool({"--slot", "0", "--login", "--pin", "1111", "--sign", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i",
            data, "-o", sig});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // openssl verifies with the exported key, so the exported key and the signature are both checked
  // outside the module.
  r = testsupport::runCommand(
      {"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", pub, "-signature", sig, data});
  EXPECT_EQ(r.exitCode, 0) << r.describe();

  r = tool({"--slot", "0", "--verify", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i", data, "--signature-file",
            sig});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Signature is valid")) << r.describe();
  // The data changes while the signature file stays the same, so the same command now has to
  // report an invalid signature. The test reads the printed verdict and does not look at the exit
  // code.
  testsupport::writeFile(data, "something else");
  r = tool({"--slot", "0", "--verify", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i", data, "--signature-file",
            sig});
  EXPECT_TRUE(has(r.out, "Invalid signature")) << r.describe();

  r = tool({"--slot", "0", "--test", "--login", "--pin", "1111"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out + r.err, "No errors")) << r.describe();
  EXPECT_TRUE(has(r.out, "all 4 signature functions seem to work")) << r.out;
  EXPECT_TRUE(has(r.out, "RSA-PKCS: OK")) << r.out;
}

}  // namespace
