// "TQ_Sign" over the real core library and SoftHSM2 tokens, every signature checked by openssl against
// the certificate the reply names: the logged-in token's key when two tokens share a key ID, a kept
// session whose token another process changes, and kept logins that belong to the page that made them.
#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

constexpr const char* kPin = "12345678";
constexpr const char* kSoPin = "87654321";
constexpr const char* kKeyId = "01";
const std::string kText = "Signed where the reply says";

std::string b64(const std::string& s) { return testsupport::runCommand({"openssl", "base64", "-A"}, s).out; }

// A key pair under kKeyId on the token, and a certificate for it; the certificate's DER.
std::string makeSigner(testsupport::SoftHsm& hsm, unsigned long slot, const std::string& name) {
  hsm.generateRsaKey(slot, kPin, name, kKeyId);
  std::string der = hsm.certifyPublicKey(name, hsm.exportPublicKey(slot, kKeyId), "/CN=" + name);
  hsm.importCert(slot, kPin, der, name, kKeyId);
  return testsupport::readFile(der);
}

// Another process removes objects of kKeyId from the token.
void deleteObjects(testsupport::SoftHsm& hsm, unsigned long slot, const std::vector<std::string>& types) {
  for (const std::string& type : types) {
    auto r =
        hsm.run({"pkcs11-tool", "--module", testsupport::SoftHsm::kModulePath, "--slot", std::to_string(slot),
                 "--login", "--pin", kPin, "--delete-object", "--type", type, "--id", kKeyId});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
  }
}

// Whether openssl verifies the reply's signature over kText with the public key of the certificate it
// names.
::testing::AssertionResult signedByNamedCertificate(const testsupport::TempDir& dir,
                                                    const nlohmann::json& j) {
  const std::string cert = j["tq_opSignerCertificate"], sig = j["tq_opSignature"];
  if (cert.empty() || sig.empty()) return ::testing::AssertionFailure() << "no certificate or signature";
  testsupport::writeFile(dir.file("text"), kText);
  testsupport::writeFile(dir.file("cert.der"),
                         testsupport::runCommand({"openssl", "base64", "-d", "-A"}, cert).out);
  testsupport::writeFile(dir.file("sig"),
                         testsupport::runCommand({"openssl", "base64", "-d", "-A"}, sig).out);
  auto r = testsupport::runCommand({"openssl", "x509", "-inform", "DER", "-in", dir.file("cert.der"),
                                    "-pubkey", "-noout", "-out", dir.file("pub.pem")});
  if (r.exitCode != 0) return ::testing::AssertionFailure() << r.describe();
  r = testsupport::runCommand({"openssl", "dgst", "-sha256", "-verify", dir.file("pub.pem"), "-signature",
                               dir.file("sig"), dir.file("text")});
  if (r.exitCode != 0) return ::testing::AssertionFailure() << r.describe();
  return ::testing::AssertionSuccess();
}

std::string certText(const std::string& der) { return b64(der); }

const char kMech[] =
    R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 3, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";

std::string signBody(int kind, int logoutAfter) {
  return "{\"tq_ipSignMethodType\": " + std::to_string(kind) +
         ", \"tq_ipLogoutAfterSign\": " + std::to_string(logoutAfter) +
         ", \"tq_ipTbsType\": 0, \"tq_ipTbsHashAlg\": 0, \"tq_ipTbs\": \"" + b64(kText) +
         "\", \"tq_ipUsage\": \"\", \"tq_ipSignerKeyId\": \"" + kKeyId + "\"}";
}

// A web API program over the real core library with SoftHSM2 bound.
std::unique_ptr<Program> startBound(const std::string& dialogScript = "") {
  auto p = std::make_unique<Program>("mirabexwebapi_gui", Program::Core::Real);
  p->config += std::string("TQ_KEEP_SESSION=\"true\"\nTQ_CRYPTOKI_ALLOW=\"") +
               testsupport::SoftHsm::kModulePath + "\"\n";
  p->dialogScript = dialogScript;
  if (!p->start()) return nullptr;
  EXPECT_EQ(p->post("TQ_InitVXE", "").json()["tq_opErrorCode"], 0);
  EXPECT_EQ(p->post("TQ_SetCryptoki", std::string(R"({"tq_ipCryptokiType": 0, "tq_ipCryptoki": ")") +
                                          testsupport::SoftHsm::kModulePath + "\"}")
                .json()["tq_opErrorCode"],
            0);
  return p;
}

