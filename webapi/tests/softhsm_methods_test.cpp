// The methods end to end over the real core library and a SoftHSM2 token, checked with openssl and
// pkcs11-tool: tokens and login, listings, key generation and deletion, random data, encryption,
// a certificate request and certificate orders; and the junction bound under its installed name.
#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "softhsm_token.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

// The PIN and key ID are taken from the token's own definition, so the requests sent below and the
// token they run against cannot drift apart.
constexpr const char* kPin = webapi_test::SignerToken::kPin;
constexpr const char* kKeyId = webapi_test::SignerToken::kKeyId;
using Token = webapi_test::SignerToken;

// The -A option keeps the output on one line. The result is pasted straight into JSON string
// literals, where a raw line break would make the body invalid.
std::string b64(const std::string& s) { return testsupport::runCommand({"openssl", "base64", "-A"}, s).out; }

// Checks the reply's error code, 0 unless the caller expects another. The check is an EXPECT, so a
// failure is recorded and the reply still goes back for the caller's own checks. The message is
// cut to 600 characters because some replies carry whole certificates.
nlohmann::json call(Program& p, const std::string& method, const std::string& body, int code = 0) {
  auto j = p.post(method, body).json();
  EXPECT_EQ(j["tq_opErrorCode"], code) << method << ": " << j.dump().substr(0, 600);
  return j;
}

// The program comes back configured but not started, so a test can still add files before start().
// The allow list holds the same module path the tests bind; a path outside it is refused by
// TQ_SetCryptoki.
std::unique_ptr<Program> startProgram(const std::string& extraConfig = "") {
  auto p = std::make_unique<Program>("mirabexwebapi_gui", Program::Core::Real);
  p->config += std::string("TQ_KEEP_SESSION=\"true\"\nTQ_CRYPTOKI_ALLOW=\"") +
               testsupport::SoftHsm::kModulePath + "\"\n" + extraConfig;
  return p;
}

// Requests sign a DigestInfo they made themselves; orders are signed over SHA-1.
const char kSignDigestInfo[] =
    R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 0, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";
const char kSignSha1[] =
    R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 2, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";

// An op of 0 encrypts and 1 decrypts. The operation is part of the stored settings, so the test
// sets them again when it changes direction.
std::string cryptMech(int op) {
  return R"({"tq_ipOperationType": )" + std::to_string(op) +
         R"(, "tq_ipCryptType": 1, "tq_ipCryptFormat": 1, "tq_ipCryptMech": 1, "tq_ipCipherAlg": -1, )"
         R"("tq_ipCryptMechParam1": "", "tq_ipCryptMechParam2": ""})";
}

// The input is base64, while length counts the bytes behind it: the 20-byte secret travels as 28
// characters with length 20. The PIN is empty, so using the private key relies on an earlier
// TQ_Login.
std::string doCrypt(int op, const std::string& input, size_t length) {
  return R"({"tq_ipOperationType": )" + std::to_string(op) +
         R"(, "tq_ipKeyHandle": 0, "tq_ipSlotId": 0, "tq_ipPincode": "", "tq_ipKeyId": ")" + kKeyId +
         R"(", "tq_ipRecipsCerts": "", "tq_ipInputDataType": 0, "tq_ipInputData": ")" + input +
         R"(", "tq_ipInputDataLen": )" + std::to_string(length) + "}";
}

}  // namespace

