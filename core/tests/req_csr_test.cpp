// Certificate requests built and signed on a SoftHSM2 token, checked with the openssl program and
// pkcs11-tool.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "certs_util.h"
#include "host.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int kUser = 1;
constexpr size_t kRoom = 32768;

std::string run(const std::vector<std::string>& argv, const SoftHsm* hsm = nullptr) {
  auto r = hsm ? hsm->run(argv) : testsupport::runCommand(argv);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  return r.out;
}

std::string sha1Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
  return testsupport::hexEncode(std::string(reinterpret_cast<char*>(d), n));
}

struct Csr {
  int status = Host::kUnset;
  std::vector<char> b64 = std::vector<char>(kRoom, 0);
  std::vector<char> pem = std::vector<char>(kRoom, 0);
};

// A logged-in token "alpha" with the signing settings the token manager uses for requests.
struct CsrBench {
  SoftHsm hsm;
  TempDir dir{"kmtvxe-req"};
  std::unique_ptr<Host> host;
  unsigned long slotId = 0;
  int slot = -1;
  const char* subject[17] = {};
  const char* alt[7] = {};

  explicit CsrBench(bool login = true, bool signMech = true) {
    slotId = hsm.initToken("alpha", "so-alpha", "1111");
    host = std::make_unique<Host>(dir.path());
    slot = host->startAndIndexTokens(SoftHsm::kModulePath)["alpha"];
    if (login) {
      EXPECT_EQ(host->login(kUser, slot, "1111"), 0);
    }
    if (signMech) {
      EXPECT_EQ(setSignMech(), 0);
    }
    subject[1] = "Req Holder";
  }
  int setSignMech(int format = 1, int hash = 0, int mech = 1) {
    int st = Host::kUnset;
    host->fn<setSignMech_fn>("setSignMech")(format, hash, mech, nullptr, &st);
    return st;
  }
  Csr ex(const char* keyId, int bits, const char* ku, const char* eku, int reset = 0,
         const char* const* subj = nullptr, bool useSubj = true) {
    Csr c;
    host->fn<exGenCSR_fn>("exGenCSR")(keyId, useSubj ? (subj ? subj : subject) : nullptr, alt, bits, 0, 0,
                                      reset, ku, eku, c.b64.data(), c.pem.data(), &c.status);
    return c;
  }
  Csr gen(const char* keyId, int bits, int reset = 0) {
    Csr c;
    host->fn<genCSR_fn>("genCSR")(keyId, subject, alt, bits, 0, 0, reset, c.b64.data(), c.pem.data(),
                                  &c.status);
    return c;
  }
  // openssl's view of a request, which must carry a self-signature that verifies. Its verdict is
  // the printed "verify OK": the exit status is 0 for a bad signature too.
  std::string reqText(const Csr& c) {
    std::string path = dir.file("req.pem");
    testsupport::writeFile(path, std::string(c.pem.data()));
    auto r = testsupport::runCommand({"openssl", "req", "-in", path, "-verify", "-noout", "-text"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.describe();
    return r.out;
  }
  // A key pair made outside the token (openssl genpkey options), written to it under idHex; the
  // public key object comes from pubFrom's key, which is the same pair unless another name is given.
  void importPair(const std::string& name, const std::vector<std::string>& opts, const std::string& idHex,
                  const std::string& pubFrom = "") {
    auto make = [&](const std::string& n) {
      std::vector<std::string> argv = {"openssl", "genpkey", "-algorithm",
                                       "RSA",     "-out",    dir.file(n + ".pem")};
      argv.insert(argv.end(), opts.begin(), opts.end());
      run(argv);
      run({"openssl", "pkey", "-in", dir.file(n + ".pem"), "-outform", "DER", "-out", dir.file(n + ".der")});
      run({"openssl", "pkey", "-in", dir.file(n + ".pem"), "-pubout", "-outform", "DER", "-out",
           dir.file(n + ".pub.der")});
    };
    make(name);
    const std::string pub = pubFrom.empty() ? name : pubFrom;
    if (pub != name) make(pub);
    hsm.importPrivateKey(slotId, "1111", dir.file(name + ".der"), name, idHex);
    run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(slotId), "--login",
         "--pin", "1111", "--write-object", dir.file(pub + ".pub.der"), "--type", "pubkey", "--id", idHex,
         "--label", name},
        &hsm);
  }
  std::string objects() {
    return run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(slotId), "--login",
                "--pin", "1111", "--list-objects"},
               &hsm);
  }
};

