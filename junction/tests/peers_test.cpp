// The junction between real hosts (pkcs11-tool, the core library) and real modules (SoftHSM2, pkcs11-spy),
// with openssl checking what comes out.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host.h"
#include "junction_host.h"

using namespace junction_test;
using testsupport::CommandResult;
using testsupport::readFile;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

// Runs real hosts against a copy of the junction and checks the outcome from outside it: by exit
// codes, by what openssl makes of the files produced, and by the logs left behind. A test first
// sets up a token in SoftHsm, then puts a JunctionCopy in front of the module, then runs the host,
// because the host needs that token when it lists slots or logs in. tool() passes the token's
// environment to the child process, so the module loaded there finds the token set up here. The
// last test loads the core library in a fresh process instead of starting pkcs11-tool.
constexpr const char* kUserPin = "Jx7pin93";
constexpr const char* kSpy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";

// A junction copied into its own folder, in front of the given modules, with one shared log.
struct JunctionCopy {
  // The constructor derives path and log from this folder, so a JunctionCopy has to stay alive
  // until the host has run and its log has been read.
  TempDir dir{"junction-peer"};
  std::string path, log;
  // The configuration goes beside the library under the same base name and puts the log in the
  // same folder, so two copies in one test keep separate settings and logs. extra is handed on to
  // configText, as with the ALLOWED_LIBRARY_0 line in the last test.
  JunctionCopy(const std::vector<std::string>& modules, const std::string& extra = "") {
    path = dir.file("Pkcs11-Junction.so");
    log = dir.file("p11.log");
    testsupport::writeFile(path, readFile(binDir() + "/Pkcs11-Junction.so"));
    testsupport::writeFile(dir.file("Pkcs11-Junction.cfg"), configText(log, modules, extra));
  }
};

// Starts from the token's environment and lays extraEnv over it, so the caller's value wins where
// both set the same name.
CommandResult tool(const SoftHsm& hsm, const std::string& module, std::vector<std::string> args,
                   const std::map<std::string, std::string>& extraEnv = {}) {
  std::vector<std::string> argv = {"pkcs11-tool", "--module", module};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = hsm.env();
  for (const auto& kv : extraEnv) env[kv.first] = kv.second;
  return testsupport::runCommand(argv, "", env);
}

// pkcs11-tool and pkcs11-spy are not built with the sanitizer, so they cannot load a sanitized junction.
#ifdef JUNCTION_NO_HOST
#define SKIP_WITHOUT_HOST() GTEST_SKIP() << "the host program is not built with the sanitizer"
#else
// The do-while makes the empty form a single statement that still takes its semicolon. Use the
// macro directly in a test body: GTEST_SKIP returns from the function it stands in, so inside a
// helper it would not end the test.
#define SKIP_WITHOUT_HOST() \
  do {                      \
  } while (0)
#endif