// One long run in one program, because later steps use what earlier ones left: the login serves
// the key and order calls, the certificate from the listing becomes the RA certificate of both
// orders, and the issue order carries the request made by TQ_GenCSR. Check these links before
// moving a step.
TEST(SoftHsmMethods, TokenKeysCryptRequestAndOrders) {
  // Declared before the program so that the token exists when the program starts and, with
  // destruction in reverse order, outlives it.
  Token token;
  auto program = startProgram();
  Program& p = *program;
  ASSERT_TRUE(p.start());
  call(p, "TQ_InitVXE", "");
  call(p, "TQ_SetCryptoki",
       std::string(R"({"tq_ipCryptokiType": 0, "tq_ipCryptoki": ")") + testsupport::SoftHsm::kModulePath +
           "\"}");

  // Slots, tokens and login.
  EXPECT_GE(call(p, "TQ_GetSlotCount", "")["tq_opSlotCount"], 1);
  auto j = call(p, "TQ_GetSlotInfo", R"({"tq_ipSlotId": 0})");
  // PKCS#11 pads a token label with spaces to 32 characters; the exact match shows that the reply
  // has them removed.
  EXPECT_EQ(j["tq_opLabel"], "web token");
  EXPECT_EQ(call(p, "TQ_CheckToken", R"({"tq_ipSlotId": 0})")["tq_opPresent"], 1);
  call(p, "TQ_Login",
       std::string(R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipPincode": ")") + kPin + "\"}");
  // In PKCS#11, state 3 is a read/write session with the user logged in. After the logout at the
  // end the same call must give 2, a read/write session without a login.
  EXPECT_EQ(call(p, "TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0})")["tq_opState"], 3);

  // Certificates listed and decoded by openssl.
  j = call(p, "TQ_GetCerts", R"({"tq_ipSlotId": 0})");
  std::string certs = j["tq_opCerts"];
  ASSERT_FALSE(certs.empty());
  // The listing ends each entry with a semicolon, as the key IDs below show, so the text before
  // the first one is a single certificate.
  const std::string cert = certs.substr(0, certs.find(';'));
  // The ID was given to the token as a1b2c3d4; the listing returns it in upper case.
  EXPECT_EQ(j["tq_opKeyIDs"], "A1B2C3D4;");
  std::string der = token.hsm.dir().file("listed.der");
  testsupport::writeFile(der, testsupport::runCommand({"openssl", "base64", "-d", "-A"}, cert).out);
  auto r = testsupport::runCommand({"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-subject"});
  EXPECT_NE(r.out.find("Web Signer"), std::string::npos) << r.describe();
  EXPECT_EQ(call(p, "TQ_GetCN", "{\"tq_ipCertificate\": \"" + cert + "\"}")["tq_opCN"], "Web Signer");

  // A key pair and a secret key, seen by pkcs11-tool, then deleted.
  j = call(
      p, "TQ_GenKeyPair",
      R"({"tq_ipKeyLabel": "web pair", "tq_ipKeyLen": 2048, "tq_ipX931GenKey": 0, "tq_ipExtractable": 0, )"
      R"("tq_ipSensitive": 1})");
  // The program picks the ID of the new pair. It is kept because both halves are deleted by it
  // further down.
  const std::string pairId = j["tq_opKeyId"];
  ASSERT_FALSE(pairId.empty());
  EXPECT_EQ(j["tq_opSlotId"], 0);
  j = call(
      p, "TQ_GenSymmetricKey",
      R"({"tq_ipKeyGenMech": 2, "tq_ipKeyLabel": "", "tq_ipKeyLen": 256, "tq_ipExtractable": 0, "tq_ipSensitive": 1})");
  const int aesHandle = j["tq_opKeyHandle"];
  // Zero is the invalid object handle in PKCS#11, so it cannot stand for a created key.
  EXPECT_NE(aesHandle, 0);
  // The list comes from pkcs11-tool, a separate process with its own login. It can see only
  // objects stored on the token, so finding the keys there shows that they are not mere session
  // objects.
  std::string objects = token.objects();
  EXPECT_NE(objects.find("web pair"), std::string::npos) << objects;
  EXPECT_NE(objects.find("AES secret key"), std::string::npos) << objects;
  j = call(p, "TQ_GetSecKeyHandle", "");
  // The key was generated with an empty label, so this name is the default the program gave it.
  EXPECT_EQ(j["tq_opKeyLabel"], "AES secret key");
  EXPECT_EQ(j["tq_opKeyHandle"][0], aesHandle);
  // The two halves of the pair share one ID but are separate objects, so each type needs its own
  // deletion. The secret key is then deleted by handle, with the ID left empty.
  for (int type : {0, 1})
    call(p, "TQ_DeleteObject",
         "{\"tq_ipObjectType\": " + std::to_string(type) + ", \"tq_ipObjectKeyID\": \"" + pairId +
             "\", \"tq_ipObjectHandle\": 0}");
  call(p, "TQ_DeleteObject",
       R"({"tq_ipObjectType": 3, "tq_ipObjectKeyID": "", "tq_ipObjectHandle": )" + std::to_string(aesHandle) +
           "}");
  objects = token.objects();
  EXPECT_EQ(objects.find("web pair"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("AES secret key"), std::string::npos) << objects;

  // Random data in software and on the token; a digest on the token.
  EXPECT_EQ(call(p, "TQ_GetRandom", R"({"tq_ipSize": 16})")["tq_opHexRnadomString"].get<std::string>().size(),
            32u);
  EXPECT_EQ(call(p, "TQ_GenRandom", R"({"tq_ipSlotId": 0, "tq_ipSize": 8})")["tq_opHexRnadomString"]
                .get<std::string>()
                .size(),
            16u);
  // The expected value is the SHA-256 digest of the five bytes of "hello", so algorithm 3 is
  // SHA-256 and the data goes in as plain text, not base64.
  EXPECT_EQ(call(p, "TQ_GenHashByToken",
                 R"({"tq_ipSlotId": 0, "tq_ipHashAlg": 3, "tq_ipDataLen": 5, "tq_ipData": "hello"})")
                ["tq_opHexDigest"],
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // Encrypt with the token's public key, then decrypt with its private key.
  call(p, "TQ_SetCryptMech", cryptMech(0));
  const std::string secret = "secret for the token";
  j = call(p, "TQ_DoCrypt", doCrypt(0, b64(secret), secret.size()));
  const std::string cipher = j["tq_opOutputData"];
  ASSERT_FALSE(cipher.empty());
  call(p, "TQ_SetCryptMech", cryptMech(1));
  // The length is worked out from the base64 text, where four characters carry three bytes. Taking
  // off 2 is exact when the text ends in two padding characters: 256 bytes make 344 characters,
  // 344 * 3 / 4 is 258, and 258 - 2 is 256.
  j = call(p, "TQ_DoCrypt", doCrypt(1, b64(cipher), b64(cipher).size() * 3 / 4 - 2));
  EXPECT_EQ(j["tq_opOutputData"], secret);
  EXPECT_EQ(j["tq_opOutputDataBase64"], b64(secret));

  // A request for a new key pair that openssl verifies.
  call(p, "TQ_SetSignMech", kSignDigestInfo);
  j = call(p, "TQ_GenCSR",
           R"({"tq_ipKeyId": "", "tq_ipProfile": ["IR", "Web Request"], "tq_ipSubAltName": [], )"
           R"("tq_ipKeyLen": 2048, "tq_ipX931GenKey": 0, "tq_ipExtractable": 0})");
  const std::string pem = j["tq_opX509CSR"];
  // This form is pasted into the JSON body of the issue order, which the PEM text with its line
  // breaks could not be; the PEM goes to openssl.
  const std::string csr = j["tq_opCSR"];
  std::string reqFile = token.hsm.dir().file("req.pem");
  testsupport::writeFile(reqFile, pem);
  r = testsupport::runCommand({"openssl", "req", "-in", reqFile, "-noout", "-verify", "-subject"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // Both output streams are searched, so the check does not depend on which one openssl writes its
  // verdict to.
  EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.describe();
  EXPECT_NE(r.out.find("Web Request"), std::string::npos) << r.describe();

  // An issue order for that request, signed on the token by the RA key, read back by the core.
  call(p, "TQ_SetSignMech", kSignSha1);
  j = call(p, "TQ_GenCertIssueReq",
           R"({"tq_ipAddInfo": [], "tq_ipCSR": ")" + csr +
               R"(", "tq_ipUsage": "sign", "tq_ipDuration": 365, "tq_ipSlotId": 0, "tq_ipRACert": ")" + cert +
               R"(", "tq_ipLogoutAfterSign": 0})");
  EXPECT_FALSE(j["tq_opCertIssueReq"].get<std::string>().empty());
  EXPECT_TRUE(p.hasRecord(4, "Information Of The Order :: \n"));
  // A renewal order for the same certificate.
  call(p, "TQ_SetSignMech", kSignSha1);
  // The signer certificate plays both parts here: it is the one to renew and the RA certificate
  // that signs the order. The issue order before it asked for no logout, so the login is still
  // there.
  j = call(p, "TQ_GenCertReReq",
           R"({"tq_ipParams": [")" + cert +
               R"("], "tq_ipReqType": 1, "tq_ipRevokeReason": "", "tq_ipDuration": 365, "tq_ipPass": "pw", )"
               R"("tq_ipSlotId": 0, "tq_ipRACert": ")" +
               cert + R"("})");
  EXPECT_FALSE(j["tq_opCertReReq"].get<std::string>().empty());

  EXPECT_EQ(call(p, "TQ_GetMirabexVersion", "")["tq_opVersion"], "1.4.0.0");
  call(p, "TQ_Logout", R"({"tq_ipSlotId": 0})");
  EXPECT_EQ(call(p, "TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0})")["tq_opState"], 2);
}

