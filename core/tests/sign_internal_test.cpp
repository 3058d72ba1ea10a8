// The signing operation layer linked in directly: the mechanism check, signing by key handle and the
// order signing by certificate, over a real token (SoftHSM2) and checked with the openssl program.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "frame/lock.h"
#include "frame/result_codes.h"
#include "fresh_process.h"
#include "ops/binding.h"
#include "ops/login.h"
#include "ops/objects.h"
#include "ops/sign.h"
#include "ops/sign_check.h"
#include "ops/sign_settings.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe;
using kmtvxe_test::inFreshProcess;
using testsupport::SoftHsm;

namespace {

// Writes the shared settings object directly, without the exported setter's checks. That lets a
// test put in mechanism 3 or MGF hash 7 and see the signing layer itself refuse them. The tests
// below show hash 2 to be SHA-1, hash 3 SHA-256 and 0 no hashing.
void setMech(int format, int hash, int mech, int salt = 0, int mgf = 0) {
  SignMechSettings& s = signMechSettings();
  s.signatureFormat = format;
  s.signHashAlg = hash;
  s.signMechanism = mech;
  s.saltLen = salt;
  s.mgfHashAlg = mgf;
  // Signing returns 514 once this mark is gone, so a test calls setMech again after a call that
  // spent the settings.
  s.isSet = true;
}

std::string md(const EVP_MD* m, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, m, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Read as unsigned char, so byte 0xF0 gives the indexes 15 and 0. A negative char would index in
  // front of the table.
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string unhex(const std::string& h) {
  std::string out;
  // Takes two digits at a time; the bound i + 1 leaves out a single digit at the end, so "a1b"
  // gives the one byte 0xA1.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts whole groups of three bytes, padding included. "QQ==" gives n = 3, and
  // the two '=' signs take it down to the one real byte.
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Put into the mechanism before the check runs, so a test can tell whether checkSignMech wrote a
// mechanism or left it alone.
constexpr CK_MECHANISM_TYPE kUntouched = 0xDEAD;

// Holds copies of everything one check returns, so the assertions can run after the mutex is
// released and the SignMechanism is gone.
struct Check {
  int rc;
  std::vector<unsigned char> digest;
  std::string digestHex, tbsText;
  CK_MECHANISM_TYPE mech = 0;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  bool hasParam = false;
};

Check runCheck(int tbsType, int tbsHash, const std::string& data) {
  Check c;
  SignMechanism m;
  m.mechanism.mechanism = kUntouched;
  // The check reads the shared settings, so the API mutex is held around the call and released
  // before the results are looked at.
  lockApiMutex();
  c.rc = checkSignMech(tbsType, tbsHash, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()), c.digest, c.digestHex, c.tbsText, m);
  unlockApiMutex();
  c.mech = m.mechanism.mechanism;
  if (m.mechanism.pParameter) {
    c.hasParam = true;
    // Copied by value, because the pointer belongs to m, which ends with this function. The tests
    // see a parameter for PSS and none for plain RSA.
    c.pss = *static_cast<CK_RSA_PKCS_PSS_PARAMS*>(m.mechanism.pParameter);
    EXPECT_EQ(m.mechanism.ulParameterLen, sizeof(CK_RSA_PKCS_PSS_PARAMS));
  }
  return c;
}

TEST(SignMechCheck, OutputsAndRefusals) {
  inFreshProcess([] {
    setLibraryStarted();
    const std::string d32 = md(EVP_sha256(), "x");
    // Sign hash 0 means the caller brings the digest; the second argument of runCheck then names
    // its algorithm, here 3 for SHA-256.
    setMech(1, 0, 1);
    Check c = runCheck(0, 3, d32);
    ASSERT_EQ(c.rc, 0);
    // The text is the DigestInfo header in upper-case hex followed by the digest in lower case.
    // The header is 19 bytes and ends in 0x20, the digest length of 32, so 51 bytes are described
    // in all.
    EXPECT_EQ(c.tbsText, "3031300D060960864801650304020105000420" + hex(d32));
    EXPECT_EQ(c.mech, CKM_RSA_PKCS);
    EXPECT_FALSE(c.hasParam);
    std::string upper = hex(d32);
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    // The same digest as 64 hex characters is accepted too. It is decoded for signing, while
    // digestHex keeps the caller's upper case.
    c = runCheck(0, 3, upper);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.digestHex, upper);
    EXPECT_EQ(std::string(c.digest.begin(), c.digest.end()), d32);
    // 33 bytes are neither a raw SHA-256 digest of 32 bytes nor its 64 hex digits.
    EXPECT_EQ(runCheck(0, 3, d32 + "z").rc, 556);

    // A digest with zero bytes in it arrives whole.
    std::string zeros(20, '\0');
    zeros[19] = 9;
    c = runCheck(0, 2, zeros);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(std::string(c.digest.begin(), c.digest.end()), zeros);

    // Format 2 is PKCS#7, which takes data and refuses a ready digest. With no hash set the check
    // succeeds, yet gives no digest or text and leaves the mechanism as it was.
    setMech(2, 0, 0);
    EXPECT_EQ(runCheck(0, 2, zeros).rc, 542);
    c = runCheck(0, 0, "");
    EXPECT_EQ(c.rc, 0);
    EXPECT_TRUE(c.digest.empty());
    EXPECT_TRUE(c.tbsText.empty());
    EXPECT_EQ(c.mech, kUntouched);

    // A digest from the caller together with a sign hash would mean hashing twice, so the pair is
    // refused.
    setMech(1, 3, 1);
    EXPECT_EQ(runCheck(0, 3, d32).rc, 543);
    setMech(0, 2, 0);
    c = runCheck(0, 0, "abc");
    EXPECT_EQ(c.rc, 564);
    EXPECT_EQ(c.digestHex, hex(md(EVP_sha1(), "abc")));  // hashed before the refusal
    // PSS with a 16-byte digest under hash code 1 gets the same 564 as raw signing with a hash.
    setMech(1, 0, 2, 20, 3);
    EXPECT_EQ(runCheck(0, 1, std::string(16, 'm')).rc, 564);
    setMech(1, 3, 2, 32, 3);
    c = runCheck(0, 0, "abc");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.mech, CKM_RSA_PKCS_PSS);
    EXPECT_EQ(c.pss.hashAlg, CKM_SHA256);
    EXPECT_EQ(c.pss.mgf, CKG_MGF1_SHA256);
    EXPECT_EQ(c.pss.sLen, 32u);
    setMech(1, 3, 2, 32, 7);
    EXPECT_EQ(runCheck(0, 0, "abc").rc, 554);
    setMech(1, 0, 1);
    EXPECT_EQ(runCheck(5, 0, "abc").rc, 559);
    setMech(1, 0, 3);
    EXPECT_EQ(runCheck(0, 0, "abc").rc, 563);
    setMech(1, 2, 1);
    EXPECT_EQ(runCheck(2, 0, std::string(400, 'p')).rc, 550);  // longer than a path may be
  });
}