// Gives two upper-case digits per byte without separators, for example "junc" becomes 6A756E63,
// the digit case the printers use in their dumps.
std::string hexOfBytes(const std::string& bytes) {
  std::string out;
  char b[3];
  // The unsigned type matters: a negative char would be sign-extended, so byte 0xE9 would format
  // as FFFFFFE9 and be cut to "FF" by the three-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

TEST(JunctionPeers, InfoAndSlotListsOfTwoModules) {
  SKIP_WITHOUT_HOST();
  SoftHsm hsm;
  // The slot ID on the SoftHSM2 side, which the junction hides behind its own numbering; the slot
  // description is where it shows up again below.
  const unsigned long real = hsm.initToken("alpha", "so-alpha", kUserPin);
  JunctionCopy j({SoftHsm::kModulePath});
  auto info = tool(hsm, j.path, {"-I"});
  ASSERT_EQ(info.exitCode, 0) << info.describe();
  EXPECT_NE(info.out.find("Cryptoki version 2.1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Velmorin Corp."), std::string::npos);
  EXPECT_NE(info.out.find("Velmorin PKCS#11 - Stand Alone - (ver 3.104)"), std::string::npos);

  // SoftHSM2 (its token and its free slot), a missing module, then a stub with two slots.
  auto stub = stubModule(j.dir, "stub", "slot 0 1\nslot 1 1\n");
  // Virtual slots count on across the modules in list order. SoftHSM2 takes 0 and 1, the missing
  // module takes no number and does not make the listing fail, so the stub's slots 0 and 1 appear
  // as 2 and 3.
  JunctionCopy two({SoftHsm::kModulePath, j.dir.file("missing.so"), stub});
  auto list = tool(hsm, two.path, {"-L"});
  ASSERT_EQ(list.exitCode, 0) << list.describe();
  EXPECT_NE(list.out.find("Slot 0 (0x0): SoftHSM slot ID 0x" +
                          [&] {
                            char b[32];
                            std::snprintf(b, sizeof b, "%lx", real);
                            return std::string(b);
                          }()),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("Slot 2 (0x2): stub slot 0"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Slot 3 (0x3): stub slot 1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("token label        : stub token 1"), std::string::npos);
}

TEST(JunctionPeers, KeyPairSignDecryptAndNoSecretInTheLog) {
  SKIP_WITHOUT_HOST();
  SoftHsm hsm;
  hsm.initToken("alpha", "so-alpha", kUserPin);
  JunctionCopy j({SoftHsm::kModulePath});
  const std::string pin = kUserPin;
  auto gen = tool(
      hsm, j.path,
      {"--login", "--pin", pin, "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "k1"});
  ASSERT_EQ(gen.exitCode, 0) << gen.describe();
  // Read without a login, since the public key is no private object. The DER file it leaves is the
  // key openssl uses for both the verification and the encryption below.
  auto pub =
      tool(hsm, j.path, {"--read-object", "--type", "pubkey", "--id", "01", "-o", j.dir.file("pub.der")});
  ASSERT_EQ(pub.exitCode, 0) << pub.describe();

  const std::string data = j.dir.file("data.txt");
  testsupport::writeFile(data, "to be signed through the junction");
  auto sign = tool(hsm, j.path,
                   {"--login", "--pin", pin, "--sign", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i", data,
                    "-o", j.dir.file("sig.bin")});
  ASSERT_EQ(sign.exitCode, 0) << sign.describe();
  // The hash named here has to match the SHA256-RSA-PKCS mechanism above: the token hashes and
  // signs the data, and openssl hashes the same file again.
  auto verify = testsupport::runCommand({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify",
                                         j.dir.file("pub.der"), "-signature", j.dir.file("sig.bin"), data});
  EXPECT_EQ(verify.exitCode, 0) << verify.describe();

  const std::string plaintext = "junction plaintext 4711";
  testsupport::writeFile(j.dir.file("plain.txt"), plaintext);
  // Without a padding option pkeyutl uses PKCS #1 v1.5 for RSA, which is what the RSA-PKCS
  // mechanism removes when the token decrypts.
  auto enc = testsupport::runCommand({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                                      j.dir.file("pub.der"), "-in", j.dir.file("plain.txt"), "-out",
                                      j.dir.file("cipher.bin")});
  ASSERT_EQ(enc.exitCode, 0) << enc.describe();
  auto dec = tool(hsm, j.path,
                  {"--login", "--pin", pin, "--decrypt", "-m", "RSA-PKCS", "--id", "01", "-i",
                   j.dir.file("cipher.bin"), "-o", j.dir.file("plain.out")});
  ASSERT_EQ(dec.exitCode, 0) << dec.describe();
  EXPECT_EQ(readFile(j.dir.file("plain.out")), plaintext);

  // A software key stored on the token goes in with its private components.
  auto cert = hsm.makeSelfSignedCert("soft", "/CN=Soft Key");
  auto put = tool(hsm, j.path,
                  {"--login", "--pin", pin, "--write-object", cert.keyDer, "--type", "privkey", "--id", "02",
                   "--label", "soft"});
  ASSERT_EQ(put.exitCode, 0) << put.describe();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(cert.keyPem.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Starts as null so that EVP_PKEY_get_bn_param allocates the number; it is then ours to free,
  // which happens once the hex text has been made.
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
  // OPENSSL_free is a macro and has no address to pass as a deleter, hence the lambda. BN_bn2hex
  // writes upper-case digits, so the text can be compared with dumps in the log.
  std::unique_ptr<char, void (*)(void*)> dHex(BN_bn2hex(d), [](void* p) { OPENSSL_free(p); });
  BN_free(d);

  const std::string log = readFile(j.log);
  // These two finds show that the object creation was logged and that bytes were withheld, so the
  // searches for secrets below do not pass merely because the log is empty.
  EXPECT_NE(log.find("C_CreateObject"), std::string::npos);
  EXPECT_NE(log.find("bytes withheld>"), std::string::npos);
  // Dumps put a space after four bytes, so a long hex text would not be found in one piece. The
  // plaintext is therefore sought by its first 8 digits and the private exponent by its first two
  // groups of 8.
  for (const std::string& secret :
       {pin, hexOfBytes(pin), plaintext, hexOfBytes(plaintext).substr(0, 8),
        std::string(dHex.get()).substr(0, 8), std::string(dHex.get()).substr(8, 8)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(JunctionPeers, SpyUnderTheJunctionSeesRealSlotsAndHandles) {
  SKIP_WITHOUT_HOST();
  if (!testsupport::fileExists(kSpy)) GTEST_SKIP() << "no pkcs11-spy";
  SoftHsm hsm;
  const unsigned long real = hsm.initToken("alpha", "so-alpha", kUserPin);
  JunctionCopy j({kSpy});
  const std::string spyLog = j.dir.file("spy.log");
  // The spy is the module the junction loads, and PKCS11SPY tells the spy which module to load in
  // turn. The calls thus run from pkcs11-tool through junction and spy to SoftHSM2.
  auto r = tool(hsm, j.path, {"--login", "--pin", kUserPin, "-O"},
                {{"PKCS11SPY", SoftHsm::kModulePath}, {"PKCS11SPY_OUTPUT", spyLog}});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  char realHex[32];
  std::snprintf(realHex, sizeof realHex, "0x%lx", real);
  const std::string spy = readFile(spyLog);
  // The host asked for virtual slot 0; the module saw its own slot ID.
  EXPECT_NE(spy.find(std::string("slotID = ") + realHex), std::string::npos) << spy.substr(0, 3000);
  EXPECT_NE(spy.find("C_OpenSession"), std::string::npos);
  const std::string log = readFile(j.log);
  // The junction's log gives the module's slot ID in decimal, as an int, while the spy's log above
  // gives it in hex; the host's own number, 0x0, is logged as the argument it passed.
  EXPECT_NE(log.find("GetTokenInfo realslot " + std::to_string(static_cast<int>(real))), std::string::npos);
  EXPECT_NE(log.find("[in] slotID = 0x0\n"), std::string::npos);
}

// pkcs11-tool run from a folder where someone planted its default log, "pkcs11-tool_p11.log", as a link
// to a file of the user: the junction follows no link, says so, and with no other place for its log works
// without one. The host lists its slots all the same.
TEST(JunctionPeers, ALogLinkPlantedBesideTheHostProgramIsNotFollowed) {
  SKIP_WITHOUT_HOST();
  SoftHsm hsm;
  hsm.initToken("alpha", "so-alpha", kUserPin);
  TempDir shared("junction-peer");
  const std::string program = shared.file("pkcs11-tool");
  // The shell looks the program up in PATH and prints its location with a newline, which is cut
  // off before the file is read.
  const auto which = testsupport::runCommand({"sh", "-c", "command -v pkcs11-tool"});
  ASSERT_EQ(which.exitCode, 0) << which.describe();
  testsupport::writeFile(program, readFile(which.out.substr(0, which.out.find('\n'))));
  // The copy is started by its path, so it needs execute permission.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string target = shared.file("private");
  testsupport::writeFile(target, "untouched\n");
  const std::string planted = shared.file("pkcs11-tool_p11.log");
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);

  JunctionCopy j({SoftHsm::kModulePath});
  // Replaces the configuration JunctionCopy wrote, which named a log. With just a library listed,
  // the junction falls back to the default log beside the host program, where the link lies.
  testsupport::writeFile(j.dir.file("Pkcs11-Junction.cfg"),
                         "[Cryptoki]\nLIBRARY_0=" + std::string(SoftHsm::kModulePath) + "\n");
  const auto list = testsupport::runCommand({program, "--module", j.path, "-L"}, "", hsm.env());
  ASSERT_EQ(list.exitCode, 0) << list.describe();
  EXPECT_NE(list.out.find("alpha"), std::string::npos) << list.out;
  // Exactly one message is expected, although listing slots takes several calls into the junction.
  EXPECT_EQ(countOf(list.err, "Pkcs11-Junction: " + planted + ": a symbolic link"), 1u) << list.err;
  EXPECT_EQ(readFile(target), "untouched\n");
}

TEST(JunctionPeers, CoreLibraryBindsTheJunctionWithAConfigurationText) {
  kmtvxe_test::inFreshProcess([] {
    SoftHsm hsm;
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    // Key and certificate share the label k1 and the ID a1, which is how the certificate gets
    // matched with its private key on the token.
    hsm.generateRsaKey(id, "1111", "k1", "a1");
    std::string pubDer = hsm.exportPublicKey(id, "a1");
    hsm.importCert(id, "1111", hsm.certifyPublicKey("k1", pubDer, "/CN=Through The Junction"), "k1", "a1");

    // The file allows SoftHSM2 and lists no module; the text names it.
    JunctionCopy j({}, std::string("ALLOWED_LIBRARY_0=") + SoftHsm::kModulePath + "\n");
    TempDir hostDir("kmtvxe");
    kmtvxe_test::Host host(hostDir.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(j.path, std::string("[Cryptoki]\nLIBRARY_0=") + SoftHsm::kModulePath + "\n"),
              0);

    // getCerts receives no buffer lengths, so the buffers must be large enough in advance. Their
    // zero fill also ends the texts read through c_str() below.
    std::string c(200000, '\0'), i(20000, '\0'), k(20000, '\0'), s(20000, '\0');
    int st = kmtvxe_test::Host::kUnset;
    host.fn<getCerts_fn>("getCerts")(0, &c[0], &i[0], &k[0], &s[0], &st);
    ASSERT_EQ(st, 0);
    EXPECT_NE(std::string(s.c_str()).find("Through The Junction"), std::string::npos) << s.c_str();
    EXPECT_EQ(std::string(i.c_str()), "A1;");

    ASSERT_EQ(host.login(1, 0, "1111"), 0);
    // st still holds the 0 from getCerts and is reset, so that a call that never sets it is not
    // taken for a success; the same is done before sign.
    st = kmtvxe_test::Host::kUnset;
    host.fn<setSignMech_fn>("setSignMech")(1, 2, 1, nullptr, &st);
    ASSERT_EQ(st, 0);
    std::vector<char> check(1024, 0), sig(20000, 0);
    const std::string tbs = "signed by the core library";
    st = kmtvxe_test::Host::kUnset;
    host.fn<sign_fn>("sign")(0, 0, "1111", "a1", 0, 0, reinterpret_cast<const unsigned char*>(tbs.data()),
                             static_cast<int>(tbs.size()), check.data(), sig.data(), &st);
    ASSERT_EQ(st, 0);
    // The Base64 signature verifies with the token's public key.
    std::string b64 = sig.data();
    // Base64 decodes to three bytes per four characters, so a buffer as long as the text is large
    // enough.
    std::string raw(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts padding as data: a 256-byte signature is 344 characters long and
    // decodes to 258 bytes, the last two being zeros. They must go, or openssl would reject the
    // signature for its length.
    raw.resize(256);
    testsupport::writeFile(hostDir.file("sig.bin"), raw);
    testsupport::writeFile(hostDir.file("tbs.txt"), tbs);
    auto verify = testsupport::runCommand({"openssl", "dgst", "-sha1", "-keyform", "DER", "-verify", pubDer,
                                           "-signature", hostDir.file("sig.bin"), hostDir.file("tbs.txt")});
    EXPECT_EQ(verify.exitCode, 0) << verify.describe();
    // The newline keeps C_SignInit from matching, so this shows that the signing call itself went
    // through the junction.
    EXPECT_NE(readFile(j.log).find("C_Sign\n"), std::string::npos);
  });
}

}  // namespace
