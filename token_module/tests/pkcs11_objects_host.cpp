// pkcs11-tool in front of the module: objects, keys, token and PIN initialisation, digests and random
// data over a simulated token.
#include <sys/stat.h>

#include <map>

#include "pkcs11_fixture.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;
using testsupport::CommandResult;
using testsupport::runCommand;

// Drives pkcs11-tool against the module and compares what it prints and writes with openssl's
// output or the simulated token's own state. Each tool call is a new process, so a login has to be
// given again every time; what carries over between calls is the token behind sim_ and the files
// in dir_. The tests build on that: one call writes or sets a PIN, a later one proves it took
// effect.
class P11ObjectsHost : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Token "a" is present before every test body, so a test that wants another token alone must
    // unplug this one first.
    sim_->attach(token("a"));
  }
  // The list is taken by value, so putting the program and module path in front changes only this
  // copy.
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", modulePath_});
    return runCommand(args, "", env());
  }
  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e;
#ifdef VELMORIN_SANITIZER_RUNTIME
    // A program built without the sanitizer can load a module built with it only if the runtime is
    // loaded first. The leak check at exit is off, as it would also count the tool's own leaks and
    // change its exit code.
    e["LD_PRELOAD"] = VELMORIN_SANITIZER_RUNTIME;
    e["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    return e;
  }
  CommandResult openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs without env(), so the sanitizer runtime is not preloaded into openssl.
    return runCommand(argv);
  }
  // A self-signed certificate and its key, DER, in the test's folder.
  void makeCertificate(const std::string& cn) {
    // The ASSERT macros return without a value, so this helper has to stay void. With -nodes the
    // key is unencrypted and the later commands ask for no passphrase.
    auto r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-days", "2",
                      "-keyout", dir_->file("key.pem"), "-out", dir_->file("cert.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    r = openssl({"x509", "-in", dir_->file("cert.pem"), "-outform", "DER", "-out", dir_->file("cert.der")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    r = openssl({"pkcs8", "-topk8", "-nocrypt", "-in", dir_->file("key.pem"), "-outform", "DER", "-out",
                 dir_->file("key.der")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // Derived from the same private key, so certificate, private key and public key belong
    // together when a test stores them under one id.
    r = openssl(
        {"pkey", "-in", dir_->file("key.pem"), "-pubout", "-outform", "DER", "-out", dir_->file("pub.der")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  const std::vector<std::string> login{"--login", "--pin", "12345678"};
  std::vector<std::string> withLogin(std::vector<std::string> args) {
    // Login options go before the caller's own: {"-O"} becomes --login --pin 12345678 -O, and
    // tool() then adds the program in front.
    args.insert(args.begin(), login.begin(), login.end());
    return args;
  }
};

TEST_F(P11ObjectsHost, WritesListsReadsAndDeletesObjects) {
  makeCertificate("Alice Example");
  auto r = tool(withLogin(
      {"--write-object", dir_->file("cert.der"), "--type", "cert", "--id", "01", "--label", "alice"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool(withLogin(
      {"--write-object", dir_->file("key.der"), "--type", "privkey", "--id", "01", "--label", "alice-key"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool(withLogin(
      {"--write-object", dir_->file("pub.der"), "--type", "pubkey", "--id", "01", "--label", "alice-pub"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  testsupport::writeFile(dir_->file("data.bin"), "some data of the application");
  // The data object gets no id, so its label is what later finds it for reading and deleting.
  r = tool(withLogin({"--write-object", dir_->file("data.bin"), "--type", "data", "--label", "notes",
                      "--application-label", "app"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();

  // Without a login the private key stays hidden.
  r = tool({"-O"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Certificate Object")) << r.out;
  EXPECT_TRUE(has(r.out, "subject:    DN: CN=Alice Example")) << r.out;
  EXPECT_TRUE(has(r.out, "Public Key Object; RSA 2048 bits")) << r.out;
  EXPECT_TRUE(has(r.out, "Data object")) << r.out;
  EXPECT_FALSE(has(r.out, "Private Key Object")) << r.out;
  r = tool(withLogin({"-O"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Private Key Object; RSA")) << r.out;
  EXPECT_TRUE(has(r.out, "label:      alice-key")) << r.out;

  r = tool({"--read-object", "--type", "cert", "--id", "01", "-o", dir_->file("back.der")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(testsupport::readFile(dir_->file("back.der")), testsupport::readFile(dir_->file("cert.der")));
  r = tool({"--read-object", "--type", "data", "--label", "notes", "-o", dir_->file("back.bin")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(testsupport::readFile(dir_->file("back.bin")), "some data of the application");
  // The public key is not compared byte for byte; it passes if openssl can parse it as a DER
  // public key.
  r = tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", dir_->file("pubback.der")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = openssl({"pkey", "-pubin", "-inform", "DER", "-in", dir_->file("pubback.der"), "-noout"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();

  // Three objects share id 01, so each delete needs the type to pick one of them.
  for (const char* type : {"cert", "privkey", "pubkey"}) {
    r = tool(withLogin({"--delete-object", "--type", type, "--id", "01"}));
    ASSERT_EQ(r.exitCode, 0) << type << r.describe();
  }
  r = tool(withLogin({"--delete-object", "--type", "data", "--label", "notes"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool(withLogin({"-O"}));
  // The listing spells "Data object" with a small o, which this search does not match; the check
  // of the token's own object list covers that one too.
  EXPECT_FALSE(has(r.out, "Object")) << r.out;
  EXPECT_TRUE(sim_->state("a").objects.empty());
}

TEST_F(P11ObjectsHost, GeneratesKeyPairsAndSecretKeys) {
  auto r = tool(withLogin({"--keypairgen", "--key-type", "rsa:1024", "--id", "10", "--label", "gen"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Public Key Object; RSA 1024 bits")) << r.out;
  // The RSA size is in bits but the AES size is in bytes: AES:32 asks for a 256-bit key.
  r = tool(withLogin({"--keygen", "--key-type", "AES:32", "--id", "11", "--label", "aes"}));
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(has(r.out, "Secret Key Object; AES length 32")) << r.out;
}

TEST_F(P11ObjectsHost, InitialisesTokenAndPins) {
  auto r = tool({"--init-token", "--label", "Fresh", "--so-pin", "87654321"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // The security officer sets the user PIN here, so the officer PIN must be the one given to
  // --init-token.
  r = tool({"--init-pin", "--so-pin", "87654321", "--pin", "55556666"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"-T"});
  EXPECT_TRUE(has(r.out, "token label        : Fresh")) << r.out;
  r = tool({"--login", "--pin", "55556666", "-O"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--change-pin", "--pin", "55556666", "--new-pin", "77778888"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--login", "--pin", "77778888", "-O"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
}

TEST_F(P11ObjectsHost, ABlankTokenTakesNewPins) {
  auto c = token("blank");
  c.soPin = "";
  c.userPin = "";
  c.label = "";
  // The tool calls name no slot, so the blank token has to be the only one present.
  sim_->unplug("a");
  sim_->attach(c);
  auto r = tool({"--init-token", "--label", "New", "--so-pin", "10203040"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--init-pin", "--so-pin", "10203040", "--pin", "55556666"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--login", "--pin", "55556666", "-O"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // (The listing that follows is refused to the security officer; the login is what counts.)
  r = tool({"--session-rw", "--login", "--login-type", "so", "--so-pin", "10203040", "-O"});
  EXPECT_FALSE(has(r.err, "C_Login failed")) << r.describe();
  // The simulated token keeps its login state after the tool has exited, so it can be read here.
  EXPECT_EQ(sim_->state("blank").loggedInKind, tovsim::kSecurityOfficer);
}

TEST_F(P11ObjectsHost, HashesEqualTheReferenceAndRandomDataComes) {
  std::string data(100000, 'x');
  // i * 7 alone would repeat every 256 bytes; i >> 8 shifts each block by one, so byte 0 is 0 and
  // byte 256 is 1. Blocks swapped or sent twice would then change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 8));
  testsupport::writeFile(dir_->file("in.bin"), data);
  for (const char* m : {"MD5", "SHA-1", "SHA256", "SHA384", "SHA512"}) {
    auto r = tool({"--hash", "-m", m, "-i", dir_->file("in.bin"), "-o", dir_->file("out.bin")});
    ASSERT_EQ(r.exitCode, 0) << m << r.describe();
    // Comparing with a std::string compares text, not pointers. SHA256 and the longer ones pass to
    // openssl unchanged.
    std::string name = m == std::string("SHA-1") ? "sha1" : m == std::string("MD5") ? "md5" : m;
    auto ref = openssl({"dgst", "-" + name, "-binary", "-out", dir_->file("ref.bin"), dir_->file("in.bin")});
    ASSERT_EQ(ref.exitCode, 0) << ref.describe();
    EXPECT_EQ(testsupport::readFile(dir_->file("out.bin")), testsupport::readFile(dir_->file("ref.bin")))
        << m;
  }
  // Random content cannot be foreseen, so only the length is checked. Each size differs from the
  // one before, so a file left from the previous round would not pass.
  for (int n : {1, 32, 1000, 4096}) {
    auto r = tool({"--generate-random", std::to_string(n), "-o", dir_->file("rnd.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(testsupport::readFile(dir_->file("rnd.bin")).size(), static_cast<size_t>(n));
  }
}

TEST_F(P11ObjectsHost, ABrowserImportsCertificatesUnderTheirCommonName) {
  makeCertificate("A common name longer than twenty");
  std::string host = runCommand({"sh", "-c", "command -v pkcs11-tool"}).out;
  // Cuts the trailing newline: in "/usr/bin/pkcs11-tool\n" the last other character is at 19, so
  // erasing starts at 20. For empty output npos + 1 wraps to 0, and the string stays empty.
  host.erase(host.find_last_not_of("\n") + 1);
  const std::string firefox = dir_->file("firefox-esr");
  // The same program under a browser's file name, so a difference in the stored label can come
  // only from the name of the calling process.
  testsupport::writeFile(firefox, testsupport::readFile(host));
  ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
  // The browser's name goes first, and the label checks below rely on that order. tool() cannot be
  // used, as it fixes the program name.
  for (const std::string& program : {firefox, std::string("pkcs11-tool")}) {
    auto r = runCommand({program, "--module", modulePath_, "--login", "--pin", "12345678", "--write-object",
                         dir_->file("cert.der"), "--type", "cert", "--label", "Imported Certificate"},
                        "", env());
    ASSERT_EQ(r.exitCode, 0) << r.describe();
  }
  std::vector<std::string> labels;
  for (const auto& [handle, o] : sim_->state("a").objects) {
    const auto& l = o.attributes.at(CKA_LABEL);
    labels.emplace_back(l.begin(), l.end());
  }
  ASSERT_EQ(labels.size(), 2u);
  // The first 20 characters of the common name replace the label that was passed. Under the tool's
  // own name the passed label is kept.
  EXPECT_EQ(labels[0], "A common name longer");
  EXPECT_EQ(labels[1], "Imported Certificate");
}

}  // namespace
