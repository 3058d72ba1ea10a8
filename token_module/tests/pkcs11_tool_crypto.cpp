// pkcs11-tool in front of tovelin11 for the cryptographic functions: it finds the keys on the simulated
// token, signs and decrypts, and openssl checks the results. It needs the object functions to find
// keys, and skips while the module has none.
#include <openssl/pem.h>

#include <map>

#include "crypto_fixture.h"
#include "testsupport/process.h"

using namespace p11test;
using testsupport::CommandResult;

class ToolCrypto : public CryptoTest {
 protected:
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", modulePath_, "--login", "--pin", "12345678"});
    std::map<std::string, std::string> env;
#ifdef VELMORIN_SANITIZER_RUNTIME
    env["LD_PRELOAD"] = VELMORIN_SANITIZER_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // the host's own leaks are not ours to judge
#endif
    return testsupport::runCommand(args, "", env);
  }
  CommandResult openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runCommand(argv);
  }
  // Gives a key pair the CKA_ID and CKA_LABEL by which a host finds it.
  void name(CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv, uint8_t id, const std::string& label) {
    sim_->withToken("t", [&](tovsim::TokenState& s) {
      for (CK_OBJECT_HANDLE h : {pub, priv}) {
        s.objects[static_cast<uint32_t>(h)].attributes[CKA_ID] = {id};
        s.objects[static_cast<uint32_t>(h)].attributes[CKA_LABEL] = Bytes(label.begin(), label.end());
      }
    });
  }
  // The public key as a PEM file for openssl.
  std::string publicPem(EVP_PKEY* key, const std::string& fileName) {
    const std::string path = dir_->file(fileName);
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    fclose(f);
    return path;
  }
};

TEST_F(ToolCrypto, SignsAndDecryptsForARealHost) {
  startLoggedIn();
  if (f_->C_FindObjectsInit(session_, nullptr, 0) == CKR_FUNCTION_NOT_SUPPORTED)
    GTEST_SKIP() << "the module cannot find objects yet";
  f_->C_FindObjectsFinal(session_);
  Pkey rsa, ec;
  auto [rsaPub, rsaPriv] = rsaPair(2048, rsa);
  name(rsaPub, rsaPriv, 1, "rsa");
  auto [ecPub, ecPriv] = ecPair("P-256", hexBytes("06082A8648CE3D030107"), ec);
  name(ecPub, ecPriv, 2, "ec");
  const std::string data = dir_->file("data"), sig = dir_->file("sig"), enc = dir_->file("enc"),
                    dec = dir_->file("dec");
  testsupport::writeFile(data, "data a host signs and encrypts");

  auto r = tool({"--sign", "-m", "SHA1-RSA-PKCS", "--id", "01", "-i", data, "-o", sig});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  const std::string rsaPem = publicPem(rsa.get(), "rsa.pem");
  r = openssl({"dgst", "-sha1", "-verify", rsaPem, "-signature", sig, data});
  EXPECT_EQ(r.exitCode, 0) << r.describe();

  r = tool(
      {"--sign", "-m", "ECDSA-SHA1", "--id", "02", "--signature-format", "openssl", "-i", data, "-o", sig});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  const std::string ecPem = publicPem(ec.get(), "ec.pem");
  r = openssl({"dgst", "-sha1", "-verify", ecPem, "-signature", sig, data});
  EXPECT_EQ(r.exitCode, 0) << r.describe();

  r = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", rsaPem, "-in", data, "-out", enc, "-pkeyopt",
               "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  r = tool({"--decrypt", "-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--id",
            "01", "-i", enc, "-o", dec});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(testsupport::readFile(dec), "data a host signs and encrypts");
}