TEST(SoftHsmMethods, JunctionBoundByItsInstalledName) {
  Token token;
  auto program = startProgram();
  Program& p = *program;
  // The junction is copied under its installed name before the program starts, and its
  // configuration goes beside it with an allow list of its own, apart from TQ_CRYPTOKI_ALLOW.
  testsupport::writeFile(p.file("kmtvxe_p11junction.so"),
                         testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/kmtvxe_p11junction.so"));
  testsupport::writeFile(p.file("kmtvxe_p11junction.cfg"),
                         std::string("[LOG]\nACTIVE=false\n[Cryptoki]\n") +
                             "ALLOWED_LIBRARY_0=" + testsupport::SoftHsm::kModulePath + "\n");
  ASSERT_TRUE(p.start());
  call(p, "TQ_InitVXE", "");
  // The configuration travels with its escape pairs, which the program turns into line breaks.
  call(p, "TQ_SetCryptoki",
       std::string(R"({"tq_ipCryptokiType": 1, "tq_ipCryptoki": "[Cryptoki]\nLIBRARY_0=)") +
           testsupport::SoftHsm::kModulePath + "\\n\"}");
  // No login comes before this call, so it also shows that the certificate can be listed without a
  // PIN.
  auto j = call(p, "TQ_GetTokenCertsInfo", R"({"tq_ipSlotId": 0})");
  EXPECT_EQ(j["tq_opKeyIDs"], "A1B2C3D4;");
  EXPECT_NE(j["tq_opSubjects"].get<std::string>().find("Web Signer"), std::string::npos);
}