std::string afterLine(const std::string& text, const std::string& head) {
  size_t at = text.find(head);
  if (at == std::string::npos) return "";
  at = text.find('\n', at);
  size_t end = text.find('\n', at + 1);
  std::string line = text.substr(at + 1, end - at - 1);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

TEST(ReqCsr, NewPairRequestIsSignedByTheTokenKeyAndNamesItsId) {
  CsrBench b;
  const char* subj[17] = {"IR",       "Req Holder", "Org",   "Unit",  "Tehran", "City",  "h@example.org",
                          nullptr,    nullptr,      nullptr, nullptr, nullptr,  nullptr, nullptr,
                          "10.9.9.9", "secret-pw"};
  b.alt[0] = "a, b";
  b.alt[2] = "c@example.org";
  b.alt[4] = "u@example.org";
  Csr c = b.ex("", 1024, "", "", 0, subj);
  ASSERT_EQ(c.status, 0);

  // Both forms hold the same DER; the Base64 is one line with its terminator, the PEM has no terminator
  // of its own beyond the caller's zeroed room.
  std::string b64(c.b64.data());
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  std::string pem(c.pem.data());
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  std::string body;
  for (size_t at = pem.find('\n') + 1; pem.compare(at, 5, "-----") != 0; at = pem.find('\n', at) + 1)
    body += pem.substr(at, pem.find('\n', at) - at);
  EXPECT_EQ(b64, body);

  std::string text = b.reqText(c);
  EXPECT_NE(text.find("C = IR, ST = Tehran, L = City, O = Org, OU = Unit, CN = Req Holder"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("10.9.9.9"), std::string::npos) << "the IP entry never reaches the subject";
  EXPECT_NE(text.find("secret-pw"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  // Items are passed on as given ("a, b" becomes "DNS:a,DNS: b"); OpenSSL's list reader drops the blank.
  std::string san = afterLine(text, "X509v3 Subject Alternative Name");
  EXPECT_NE(san.find("DNS:a, DNS:b, email:c@example.org, othername:"), std::string::npos) << san;
  EXPECT_NE(san.find("u@example.org"), std::string::npos) << san;
  EXPECT_EQ(text.find("Key Usage"), std::string::npos);

  // Both keys carry the SHA-1 of the RSAPublicKey as CKA_ID and the commonName as label.
  std::string reqPath = b.dir.file("req.pem"), rsaDer = b.dir.file("rsapub.der");
  run({"openssl", "req", "-in", reqPath, "-noout", "-pubkey", "-out", b.dir.file("pub.pem")});
  run({"openssl", "rsa", "-pubin", "-in", b.dir.file("pub.pem"), "-RSAPublicKey_out", "-outform", "DER",
       "-out", rsaDer});
  std::string id = sha1Hex(testsupport::readFile(rsaDer));
  std::string objs = b.objects();
  size_t first = objs.find("ID:         " + id), second = objs.find("ID:         " + id, first + 1);
  EXPECT_NE(first, std::string::npos) << objs;
  EXPECT_NE(second, std::string::npos) << objs;
  EXPECT_NE(objs.find("label:      Req Holder"), std::string::npos) << objs;
}

TEST(ReqCsr, ExistingPairWithUsagesAndResetSettings) {
  CsrBench b;
  b.hsm.generateRsaKey(b.slotId, "1111", "old", "a1", 2048);
  std::string before = testsupport::readFile(b.hsm.exportPublicKey(b.slotId, "a1"));
  Csr c = b.ex("a1", 0, "critical,digitalSignature,nonRepudiation", "clientAuth", 1);
  ASSERT_EQ(c.status, 0);
  std::string text = b.reqText(c);
  EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
  EXPECT_EQ(afterLine(text, "X509v3 Key Usage"), "Digital Signature, Non Repudiation");
  EXPECT_EQ(afterLine(text, "X509v3 Extended Key Usage"), "TLS Web Client Authentication");

  // The request carries the existing key, whose CKA_ID is now the key identifier.
  run({"openssl", "req", "-in", b.dir.file("req.pem"), "-noout", "-pubkey", "-out", b.dir.file("p.pem")});
  run({"openssl", "pkey", "-pubin", "-in", b.dir.file("p.pem"), "-outform", "DER", "-out",
       b.dir.file("p.der")});
  EXPECT_EQ(testsupport::readFile(b.dir.file("p.der")), before);
  EXPECT_EQ(b.objects().find("ID:         a1"), std::string::npos);

  // resetSignMech spent the settings.
  EXPECT_EQ(b.gen("", 1024).status, 514);
  ASSERT_EQ(b.setSignMech(), 0);
  EXPECT_EQ(b.gen("", 1024).status, 0);
}

TEST(ReqCsr, ExistingPairKeepsItsOwnExponent) {
  CsrBench b;
  b.importPair("e3", {"-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt", "rsa_keygen_pubexp:3"}, "e3");
  Csr c = b.ex("e3", 0, "", "");
  ASSERT_EQ(c.status, 0);
  std::string text = b.reqText(c);
  EXPECT_NE(text.find("Exponent: 3 (0x3)"), std::string::npos) << text;
  // The key identifier is that of the key as it is, exponent 3 included.
  run({"openssl", "rsa", "-in", b.dir.file("e3.pem"), "-RSAPublicKey_out", "-outform", "DER", "-out",
       b.dir.file("e3.rsapub.der")});
  std::string id = sha1Hex(testsupport::readFile(b.dir.file("e3.rsapub.der")));
  EXPECT_NE(b.objects().find("ID:         " + id), std::string::npos);
}

// A public key object that is not the private key's partner: the token's signature cannot verify
// under the key the request carries, and the request is refused instead of handed out.
TEST(ReqCsr, RequestThatDoesNotVerifyIsRefused) {
  CsrBench b;
  b.importPair("signer", {"-pkeyopt", "rsa_keygen_bits:2048"}, "c4", "stranger");
  Csr c = b.ex("c4", 0, "", "");
  EXPECT_EQ(c.status, 538);
  EXPECT_EQ(c.b64[0], 0);
  EXPECT_EQ(c.pem[0], 0);
}

TEST(ReqCsr, RefusalsLeaveOutputsAndTokenAlone) {
  CsrBench b;
  std::string longPw(128, 'p');
  const char* pwSubj[17] = {nullptr, "x"};
  pwSubj[15] = longPw.c_str();
  struct Case {
    const char* what;
    const char* keyId;
    int bits;
    const char* dns;
    const char* ip;
    const char* ku;
    const char* eku;
    const char* const* subj;
    int expected;
  } cases[] = {
      {"odd modulus size", "", 3072, nullptr, nullptr, "", "", nullptr, 536},
      {"key ID not hex", "zz", 0, nullptr, nullptr, "", "", nullptr, 1021},
      {"no such key", "abcd", 0, nullptr, nullptr, "", "", nullptr, 503},
      {"IP item not an address", "", 1024, nullptr, "10.0.0.1,host", "", "", nullptr, 1081},
      {"line break in key usage", "", 1024, nullptr, nullptr, "digitalSignature\nbasicConstraints=CA:TRUE",
       "", nullptr, 1081},
      {"CR in extended key usage", "", 1024, nullptr, nullptr, "", "clientAuth\r", nullptr, 1081},
      {"line break in a DNS list", "", 1024, "a\nkeyUsage=cRLSign", nullptr, "", "", nullptr, 1081},
      {"unknown usage name", "", 1024, nullptr, nullptr, "flying", "", nullptr, 1081},
      {"challenge of 128 characters", "", 1024, nullptr, nullptr, "", "", pwSubj, 1083},
  };
  std::string objectsBefore = b.objects();
  for (const auto& k : cases) {
    b.alt[0] = k.dns;
    b.alt[1] = k.ip;
    Csr c = b.ex(k.keyId, k.bits, k.ku, k.eku, 0, k.subj);
    EXPECT_EQ(c.status, k.expected) << k.what;
    EXPECT_EQ(c.b64[0], 0) << k.what;
    EXPECT_EQ(c.pem[0], 0) << k.what;
  }
  EXPECT_EQ(b.objects(), objectsBefore) << "no refusal above reaches the token";
  b.alt[0] = b.alt[1] = nullptr;
  EXPECT_EQ(b.ex("", 1024, "", "", 0, nullptr, false).status, 535);
  // A DNS list that expands beyond its work area.
  std::string many(1400, ',');
  b.alt[0] = many.c_str();
  EXPECT_EQ(b.ex("", 1024, "", "", 0).status, 1081);
}

TEST(ReqCsr, NewPairFlagsAndMechanism) {
  CsrBench b;
  Csr c;
  b.host->fn<genCSR_fn>("genCSR")("", b.subject, nullptr, 1024, 0, 1, 0, c.b64.data(), c.pem.data(),
                                  &c.status);
  ASSERT_EQ(c.status, 0);
  std::string objs = b.objects();
  size_t priv = objs.find("Private Key Object");
  ASSERT_NE(priv, std::string::npos) << objs;
  std::string access = afterLine(objs.substr(priv), "Usage:");
  EXPECT_NE(access.find("extractable"), std::string::npos) << access;
  EXPECT_EQ(access.find("never extractable"), std::string::npos) << access;
  EXPECT_EQ(access.find("sensitive"), std::string::npos) << access;

  // The module has no X9.31 generator: its CKR_MECHANISM_INVALID comes back as the status.
  Csr x;
  b.host->fn<genCSR_fn>("genCSR")("", b.subject, nullptr, 1024, 1, 0, 0, x.b64.data(), x.pem.data(),
                                  &x.status);
  EXPECT_EQ(x.status, 0x70);
}

// The module keeps its token store for the life of the process: one bench per test.
TEST(ReqCsr, NeedsSigningSettings) {
  CsrBench b(true, false);
  EXPECT_EQ(b.gen("", 1024).status, 514);
}

TEST(ReqCsr, NeedsLogin) {
  CsrBench b(false, true);
  EXPECT_EQ(b.gen("", 1024).status, 513);
}

TEST(ReqCsr, NeedsStart) {
  TempDir dir("kmtvxe-req-cold");
  Host host(dir.path());
  const char* subject[16] = {nullptr, "x"};
  std::vector<char> b64(kRoom), pem(kRoom);
  int st = Host::kUnset;
  host.fn<genCSR_fn>("genCSR")("", subject, nullptr, 1024, 0, 0, 0, b64.data(), pem.data(), &st);
  EXPECT_EQ(st, 511);
}

TEST(ReqCsr, PkcsSevenFormatIsRefusedBySigning) {
  CsrBench b;
  ASSERT_EQ(b.setSignMech(2, 2, 1), 0);
  EXPECT_EQ(b.gen("", 1024).status, 541);
}

}  // namespace