// A token with two signing keys and their certificates, logged in through the operation layer.
struct TokenBench {
  SoftHsm hsm;
  // Index 0 belongs to key a1 and index 1 to key b2. pubPem holds file paths for openssl, certB64
  // the certificate text itself.
  std::string pubPem[2], certB64[2];
  CK_SESSION_HANDLE session = 0;

  TokenBench() {
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    const char* ids[2] = {"a1", "b2"};
    for (int i = 0; i < 2; ++i) {
      hsm.generateRsaKey(id, "1111", std::string("k") + ids[i], ids[i]);
      std::string pubDer = hsm.exportPublicKey(id, ids[i]);
      std::string certDer =
          hsm.certifyPublicKey(std::string("k") + ids[i], pubDer, std::string("/CN=") + ids[i]);
      // The certificate gets the label and ID of its key, so that a lookup starting from the
      // certificate can end at the right private key.
      hsm.importCert(id, "1111", certDer, std::string("k") + ids[i], ids[i]);
      pubPem[i] = hsm.dir().file(std::string(ids[i]) + ".pem");
      auto r = testsupport::runCommand(
          {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pubDer, "-out", pubPem[i]});
      EXPECT_EQ(r.exitCode, 0) << r.describe();
      // The -A option writes the Base64 on one line with no line breaks, which is the bare form
      // getKeyIdByCert is given.
      r = testsupport::runCommand({"openssl", "base64", "-A", "-in", certDer});
      certB64[i] = r.out;
    }
    // The order matters: the library must count as started before the module is bound, and the
    // session needs a bound module.
    setLibraryStarted();
    EXPECT_EQ(bindModule(SoftHsm::kModulePath, ""), 0);
    EXPECT_EQ(openLoginSession(id, "1111", CKU_USER), 0);
    // getKeyIdByCert receives neither slot nor session, so the current slot and its login mark
    // must stand in the shared state before it is called.
    CurrentSlot& cur = state().current;
    cur.any = true;
    cur.slotId = id;
    cur.slotIndex = 0;
    slotSession(id).loggedIn = true;
    session = slotSession(id).sessionHandle;
  }

