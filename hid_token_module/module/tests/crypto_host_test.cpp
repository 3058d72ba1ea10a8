// Signatures, decryption, digests and ciphers of the module checked against a real host and openssl.
#include <fstream>
#include <iterator>

#include "module_fixture.h"
#include "testsupport/process.h"

namespace {

using namespace hidtest;
using testsupport::CommandResult;
using testsupport::runCommand;

// Prepares a token inside the test process, then drives the module through pkcs11-tool in
// processes of its own. The files passed between the tool and openssl live in the test's
// directory.
class ModuleCryptoHost : public ModuleTest {
 protected:
  // The module shows token objects to read-write sessions only, so every call opens one.
  void SetUp() override {
#ifdef HID_NO_HOST
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    GTEST_SKIP() << "the host program is not built with the sanitizer";
#endif
    // command is a shell builtin, so it has to be run through sh.
    if (runCommand({"sh", "-c", "command -v pkcs11-tool"}).exitCode != 0)
      GTEST_SKIP() << "pkcs11-tool is not installed";
    ModuleTest::SetUp();
    fw_ = plug("a", "first");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slots(CK_TRUE).size(), 1u);
    // The token needs its PINs before the tool can log in; 1111 is the one tool passes.
    initialise(0, "12345678", "1111");
    // Ends this process's use of the module before the tool loads it in another process.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  }
  // Puts the module, slot and login options in front of the given arguments. Each call is a new
  // process with its own session and login, so later calls find earlier keys just because they are
  // stored on the token.
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so", "--slot",
                               "0", "--login", "--pin", "1111", "--session-rw"});
    return runCommand(args);
  }
  std::shared_ptr<hidsim::TokenFirmware> fw_;
  std::string path(const std::string& name) { return dir_.path() + "/" + name; }
  // A missing file reads as an empty string, so check the command's exit code before comparing
  // contents.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ModuleCryptoHost, GeneratedKeySignsDecryptsAndOpensslAgrees) {
  auto r = tool({"--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "pair"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--read-object", "--type", "pubkey", "--id", "01", "--output-file", path("pub.der")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The tool exports the public key as DER; it is converted once to the PEM file that the openssl
  // commands below read.
  ASSERT_EQ(runCommand({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", path("pub.der"), "-out",
                        path("pub.pem")})
                .exitCode,
            0);
  testsupport::writeFile(path("data"), "data to be signed by the token");

  // Each hash-and-sign mechanism, checked by openssl dgst.
  for (auto [mech, digest] : std::vector<std::pair<std::string, std::string>>{{"SHA1-RSA-PKCS", "sha1"},
                                                                              {"SHA256-RSA-PKCS", "sha256"},
                                                                              {"SHA384-RSA-PKCS", "sha384"},
                                                                              {"SHA512-RSA-PKCS", "sha512"},
                                                                              {"MD5-RSA-PKCS", "md5"}}) {
    r = tool(
        {"--sign", "--id", "01", "-m", mech, "--input-file", path("data"), "--output-file", path("sig")});
    // Has to stop the test: every round reuses the same signature file, and a failed signing could
    // leave the previous one to be verified.
    ASSERT_EQ(r.exitCode, 0) << mech << r.describe();
    auto v = runCommand({"openssl", "dgst", "-" + digest, "-verify", path("pub.pem"), "-signature",
                         path("sig"), path("data")});
    EXPECT_EQ(v.exitCode, 0) << mech << v.describe();
    // The module verifies its own signature after openssl has accepted it, so an error shared by
    // its signing and verifying would still show.
    r = tool({"--verify", "--id", "01", "-m", mech, "--input-file", path("data"), "--signature-file",
              path("sig")});
    EXPECT_EQ(r.exitCode, 0) << mech << r.describe();
  }

  // CKM_RSA_PKCS signs the DigestInfo it is given; openssl pkeyutl recovers the same bytes.
  ASSERT_EQ(runCommand({"sh", "-c", "openssl dgst -sha256 -binary " + path("data") + " > " + path("digest")})
                .exitCode,
            0);
  r = tool({"--sign", "--id", "01", "-m", "RSA-PKCS", "--input-file", path("digest"), "--output-file",
            path("sig")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // No digest is named, so pkeyutl compares the recovered bytes with the file as it stands: the 32
  // raw hash bytes, with no header around them.
  auto v = runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", path("pub.pem"), "-in",
                       path("digest"), "-sigfile", path("sig"), "-pkeyopt", "rsa_padding_mode:pkcs1"});
  EXPECT_EQ(v.exitCode, 0) << v.describe();

  // Data encrypted by openssl comes back from the token.
  testsupport::writeFile(path("secret"), "a secret for the token");
  // pkeyutl pads with PKCS #1 v1.5 by default, which is what the RSA-PKCS mechanism removes. The
  // 22-byte text is well within the 256 - 11 = 245 bytes a 2048-bit key allows.
  ASSERT_EQ(runCommand({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", path("pub.pem"), "-in",
                        path("secret"), "-out", path("secret.enc")})
                .exitCode,
            0);
  r = tool({"--decrypt", "--id", "01", "-m", "RSA-PKCS", "--input-file", path("secret.enc"), "--output-file",
            path("secret.dec")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(read(path("secret.dec")), "a secret for the token");
}

TEST_F(ModuleCryptoHost, DigestsEqualOpenssl) {
  // The 1004 bytes are no multiple of a hash block: 15 * 64 + 44, or 7 * 128 + 108. Every digest
  // therefore has to handle a partial last block.
  testsupport::writeFile(path("data"), std::string(1000, 'x') + "tail");
  for (auto [mech, digest] : std::vector<std::pair<std::string, std::string>>{{"SHA-1", "sha1"},
                                                                              {"SHA256", "sha256"},
                                                                              {"SHA384", "sha384"},
                                                                              {"SHA512", "sha512"},
                                                                              {"MD5", "md5"}}) {
    auto r = tool({"--hash", "-m", mech, "--input-file", path("data"), "--output-file", path("ours")});
    ASSERT_EQ(r.exitCode, 0) << mech << r.describe();
    auto o = runCommand({"openssl", "dgst", "-" + digest, "-binary", "-out", path("theirs"), path("data")});
    // Both outputs must exist before they are compared, as two missing files would read as equal.
    ASSERT_EQ(o.exitCode, 0);
    EXPECT_EQ(read(path("ours")), read(path("theirs"))) << mech;
  }
}

}  // namespace

namespace {

TEST_F(ModuleCryptoHost, HostSelfTestAndTokenSecretKeys) {
  auto r = tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "02", "--label", "tested"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The size after the colon is in bytes, so this is a 128-bit key, and the tool's listing must
  // show the same length.
  r = tool({"--keygen", "--key-type", "AES:16", "--label", "aes", "--id", "03"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("Secret Key Object; AES length 16"), std::string::npos) << r.out;
  // The keys are made first so that the tool's self-test has objects to work on. Its closing text
  // is checked along with the exit code.
  r = tool({"--test"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("No errors"), std::string::npos) << r.describe();
}

}  // namespace
