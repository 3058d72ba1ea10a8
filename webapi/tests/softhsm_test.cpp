// End to end over the real core library and a SoftHSM2 token: binding, the signing settings and a
// signature made in the signature panel (answered by script), verified with openssl.
#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "softhsm_token.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

constexpr const char* kPin = webapi_test::SignerToken::kPin;
using Token = webapi_test::SignerToken;

std::string b64(const std::string& s) {
  auto r = testsupport::runCommand({"openssl", "base64", "-A"}, s);
  return r.out;
}

// Returns void because ASSERT needs it; a failed ASSERT leaves only this helper, not the calling
// test. TQ_InitVXE comes before the module is bound, and the pair can be run again on a program
// that is already bound.
void bind(Program& p) {
  ASSERT_EQ(p.post("TQ_InitVXE", "").json()["tq_opErrorCode"], 0);
  auto j = p.post("TQ_SetCryptoki", "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" +
                                        std::string(testsupport::SoftHsm::kModulePath) + "\"}")
               .json();
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
}

// Signs text through the panel and returns the signature as the reply gives it: base64 for format
// 1, PKCS#7 PEM for 2 and 3. Hash algorithm 3 is what the openssl check later names as -sha256.
// Each call needs one round of answers in the dialog script, and it ends with a logout.
std::string signText(Program& p, int format, const std::string& text) {
  std::string mech =
      "{\"tq_ipSignatureFormat\": " + std::to_string(format) +
      ", \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 1, \"tq_ipSaltLen\": 0, \"tq_ipMgf\": 0}";
  EXPECT_EQ(p.post("TQ_SetSignMech", mech).json()["tq_opErrorCode"], 0);
  auto j = p.post("TQ_Sign",
                  "{\"tq_ipSignMethodType\": 3, \"tq_ipLogoutAfterSign\": 1, \"tq_ipTbsType\": 0, "
                  "\"tq_ipTbsHashAlg\": 0, \"tq_ipTbs\": \"" +
                      b64(text) + "\", \"tq_ipUsage\": \"\", \"tq_ipSignerKeyId\": \"\"}")
               .json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  // Only the beginning is really compared, because the serial number after it differs from token
  // to token: the expected value is the fixed prefix plus whatever the reply holds from position
  // 13 on. A reply shorter than the prefix makes substr throw instead of failing the comparison.
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opTokenInfo"],
            "0)web token::" + j["tq_opTokenInfo"]["tq_opTokenInfo"].get<std::string>().substr(
                                  std::string("0)web token::").size()));
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opSlotId"], 0);
  return j["tq_opSignature"].get<std::string>();
}

}  // namespace

TEST(SoftHsmEndToEnd, BindsOnlyListedModulesAndSignsInThePanel) {
  Token token;
  Program p("mirabexwebapi_gui", Program::Core::Real);
  p.config += std::string("TQ_CRYPTOKI_ALLOW=\"") + testsupport::SoftHsm::kModulePath + "\"\n";
  // One round is three commands: choose the first entry, type the PIN, press the sign button.
  p.dialogScript = std::string("choose 0\npin ") + kPin + "\npress sign\n" + "choose 0\npin " + kPin +
                   "\npress sign\n" + "choose 0\npin " + kPin + "\npress sign\n";
  testsupport::writeFile(p.file("kmtvxe_p11engine.so"),
                         testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/kmtvxe_p11engine.so"));
  ASSERT_TRUE(p.start());
  bind(p);
  // Off the list: refused before anything is loaded.
  auto j = p.post("TQ_SetCryptoki",
                  "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" + p.file("kmtvxe.so") + "\"}")
               .json();
  EXPECT_EQ(j["tq_opErrorCode"], 2009);
  EXPECT_EQ(j["tq_opErrorMessage"], "The PKCS#11 module may not be bound: it is not in TQ_CRYPTOKI_ALLOW");
  // Binding the listed module must still work after a refusal.
  bind(p);

  const std::string text = "Signed through the web API";
  testsupport::writeFile(token.hsm.dir().file("text.txt"), text);
  // Format 1 is a bare signature without certificate or content, so openssl has to be given the
  // key, the decoded signature and the text separately. The key is the one exported when the token
  // was made, not anything from the program's reply.
  testsupport::writeFile(token.hsm.dir().file("sig.b64"), signText(p, 1, text));
  auto r = testsupport::runCommand({"openssl", "base64", "-d", "-A", "-in", token.hsm.dir().file("sig.b64"),
                                    "-out", token.hsm.dir().file("sig.bin")});
  ASSERT_EQ(r.exitCode, 0);
  r = testsupport::runCommand({"openssl", "dgst", "-sha256", "-verify", token.pubPem, "-signature",
                               token.hsm.dir().file("sig.bin"), token.hsm.dir().file("text.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("Verified OK"), std::string::npos);
}

// PKCS#7 with the content, then detached. Each in a program of its own: the engine keeps its own
// login, which the logout after a signature ends underneath it (reported to the core's owner).
TEST(SoftHsmEndToEnd, Pkcs7SignaturesVerify) {
  Token token;
  const std::string text = "Signed through the web API";
  testsupport::writeFile(token.hsm.dir().file("text.txt"), text);
  // Format 2 carries the content and format 3 is detached. The token is shared by both rounds; the
  // program, its script and its engine file are set up anew.
  for (int format : {2, 3}) {
    Program p("mirabexwebapi_gui", Program::Core::Real);
    p.config += std::string("TQ_CRYPTOKI_ALLOW=\"") + testsupport::SoftHsm::kModulePath + "\"\n";
    p.dialogScript = std::string("choose 0\npin ") + kPin + "\npress sign\n";
    testsupport::writeFile(p.file("kmtvxe_p11engine.so"),
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/kmtvxe_p11engine.so"));
    ASSERT_TRUE(p.start());
    bind(p);
    std::string pem = signText(p, format, text);
    ASSERT_NE(pem.find("-----BEGIN PKCS7-----"), std::string::npos) << pem;
    std::string file = token.hsm.dir().file("sig" + std::to_string(format) + ".pem");
    testsupport::writeFile(file, pem);
    // The -noverify option skips only the check of the signer's certificate chain, for which no
    // root is given here. The signature over the content is still verified.
    std::vector<std::string> cmd = {"openssl", "smime", "-verify", "-inform",
                                    "PEM",     "-in",   file,      "-noverify"};
    // A detached signature does not hold the text, so openssl must be handed it to have something
    // to verify.
    if (format == 3) {
      cmd.push_back("-content");
      cmd.push_back(token.hsm.dir().file("text.txt"));
    }
    auto r = testsupport::runCommand(cmd);
    EXPECT_EQ(r.exitCode, 0) << format << ": " << r.describe();
    // On success openssl prints the verified content, which shows that the signature covers this
    // very text.
    EXPECT_NE(r.out.find(text), std::string::npos);
  }
}
