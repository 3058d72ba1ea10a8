// Kept logins over simulated Tovelin tokens behind the real core library and tovelin11.so: a PIN that
// another process changes, and a token pulled and put back under a kept session.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "testsupport/testsupport.h"
#include "tovelin_sim.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

constexpr const char* kPin = "12345678";
constexpr const char* kNewPin = "24681357";
const std::string kText = "Signed on the simulated token";
const char kMech[] =
    R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 3, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";

std::string modulePath() { return std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"; }
std::string b64(const std::string& s) { return testsupport::runCommand({"openssl", "base64", "-A"}, s).out; }

struct SimStack {
  testsupport::TempDir dir;
  std::string devices = dir.file("devices");
  std::unique_ptr<TovelinSimulator> sim;
  std::unique_ptr<Program> program;

  testsupport::CommandResult tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pkcs11-tool", "--module", modulePath()});
    std::map<std::string, std::string> env{{"VELMORIN_DEVICE_DIR", devices}};
#ifdef SANITIZER_RUNTIME
    // pkcs11-tool is not built with the sanitizer: it gets the runtime the sanitized module needs.
    env["LD_PRELOAD"] = SANITIZER_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    return testsupport::runCommand(args, "", env);
  }

  bool start(const std::string& token, const std::string& dialogScript = "") {
    sim = std::make_unique<TovelinSimulator>(devices, token);
    if (!sim->await("ready")) return false;
    program = std::make_unique<Program>("mirabexwebapi_gui", Program::Core::Real);
    program->config += "TQ_KEEP_SESSION=\"true\"\nTQ_CRYPTOKI_ALLOW=\"" + modulePath() + "\"\n";
    program->env["VELMORIN_DEVICE_DIR"] = devices;
    program->dialogScript = dialogScript;
    if (!program->start()) return false;
    return program->post("TQ_InitVXE", "").json()["tq_opErrorCode"] == 0 &&
           program->post("TQ_SetCryptoki",
                         "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" + modulePath() + "\"}")
                   .json()["tq_opErrorCode"] == 0;
  }

  int login(const std::string& pin, const std::vector<std::string>& origin) {
    return program
        ->post("TQ_Login", "{\"tq_ipUserType\": 1, \"tq_ipSlotId\": 0, \"tq_ipPincode\": \"" + pin + "\"}",
               origin)
        .json()["tq_opErrorCode"];
  }

  nlohmann::json sign(int kind, const std::vector<std::string>& origin) {
    EXPECT_EQ(program->post("TQ_SetSignMech", kMech, origin).json()["tq_opErrorCode"], 0);
    return program
        ->post("TQ_Sign",
               "{\"tq_ipSignMethodType\": " + std::to_string(kind) +
                   ", \"tq_ipLogoutAfterSign\": 0, \"tq_ipTbsType\": 0, \"tq_ipTbsHashAlg\": 0, "
                   "\"tq_ipTbs\": \"" +
                   b64(kText) + "\", \"tq_ipUsage\": \"\", \"tq_ipSignerKeyId\": \"01\"}",
               origin)
        .json();
  }

  // A key pair under ID 01 on the token and a certificate for it.
  void makeSigner(testsupport::SoftHsm& openssl) {
    auto r = tool({"--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:2048", "--id", "01",
                   "--label", "signer"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    r = tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", dir.file("pub.der")});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    std::string cert = openssl.certifyPublicKey("Sim Signer", dir.file("pub.der"), "/CN=Sim Signer");
    r = tool({"--login", "--pin", kPin, "--write-object", cert, "--type", "cert", "--id", "01", "--label",
              "signer"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
  }

  // Whether openssl verifies the reply's signature with the certificate it names.
  bool verified(const nlohmann::json& j) {
    const std::string cert = j["tq_opSignerCertificate"], sig = j["tq_opSignature"];
    if (cert.empty() || sig.empty()) return false;
    testsupport::writeFile(dir.file("text"), kText);
    testsupport::writeFile(dir.file("cert.der"),
                           testsupport::runCommand({"openssl", "base64", "-d", "-A"}, cert).out);
    testsupport::writeFile(dir.file("sig"),
                           testsupport::runCommand({"openssl", "base64", "-d", "-A"}, sig).out);
    if (testsupport::runCommand({"openssl", "x509", "-inform", "DER", "-in", dir.file("cert.der"), "-pubkey",
                                 "-noout", "-out", dir.file("pub.pem")})
            .exitCode != 0)
      return false;
    return testsupport::runCommand({"openssl", "dgst", "-sha256", "-verify", dir.file("pub.pem"),
                                    "-signature", dir.file("sig"), dir.file("text")})
               .exitCode == 0;
  }
};

}  // namespace

// Three pages keep logins on a token that allows three wrong tries; another process (the security officer)
// sets a new user PIN. The first kept PIN the token refuses ends every page's kept PIN on it: one try is
// spent, not three, and the new PIN still logs in. Each page meets the login path.
TEST(SimKeptSession, APinChangedElsewhereIsTriedOnceNotByEveryPage) {
  if (!TovelinSimulator::built()) GTEST_SKIP() << "the token module is not built";
  SimStack s;
  ASSERT_TRUE(s.start("id=a,max-failed=3"));
  const std::vector<std::vector<std::string>> pages = {
      {"Origin: https://a.example"}, {"Origin: https://b.example"}, {"Origin: https://c.example"}};
  for (const auto& page : pages) ASSERT_EQ(s.login(kPin, page), 0) << page[0];
  auto r =
      s.tool({"--login", "--login-type", "so", "--so-pin", "87654321", "--init-pin", "--new-pin", kNewPin});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  for (const auto& page : pages) {
    auto j = s.sign(2, page);
    EXPECT_NE(j["tq_opErrorCode"], 0) << page[0] << ": " << j.dump();
    EXPECT_EQ(j["tq_opSignature"], "");
  }
  r = s.tool({"--login", "--pin", kNewPin, "--list-objects"});
  EXPECT_EQ(r.exitCode, 0) << "the token is locked: " << r.describe();
  EXPECT_EQ(s.login(kNewPin, pages[0]), 0);
}

// A token pulled and put back under a kept session: the session it kept is gone, so the page's next
// calls meet the login path instead of answering the dead session's error; logged in again, the page signs
// silently in its kept session.
TEST(SimKeptSession, ARepluggedTokenMeetsTheLoginPath) {
  if (!TovelinSimulator::built()) GTEST_SKIP() << "the token module is not built";
  testsupport::SoftHsm openssl;
  SimStack s;
  ASSERT_TRUE(s.start("id=a", std::string("choose 0\npin ") + kPin + "\npress sign\n"));
  ASSERT_NO_FATAL_FAILURE(s.makeSigner(openssl));
  const std::vector<std::string> page = {"Origin: https://a.example"};
  // What a page without a login gets from its logout.
  const int noLogin = s.program->post("TQ_Logout", R"({"tq_ipSlotId": 0})", page).json()["tq_opErrorCode"];
  ASSERT_EQ(s.login(kPin, page), 0);
  auto j = s.sign(2, page);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(s.verified(j));

  // Each step waits until the program's core library sees the token gone, then back.
  auto slotCountBecomes = [&](int count) {
    for (int i = 0; i < 3000; ++i) {
      if (s.program->post("TQ_GetSlotCount", "", page).json()["tq_opSlotCount"] == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  s.sim->command("unplug a");
  ASSERT_TRUE(s.sim->await("unplugged"));
  ASSERT_TRUE(slotCountBecomes(0));
  s.sim->command("plug a");
  ASSERT_TRUE(s.sim->await("plugged"));
  ASSERT_TRUE(slotCountBecomes(1));

  j = s.sign(2, page);
  EXPECT_NE(j["tq_opErrorCode"], 179) << j.dump();
  EXPECT_EQ(j["tq_opSignature"], "");
  j = s.program->post("TQ_Logout", R"({"tq_ipSlotId": 0})", page).json();
  EXPECT_EQ(j["tq_opErrorCode"], noLogin) << j.dump();
  // The panel kind logs in through its panel and signs.
  j = s.sign(3, page);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(s.verified(j));
  j = s.sign(2, page);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(s.verified(j));
}