  // Finds the private key by its CKA_ID, given as hex text. If the lookup fails, the expectation
  // is recorded and the handle stays 0.
  CK_OBJECT_HANDLE key(const std::string& idHex) {
    PKI_Buf id;
    id.initHex(idHex.c_str());
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(findObjectById(kPrivateKey, id, session, h), 0);
    return h;
  }

  // pkeyutl compares against a digest, not the message, so callers hash first and name the
  // algorithm in opts. The two files are overwritten by the next call.
  testsupport::CommandResult verify(int which, const std::string& digest, const std::string& sigB64,
                                    const std::vector<std::string>& opts) {
    std::string in = hsm.dir().file("digest.bin"), sig = hsm.dir().file("sig.bin");
    testsupport::writeFile(in, digest);
    testsupport::writeFile(sig, unbase64(sigB64));
    std::vector<std::string> argv = {"openssl",     "pkeyutl", "-verify", "-pubin",   "-inkey",
                                     pubPem[which], "-in",     in,        "-sigfile", sig};
    for (const auto& o : opts) {
      argv.push_back("-pkeyopt");
      argv.push_back(o);
    }
    return testsupport::runCommand(argv);
  }
};

PKI_Buf bufOf(const std::string& s) {
  PKI_Buf b;
  b.allocate(static_cast<int>(s.size()));
  // Copies by length and not as a C string, since the SHA-1 DigestInfo header contains a zero
  // byte.
  std::memcpy(b.start, s.data(), s.size());
  return b;
}