nlohmann::json sign(Program& p, int kind, int logoutAfter, const std::vector<std::string>& headers = {}) {
  EXPECT_EQ(p.post("TQ_SetSignMech", kMech, headers).json()["tq_opErrorCode"], 0);
  return p.post("TQ_Sign", signBody(kind, logoutAfter), headers).json();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Two tokens hold a key under the same ID: the silent match signs with the logged-in token's key and
// names that token's certificate.
TEST(KeptSession, TwoTokensSharingAKeyIdSignWithTheLoggedInOne) {
  testsupport::SoftHsm hsm;
  std::map<std::string, std::string> certOf;  // by token label
  for (const char* label : {"token one", "token two"})
    certOf[label] = makeSigner(hsm, hsm.initToken(label, kSoPin, kPin), std::string("Signer of ") + label);
  for (int slot : {1, 0}) {
    SCOPED_TRACE("logged in to slot " + std::to_string(slot));
    auto p = startBound();
    ASSERT_TRUE(p);
    const std::string label =
        p->post("TQ_GetSlotInfo", "{\"tq_ipSlotId\": " + std::to_string(slot) + "}").json()["tq_opLabel"];
    ASSERT_EQ(certOf.count(label), 1u) << label;
    auto j = p->post("TQ_Login", "{\"tq_ipUserType\": 1, \"tq_ipSlotId\": " + std::to_string(slot) +
                                     ", \"tq_ipPincode\": \"" + kPin + "\"}")
                 .json();
    ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
    for (int kind : {2, 0}) {
      j = sign(*p, kind, 0);
      ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
      EXPECT_EQ(j["tq_opSignerCertificate"], certText(certOf[label]));
      EXPECT_EQ(j["tq_opTokenInfo"]["tq_opSlotId"], slot);
      EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
    }
  }
  // A page logged in to both tokens and then out of one: another page's login to the other meets the
  // token's PIN check, not the first page's login ("already logged in" would pass any PIN).
  auto p = startBound();
  ASSERT_TRUE(p);
  const std::vector<std::string> a = {"Origin: https://a.example"}, b = {"Origin: https://b.example"};
  auto login = [&](int slot, const std::string& pin, const std::vector<std::string>& origin) {
    return p
        ->post("TQ_Login",
               "{\"tq_ipUserType\": 1, \"tq_ipSlotId\": " + std::to_string(slot) + ", \"tq_ipPincode\": \"" +
                   pin + "\"}",
               origin)
        .json()["tq_opErrorCode"];
  };
  ASSERT_EQ(login(0, kPin, a), 0);
  ASSERT_EQ(login(1, kPin, a), 0);
  ASSERT_EQ(p->post("TQ_Logout", R"({"tq_ipSlotId": 1})", a).json()["tq_opErrorCode"], 0);
  EXPECT_EQ(login(0, "00000000", b), 160);  // CKR_PIN_INCORRECT
  EXPECT_EQ(login(0, kPin, b), 0);
}

// Between two signatures of a kept session another process replaces the key and certificate under the
// signer's key ID, renews the certificate over the same key, or removes the certificate: the next reply
// names the certificate the token holds now, and its signature verifies with it (none when removed).
enum class Change { NewKey, Renewed, Removed };
static void keptSessionSeesAnotherProcessChange(Change change) {
  testsupport::SoftHsm hsm;
  const unsigned long slot = hsm.initToken("kept token", kSoPin, kPin);
  const std::string first = makeSigner(hsm, slot, "First Signer");
  auto p = startBound(std::string("choose 0\npin ") + kPin + "\npress sign\n");
  ASSERT_TRUE(p);
  // The first signature logs in through the panel; the second signs in the kept session.
  for (int i = 0; i < 2; ++i) {
    auto j = sign(*p, 3, 0);
    ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
    EXPECT_EQ(j["tq_opSignerCertificate"], certText(first));
  }
  std::string second;
  if (change == Change::NewKey) {
    deleteObjects(hsm, slot, {"cert", "privkey", "pubkey"});
    second = makeSigner(hsm, slot, "Second Signer");
  } else if (change == Change::Removed) {
    deleteObjects(hsm, slot, {"cert"});
    // The token holds no certificate to sign under any more: no reply names the old one.
    for (int i = 0; i < 2; ++i) {
      auto j = sign(*p, 3, 0);
      EXPECT_NE(j["tq_opErrorCode"], 0) << j.dump();
      EXPECT_EQ(j["tq_opSignerCertificate"], "") << j.dump();
      EXPECT_EQ(j["tq_opSignature"], "") << j.dump();
    }
    return;
  } else {
    deleteObjects(hsm, slot, {"cert"});
    std::string der =
        hsm.certifyPublicKey("Renewed Signer", hsm.exportPublicKey(slot, kKeyId), "/CN=Renewed Signer");
    hsm.importCert(slot, kPin, der, "Renewed Signer", kKeyId);
    second = testsupport::readFile(der);
  }
  for (int i = 0; i < 2; ++i) {
    auto j = sign(*p, 3, 0);
    ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
    EXPECT_EQ(j["tq_opSignerCertificate"], certText(second));
    EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
  }
  EXPECT_EQ(count("\n" + p->dialogTranscript(), "\nopen "), 1u)
      << "one panel: the others signed in the kept session";
}

TEST(KeptSession, AnotherProcessReplacingKeyAndCertificateIsSeenBeforeTheNextSignature) {
  keptSessionSeesAnotherProcessChange(Change::NewKey);
}

TEST(KeptSession, AnotherProcessRenewingTheCertificateIsSeenBeforeTheNextSignature) {
  keptSessionSeesAnotherProcessChange(Change::Renewed);
}

TEST(KeptSession, AnotherProcessRemovingTheCertificateIsSeenBeforeTheNextSignature) {
  keptSessionSeesAnotherProcessChange(Change::Removed);
}

// A kept login belongs to the page whose request made it. Another origin, and a request without one,
// meet the login path as if none were kept: a silent kind is not signed, a panel kind shows the panel;
// whatever they do, the first page still signs silently afterwards.
TEST(KeptSession, AKeptLoginSignsOnlyForThePageThatMadeIt) {
  testsupport::SoftHsm hsm;
  const unsigned long slot = hsm.initToken("shared token", kSoPin, kPin);
  const std::string cert = makeSigner(hsm, slot, "Page Signer");
  // A's panel signs; B closes its panel; B's own login is made in its panel and logged out after.
  auto p = startBound(std::string("choose 0\npin ") + kPin + "\npress sign\npress close\nanswer yes\n" +
                      "choose 0\npin " + kPin + "\npress sign\n");
  ASSERT_TRUE(p);
  const std::vector<std::string> a = {"Origin: https://a.example"}, b = {"Origin: https://b.example"};
  auto j = sign(*p, 3, 0, a);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_EQ(p->post("TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0})", a).json()["tq_opState"], 3);

  // A text enciphered with the token's public key, which only a login may decipher.
  auto cryptMech = [](int op) {
    return "{\"tq_ipOperationType\": " + std::to_string(op) +
           ", \"tq_ipCryptType\": 1, \"tq_ipCryptFormat\": 1, \"tq_ipCryptMech\": 1, \"tq_ipCipherAlg\": -1, "
           "\"tq_ipCryptMechParam1\": \"\", \"tq_ipCryptMechParam2\": \"\"}";
  };
  auto doCrypt = [](int op, const std::string& input, size_t length) {
    return "{\"tq_ipOperationType\": " + std::to_string(op) +
           ", \"tq_ipKeyHandle\": 0, \"tq_ipSlotId\": 0, \"tq_ipPincode\": \"\", \"tq_ipKeyId\": \"" +
           kKeyId + "\", \"tq_ipRecipsCerts\": \"\", \"tq_ipInputDataType\": 0, \"tq_ipInputData\": \"" +
           input + "\", \"tq_ipInputDataLen\": " + std::to_string(length) + "}";
  };
  auto decipher = [&](const std::string& cipher, const std::vector<std::string>& headers) {
    EXPECT_EQ(p->post("TQ_SetCryptMech", cryptMech(1), headers).json()["tq_opErrorCode"], 0);
    return p->post("TQ_DoCrypt", doCrypt(1, b64(cipher), b64(cipher).size() * 3 / 4 - 2), headers).json();
  };
  const std::string secret = "for the page that logged in";
  ASSERT_EQ(p->post("TQ_SetCryptMech", cryptMech(0), a).json()["tq_opErrorCode"], 0);
  const std::string cipher =
      p->post("TQ_DoCrypt", doCrypt(0, b64(secret), secret.size()), a).json()["tq_opOutputData"];
  ASSERT_FALSE(cipher.empty());

  for (const auto& other : {b, std::vector<std::string>()}) {
    SCOPED_TRACE(other.empty() ? "no origin" : other[0]);
    j = decipher(cipher, other);
    EXPECT_NE(j["tq_opErrorCode"], 0) << j.dump();
    EXPECT_EQ(j["tq_opOutputData"], "");
    // The silent kinds find no login of theirs; nothing is signed.
    for (int kind : {2, 0, 4}) {
      j = sign(*p, kind, 0, other);
      EXPECT_NE(j["tq_opErrorCode"], 0) << kind << ": " << j.dump();
      EXPECT_EQ(j["tq_opSignature"], "") << kind;
    }
    EXPECT_EQ(p->post("TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0})", other).json()["tq_opState"], 2);
    // Logging out does not end the other page's login.
    EXPECT_EQ(p->post("TQ_Logout", R"({"tq_ipSlotId": 0})", other).json()["tq_opErrorCode"].is_number(),
              true);
    j = sign(*p, 3, 0, a);
    ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
    EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
    EXPECT_EQ(decipher(cipher, a)["tq_opOutputData"], secret);
  }
  // A panel kind shows B the panel: closed, then signed with B's own PIN and logged out after.
  j = sign(*p, 3, 0, b);
  EXPECT_EQ(j["tq_opErrorCode"], 2016) << j.dump();
  j = sign(*p, 3, 1, b);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
  EXPECT_EQ(count("\n" + p->dialogTranscript(), "\nopen "), 3u);
  // A still signs silently, with no further panel.
  j = sign(*p, 3, 0, a);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
  EXPECT_EQ(count("\n" + p->dialogTranscript(), "\nopen "), 3u) << p->dialogTranscript();
}

// Pages without an origin of their own (a local file, a sandboxed frame of any site) all send "null":
// a login one of them made is not kept for the next, which meets the panel again.
TEST(KeptSession, ALoginOfAPageWithoutItsOwnOriginEndsWithItsCall) {
  testsupport::SoftHsm hsm;
  const unsigned long slot = hsm.initToken("shared token", kSoPin, kPin);
  makeSigner(hsm, slot, "Local Signer");
  auto p = startBound(std::string("choose 0\npin ") + kPin + "\npress sign\nchoose 0\npin " + kPin +
                      "\npress sign\n");
  ASSERT_TRUE(p);
  const std::vector<std::string> opaque = {"Origin: null"};
  auto j = sign(*p, 3, 0, opaque);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
  EXPECT_EQ(p->post("TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0})", opaque).json()["tq_opState"], 2);
  for (int kind : {2, 0, 4}) {
    j = sign(*p, kind, 0, opaque);
    EXPECT_NE(j["tq_opErrorCode"], 0) << kind << ": " << j.dump();
    EXPECT_EQ(j["tq_opSignature"], "") << kind;
  }
  j = sign(*p, 3, 0, opaque);
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
  EXPECT_EQ(count("\n" + p->dialogTranscript(), "\nopen "), 2u) << p->dialogTranscript();
}

// A login kept for a client without an origin (curl) is that client's alone: a page of another origin,
// or one without an origin of its own, that sends an empty header ahead of its Origin, or more headers
// than are read, is no such client. Every header is read, and a head too large to read whole is refused.
TEST(KeptSession, AnEmptyHeaderOrTooManyHideNoOrigin) {
  testsupport::SoftHsm hsm;
  const unsigned long slot = hsm.initToken("curl token", kSoPin, kPin);
  makeSigner(hsm, slot, "Curl Signer");
  auto p = startBound();
  ASSERT_TRUE(p);
  const std::string url = "http://127.0.0.1:" + std::to_string(p->httpPort()) + "/MirabexWebAPI/";
  auto curl = [&](const std::string& method, const std::string& body, const std::vector<std::string>& headers,
                  std::string* status = nullptr) {
    std::vector<std::string> argv = {"curl", "-s", "-w", "\n%{http_code}", "--data-binary", body};
    for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(url + method);
    std::string out = testsupport::runCommand(argv).out;
    size_t nl = out.rfind('\n');
    if (status) *status = out.substr(nl + 1);
    return nl == 0 || nl == std::string::npos ? nlohmann::json() : webapi_test::parseJson(out.substr(0, nl));
  };
  auto j =
      curl("TQ_Login",
           std::string(R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipPincode": ")") + kPin + "\"}", {});
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  auto silentSign = [&](const std::vector<std::string>& headers, std::string* status = nullptr) {
    curl("TQ_SetSignMech", kMech, headers);
    return curl("TQ_Sign", signBody(2, 0), headers, status);
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("X-Filler-" + std::to_string(i) + ": v");
  many.push_back("Origin: https://b.example");
  const std::vector<std::vector<std::string>> hidden = {
      {"Accept;", "Origin: https://b.example"}, {"Accept;", "Origin: null"}, many};
  for (const auto& headers : hidden) {
    SCOPED_TRACE(headers.size() > 2 ? "many headers" : headers[1]);
    std::string status;
    j = silentSign(headers, &status);
    if (headers.size() > 2) {
      EXPECT_EQ(status, "431");
      continue;
    }
    EXPECT_EQ(status, "200");
    EXPECT_NE(j["tq_opErrorCode"], 0) << j.dump();
    EXPECT_EQ(j["tq_opSignature"], "") << j.dump();
  }
  // The client that logged in still signs silently in its kept session.
  j = silentSign({});
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(signedByNamedCertificate(hsm.dir(), j));
}