TEST(SignByHandle, TokenReceivesWhatTheSettingsSay) {
  inFreshProcess([] {
    TokenBench t;
    // These 15 bytes end in 0x14, the SHA-1 length of 20; together with the digest they make the
    // 35 bytes checked below.
    const std::string prefixSha1 = unhex("3021300906052b0e03021a05000414");
    const std::string info = prefixSha1 + md(EVP_sha1(), "request");
    ASSERT_EQ(info.size(), 35u);
    CK_OBJECT_HANDLE k = t.key("a1");
    std::string sig;
    int rc = -1;

    // No sign hash: exactly the given DigestInfo is padded and signed.
    setMech(1, 0, 1);
    rc = inSignByHandle(false, k, bufOf(info), sig);
    ASSERT_EQ(rc, 0);
    auto r = t.verify(0, md(EVP_sha1(), "request"), sig, {"digest:sha1"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // With SHA-256 the 35 bytes are hashed and their DigestInfo signed.
    setMech(1, 3, 1);
    rc = inSignByHandle(false, k, bufOf(info), sig);
    ASSERT_EQ(rc, 0);
    r = t.verify(0, md(EVP_sha256(), info), sig, {"digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // PSS over the host digest of short data.
    setMech(1, 3, 2, 32, 3);
    rc = inSignByHandle(false, k, bufOf("0123456789"), sig);
    ASSERT_EQ(rc, 0);
    r = t.verify(0, md(EVP_sha256(), "0123456789"), sig,
                 {"rsa_padding_mode:pss", "digest:sha256", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // The module's refusal of a handle comes back as it is; nothing is written.
    sig = "untouched";
    setMech(1, 3, 1);
    rc = inSignByHandle(false, 0xFFFFF, bufOf(info), sig);
    // Modules differ in which of these two codes they give for a handle that does not exist, so
    // either one passes.
    EXPECT_TRUE(rc == static_cast<int>(CKR_KEY_HANDLE_INVALID) ||
                rc == static_cast<int>(CKR_OBJECT_HANDLE_INVALID))
        << rc;
    EXPECT_EQ(sig, "untouched");

    // PKCS#7 is refused after the check, and the reset flag spends the settings anyway.
    setMech(2, 3, 0);
    rc = inSignByHandle(true, k, bufOf(info), sig);
    EXPECT_EQ(rc, 541);
    rc = inSignByHandle(true, k, bufOf(info), sig);
    EXPECT_EQ(rc, 514);
  });
}

TEST(SignByCertificate, KeyLookupAndOrderSignature) {
  inFreshProcess([] {
    TokenBench t;
    std::string keyId;
    int rc = -1;
    // The second certificate is looked up first, so a lookup that just returned the first key on
    // the token would fail. The ID comes back in upper-case hex.
    rc = getKeyIdByCert(t.certB64[1].c_str(), keyId);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(keyId, "B2");
    rc = getKeyIdByCert(t.certB64[0].c_str(), keyId);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(keyId, "A1");
    // A PEM header line in front of the same Base64 is not stripped, and the lookup ends as if no
    // certificate matched.
    std::string armoured = "-----BEGIN CERTIFICATE-----\n" + t.certB64[0];
    rc = getKeyIdByCert(armoured.c_str(), keyId);
    EXPECT_EQ(rc, 503);

    std::string sig;
    setMech(1, 2, 1);
    rc = inSign(0, "1111", t.certB64[1].c_str(), "order text", sig);
    ASSERT_EQ(rc, 0);
    // The signature must verify with the public key of b2, the key behind the certificate that was
    // passed in.
    auto r = t.verify(1, md(EVP_sha1(), "order text"), sig, {"digest:sha1"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // Settings are spent after every order signature, also a failed one.
    rc = inSign(0, "1111", t.certB64[1].c_str(), "order text", sig);
    EXPECT_EQ(rc, 514);
    setMech(1, 2, 1);
    rc = inSign(0, "1111", nullptr, "order text", sig);
    EXPECT_EQ(rc, 566);
    EXPECT_FALSE(signMechSettings().isSet);
  });
}

// Walks the lookup through its refusals by adding one thing at a time: no module gives 512, no
// login 513, an empty token 517, and a key without a matching certificate 503.
TEST(SignByCertificate, TokensWithoutMatches) {
  inFreshProcess([] {
    SoftHsm hsm;
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    setLibraryStarted();
    std::string keyId;
    int rc = -1;
    rc = getKeyIdByCert("MIIB", keyId);
    EXPECT_EQ(rc, 512);
    ASSERT_EQ(bindModule(SoftHsm::kModulePath, ""), 0);
    rc = getKeyIdByCert("MIIB", keyId);
    EXPECT_EQ(rc, 513);
    ASSERT_EQ(openLoginSession(id, "1111", CKU_USER), 0);
    state().current.any = true;
    state().current.slotId = id;
    state().current.slotIndex = 0;
    slotSession(id).loggedIn = true;
    rc = getKeyIdByCert("MIIB", keyId);
    EXPECT_EQ(rc, 517);
    hsm.generateRsaKey(id, "1111", "lonely", "c3");
    rc = getKeyIdByCert("MIIB", keyId);
    EXPECT_EQ(rc, 503);
  });
}

}  // namespace
