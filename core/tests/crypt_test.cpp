// Encryption settings and doCrypt: software RSA and PKCS#7 checked with the openssl command line,
// token RSA, symmetric keys and envelope decryption over SoftHSM2.
#include <gtest/gtest.h>

#include <map>

#include "crypt_util.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int kUnset = Host::kUnset;

// A failing command is recorded as a test failure but does not stop the test; the output is still
// returned for the caller to compare.
std::string openssl(const std::vector<std::string>& args, const std::string& in = "") {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::runCommand(argv, in);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  return r.out;
}

// Decrypts Base64 ciphertext with a software key through openssl pkeyutl.
std::string pkeyutlDecrypt(const TempDir& d, const std::string& keyPath, const std::string& b64,
                           std::vector<std::string> opts) {
  const std::string in = d.file("cipher.bin");
  testsupport::writeFile(in, base64Decode(b64));
  std::vector<std::string> args = {"pkeyutl", "-decrypt", "-inkey", keyPath, "-in", in};
  // Each option needs a -pkeyopt of its own. With none, pkeyutl uses its default PKCS#1 v1.5
  // padding.
  for (const auto& o : opts) {
    args.push_back("-pkeyopt");
    args.push_back(o);
  }
  return openssl(args);
}

// One token "alpha" (user PIN 1111) on a library bound to SoftHSM2.
struct OneToken {
  // The token store is declared first and so outlives the host, which is destroyed before it.
  SoftHsm hsm;
  TempDir dir{"kmtvxe-crypt"};
  Host host{dir.path()};
  unsigned long slotId = 0;
  int slot = 0;
  OneToken() {
    slotId = hsm.initToken("alpha", "so-alpha", "1111");
    // at throws when "alpha" is missing, so no test goes on with a wrong slot.
    slot = host.startAndIndexTokens(SoftHsm::kModulePath).at("alpha");
  }
  int login() { return host.login(1, slot, "1111"); }
};

// Arguments for encryption. Software RSA takes its key from certificates; token tests leave that
// empty and set keyId or keyHandle afterwards.
CryptArgs enc(const std::string& input, const std::string& certificates = "", int inputType = 0) {
  CryptArgs a;
  a.input = input;
  a.certificates = certificates;
  a.inputType = inputType;
  return a;
}

// Arguments for decryption with a token key. room is the output space offered, and tests about
// tight or large buffers replace it.
CryptArgs dec(const std::string& input, const char* keyId, const std::string& certificates = "") {
  CryptArgs a;
  a.op = 1;
  a.input = input;
  a.keyId = keyId;
  a.certificates = certificates;
  a.room = 8196;
  return a;
}

}  // namespace

TEST(KmtvxeCryptMech, ArgumentsAreCheckedInOrder) {
  inFreshProcess([] {
    TempDir dir("kmtvxe-crypt");
    Host host(dir.path());  // no start needed
    // Longer than the lengths most rows give with it, so the length parameter decides: 15 is
    // refused with 656, while 16 and 20 pass. Ciphers 0, 3 and 6 pass without any IV. For type 0
    // the format and mechanism are not looked at, which is why the first row passes with 9 for
    // both.
    const std::string iv(32, 'i');
    // For type 1 the format and mechanism must fit together: format 0 takes mechanism 0, and
    // format 1 takes 1 or 2. Mechanism 2 reads the three parameters as digest, mask digest and
    // label length, refusing them with 546, 554 and 657. Format 2 accepts cipher 99 here, as its
    // cipher is checked later, in doCrypt.
    struct Case {
      int op, type, format, mech, cipher;
      std::vector<int> params;
      std::string bytes;
      int status;
    } cases[] = {
        {0, 0, 9, 9, 7, {16, 0, 0}, iv, 0},
        {0, 0, 0, 0, 7, {15, 0, 0}, iv, 656},
        {0, 0, 0, 0, 7, {20, 0, 0}, iv, 0},
        {0, 0, 0, 0, 9, {16, 0, 0}, iv, 624},
        {0, 0, 0, 0, -1, {}, "", 624},
        {0, 0, 0, 0, 0, {}, "", 0},
        {0, 0, 0, 0, 3, {}, "", 0},
        {0, 0, 0, 0, 6, {}, "", 0},
        {0, 0, 0, 0, 1, {8, 0, 0}, "", 656},
        {0, 0, 0, 0, 8, {200, 0, 0}, std::string(200, 'i'), 656},
        {1, 1, 1, 2, 0, {3, 3, 0}, "", 0},
        {1, 1, 1, 2, 0, {1, 2, 0}, "", 546},
        {1, 1, 1, 2, 0, {2, 6, 0}, "", 554},
        {1, 1, 1, 2, 0, {2, 2, -1}, "", 657},
        {1, 1, 1, 2, 0, {2, 2, 129}, iv, 657},
        {0, 1, 1, 0, 0, {}, "", 652},
        {0, 1, 0, 1, 0, {}, "", 652},
        {0, 1, 0, 0, 0, {}, "", 0},
        {0, 1, 1, 3, 0, {}, "", 652},
        {0, 1, 2, 0, 99, {}, "", 0},
        {0, 1, 3, 0, 0, {}, "", 655},
        {0, 1, -1, 0, 0, {}, "", 655},
        {0, 2, 0, 0, 0, {}, "", 654},
        {0, -1, 0, 0, 0, {}, "", 654},
        {2, 1, 1, 1, 0, {}, "", 521},
    };
    int i = 0;
    for (const Case& c : cases) {
      // The rows have no names, so a failure is found by its index, counted from 0.
      SCOPED_TRACE(i++);
      EXPECT_EQ(setCryptMech(host, c.op, c.type, c.format, c.mech, c.cipher, c.params, c.bytes), c.status);
    }
  });
}

TEST(KmtvxeCrypt, MarksAndInputChecks) {
  inFreshProcess([] {
    TempDir dir("kmtvxe-crypt");
    Host host(dir.path());
    ASSERT_EQ(host.initVXE(), 0);
    // Started, but with no token module set: this is refused before the missing settings are
    // noticed.
    EXPECT_EQ(doCrypt(host, enc("abc")).status, 512);
  });
  inFreshProcess([] {
    OneToken t;
    TempDir d("crypt");
    TestCert c = makeCert(d, "c", "/CN=Recipient", {"basicConstraints=CA:FALSE"});
    // Nothing set yet: the crypt type fails first, not the mark.
    EXPECT_EQ(doCrypt(t.host, enc("abc", c.pem)).status, 654);
    // A successful setCryptMech leaves a mark for one doCrypt in the given direction.
    ASSERT_EQ(setCryptMech(t.host, 0, 1, 1, 1, 0), 0);
    // The mark is for encryption, so decrypting is refused with 651. That refusal does not use the
    // mark up, or the next call would answer 651 and not 518.
    EXPECT_EQ(doCrypt(t.host, dec("QUJD", "a1")).status, 651);
    // A call past the opening checks uses the mark even when it fails.
    EXPECT_EQ(doCrypt(t.host, enc("", c.pem)).status, 518);
    // The same settings no longer serve, because the failed call before took the mark.
    EXPECT_EQ(doCrypt(t.host, enc("abc", c.pem)).status, 651);
    // A failed setting resets the values but keeps the mark.
    ASSERT_EQ(setCryptMech(t.host, 0, 1, 1, 1, 0), 0);
    EXPECT_EQ(setCryptMech(t.host, 0, 2, 0, 0, 0), 654);
    // 654 and not 651: the mark left by the earlier success still stands, but the type it needs
    // has been reset.
    EXPECT_EQ(doCrypt(t.host, enc("abc", c.pem)).status, 654);

    // Type 3 is Base64, and both malformed texts give 630. Type 4 is hex, refused for an odd
    // number of digits and for a letter outside A to F. A text that starts with a zero byte counts
    // as empty and gives 518. The unknown type 7 shares the code of bad hex.
    struct Case {
      int inputType;
      std::string input;
      int status;
    } cases[] = {{3, "QUJ=", 630},
                 {3, "QUJD!", 630},
                 {4, "41424", 1021},
                 {4, "4G", 1021},
                 {0, std::string("\0ab", 3), 518},
                 {7, "abc", 1021}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.input);
      // Renewed for each row, since a failed call uses the mark too and the next row would
      // otherwise answer 651.
      ASSERT_EQ(setCryptMech(t.host, 0, 1, 1, 1, 0), 0);
      EXPECT_EQ(doCrypt(t.host, enc(k.input, c.pem, k.inputType)).status, k.status);
    }
    // The symmetric path wants a login before anything else.
    ASSERT_EQ(setCryptMech(t.host, 0, 0, 0, 0, 6), 0);
    // The key handle is missing as well, so 513 shows that the login is checked first.
    EXPECT_EQ(doCrypt(t.host, enc("abc")).status, 513);
  });
}

TEST(KmtvxeCrypt, SoftwareRsaEncryptionOpensWithOpenssl) {
  inFreshProcess([] {
    TempDir lib("kmtvxe-crypt");
    Host host(lib.path());
    ASSERT_EQ(host.initVXE(), 0);
    // Software RSA needs no token, but doCrypt answers 512 until some module is set, so the double
    // is enough.
    ASSERT_EQ(host.setCryptoki(fakeModule()), 0);
    TempDir d("crypt");
    TestCert c = makeCert(d, "c", "/CN=Recipient", {"basicConstraints=CA:FALSE"});
    const std::string pubPem = openssl({"x509", "-in", c.pemPath, "-noout", "-pubkey"});

    // PKCS#1 v1.5: 245 bytes fit a 2048-bit key, 246 do not.
    const std::string msg(245, 'm');
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    Crypt ok = doCrypt(host, enc(msg, c.pem));
    ASSERT_EQ(ok.status, 0);
    // The ciphertext is as long as the modulus: 256 bytes make 86 Base64 groups, or 344
    // characters.
    EXPECT_EQ(ok.out.size(), 344u);
    EXPECT_EQ(pkeyutlDecrypt(d, c.keyPath, ok.out, {}), msg);
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    // The same message, with the certificate given as one line of Base64 instead of PEM.
    Crypt again = doCrypt(host, enc(msg, c.b64));
    ASSERT_EQ(again.status, 0);
    EXPECT_NE(again.out, ok.out);  // random padding
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    EXPECT_EQ(doCrypt(host, enc(msg + "m", c.pem)).status, 680);
    std::string text;
    // The call failed with 680, but its detail can be read under 681 as well, because the software
    // RSA codes share one text.
    EXPECT_EQ(host.getEventLog(681, text), 0);
    EXPECT_EQ(text.rfind("Encryption is fialed due to:: ", 0), 0u) << text;
    EXPECT_NE(text.find("data too large for key size"), std::string::npos) << text;

    // Base64 input: its decoded bytes, whatever the length argument says; a public key works as well.
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    CryptArgs b64 = enc("QUJD", pubPem, 3);
    // Far more than the four characters given. The result must still be the three bytes "ABC", so
    // the length plays no part for Base64.
    b64.inputLen = 99;
    Crypt fromB64 = doCrypt(host, b64);
    ASSERT_EQ(fromB64.status, 0);
    EXPECT_EQ(pkeyutlDecrypt(d, c.keyPath, fromB64.out, {}), "ABC");

    // OAEP with SHA-256 and a label: 190 bytes at most.
    const std::string label = "label";
    // Digest 3 and mask digest 3 are SHA-256, and 5 is the length of the label. OAEP takes two
    // digests and two bytes: 256 - 64 - 2 = 190.
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 2, 0, {3, 3, 5}, label), 0);
    Crypt oaep = doCrypt(host, enc(std::string(190, 'o'), c.pem));
    ASSERT_EQ(oaep.status, 0);
    // openssl must be given the same digests and label, the label in hex, or the padding check
    // fails.
    EXPECT_EQ(pkeyutlDecrypt(d, c.keyPath, oaep.out,
                             {"rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha256",
                              "rsa_oaep_label:" + testsupport::hexEncode(label)}),
              std::string(190, 'o'));
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 2, 0, {3, 3, 0}), 0);
    // One byte over the limit. OAEP failures have their own code, 683, where PKCS#1 v1.5 gave 680.
    EXPECT_EQ(doCrypt(host, enc(std::string(191, 'o'), c.pem)).status, 683);

    // Raw RSA: the input zero-extended to the modulus size, the same ciphertext each time.
    ASSERT_EQ(setCryptMech(host, 0, 1, 0, 0, 0), 0);
    // Input type 4 is hex, so ten digits are five bytes.
    Crypt raw = doCrypt(host, enc("0102030405", c.pem, 4));
    ASSERT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out.size(), 344u);
    // The zeros come after the data, not before it: five bytes and then 251 zeros fill the
    // 256-byte block.
    EXPECT_EQ(pkeyutlDecrypt(d, c.keyPath, raw.out, {"rsa_padding_mode:none"}),
              std::string("\x01\x02\x03\x04\x05", 5) + std::string(251, '\0'));
    ASSERT_EQ(setCryptMech(host, 0, 1, 0, 0, 0), 0);
    // Without random padding nothing varies, so equal input gives equal output, in contrast to the
    // PKCS#1 check above.
    EXPECT_EQ(doCrypt(host, enc("0102030405", c.pem, 4)).out, raw.out);

    // Keys that do not serve.
    TestCert small = makeCert(d, "small", "/CN=Small", {"basicConstraints=CA:FALSE"}, 1024);
    // OAEP with SHA-512 needs 2 * 64 + 2 = 130 bytes, more than the 128 of a 1024-bit modulus, so
    // not even one byte fits.
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 2, 0, {5, 5, 0}), 0);
    EXPECT_EQ(doCrypt(host, enc("x", small.pem)).status, 683);
    // An elliptic curve key is a valid public key but no use for RSA; it gets the same 1101 as
    // text that holds no key.
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d.file("ec.key")});
    std::string ecPub = openssl({"ec", "-in", d.file("ec.key"), "-pubout"});
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    EXPECT_EQ(doCrypt(host, enc("x", ecPub)).status, 1101);
    ASSERT_EQ(setCryptMech(host, 0, 1, 1, 1, 0), 0);
    EXPECT_EQ(doCrypt(host, enc("x", "QUJD")).status, 1101);
  });
}

TEST(KmtvxeCrypt, TokenRsaDecryptsWhatSoftwareAndTokenEncrypt) {
  inFreshProcess([] {
    OneToken t;
    // The key pair is made on the token under the id "a1", by which the calls below refer to it.
    t.hsm.generateRsaKey(t.slotId, "1111", "rsa", "a1");
    TempDir d("crypt");
    const std::string certDer =
        t.hsm.certifyPublicKey("tok", t.hsm.exportPublicKey(t.slotId, "a1"), "/CN=Token Key");
    // The certificate carries the token's own public key, so what software encrypts with it can be
    // opened by the private key on the token.
    const std::string cert = base64Encode(testsupport::readFile(certDer));
    ASSERT_EQ(t.login(), 0);

    struct Mech {
      int format, mech;
      std::vector<int> params;
      std::string label;
    } mechs[] = {{1, 1, {}, ""}, {1, 2, {2, 2, 0}, ""}};  // SoftHSM2 does OAEP with SHA-1 only
    for (const Mech& m : mechs) {
      SCOPED_TRACE(m.mech * 10 + (m.params.empty() ? 0 : m.params[0]));
      const std::string msg = "secret message";
      // Set again before each doCrypt in this loop, because a mark serves one call.
      ASSERT_EQ(setCryptMech(t.host, 0, 1, m.format, m.mech, 0, m.params, m.label), 0);
      Crypt sw = doCrypt(t.host, enc(msg, cert));
      ASSERT_EQ(sw.status, 0);
      ASSERT_EQ(setCryptMech(t.host, 0, 1, m.format, m.mech, 0, m.params, m.label), 0);
      CryptArgs onToken = enc(msg);
      // With no certificate given, the id selects the token key and the token does the encryption.
      onToken.keyId = "a1";
      Crypt tok = doCrypt(t.host, onToken);
      ASSERT_EQ(tok.status, 0);
      EXPECT_EQ(tok.out.size(), 344u);
      // Both ciphertexts are opened on the token, which shows that the software and token paths
      // agree on padding and digests.
      for (const Crypt* c : {&sw, &tok}) {
        ASSERT_EQ(setCryptMech(t.host, 1, 1, m.format, m.mech, 0, m.params, m.label), 0);
        Crypt plain = doCrypt(t.host, dec(c->out, "a1"));
        ASSERT_EQ(plain.status, 0);
        EXPECT_EQ(plain.out, msg);
        EXPECT_EQ(plain.base64, base64Encode(msg));
      }
    }

    ASSERT_EQ(setCryptMech(t.host, 0, 1, 1, 1, 0), 0);
    Crypt sw = doCrypt(t.host, enc("sixteen bytes!!!", cert));
    ASSERT_EQ(sw.status, 0);
    ASSERT_EQ(setCryptMech(t.host, 1, 1, 1, 1, 0), 0);
    CryptArgs tight = dec(sw.out, "a1");
    // The plain text is 16 bytes, so 10 is too little, and the PKCS#11 code is handed through
    // unchanged.
    tight.room = 10;
    EXPECT_EQ(doCrypt(t.host, tight).status, 0x150);  // CKR_BUFFER_TOO_SMALL

    // No id at all gives 641, and an id that is not hex gives 1022. A well-formed id with no key
    // on the token gives 503 in both directions.
    struct Refusal {
      int op;
      const char* keyId;
      int status;
    } refusals[] = {{0, nullptr, 641}, {0, "XY", 1022}, {0, "ff", 503}, {1, "ff", 503}};
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.keyId ? r.keyId : "null");
      ASSERT_EQ(setCryptMech(t.host, r.op, 1, 1, 1, 0), 0);
      CryptArgs a = r.op == 0 ? enc("abc") : dec(sw.out, r.keyId);
      // Set for both directions, as enc leaves keyId alone; dec has already received the same
      // value.
      a.keyId = r.keyId;
      EXPECT_EQ(doCrypt(t.host, a).status, r.status);
    }
  });
}

TEST(KmtvxeCrypt, SymmetricKeyOnTheToken) {
  inFreshProcess([] {
    OneToken t;
    ASSERT_EQ(t.login(), 0);
    unsigned long key = 0;
    int st = kUnset;
    // The new key is known by its handle, which the calls below pass in place of an id.
    t.host.fn<genSymmetricKey_fn>("genSymmetricKey")(2, "aes", 128, 0, 1, &key, &st);
    ASSERT_EQ(st, 0);
    const std::string iv(16, '\x11'), otherIv(16, '\x22'), msg = "ten bytes!";

    // Cipher 8 takes a 16-byte IV and pads: the 10-byte message fills one 16-byte block, which is
    // 24 characters of Base64.
    ASSERT_EQ(setCryptMech(t.host, 0, 0, 0, 0, 8, {16, 0, 0}, iv), 0);
    CryptArgs e = enc(msg);
    e.keyHandle = key;
    Crypt c = doCrypt(t.host, e);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.out.size(), 24u);  // one padded block
    ASSERT_EQ(setCryptMech(t.host, 0, 0, 0, 0, 8, {16, 0, 0}, otherIv), 0);
    // Same key and message under another IV. Equal output would mean that the IV is ignored.
    EXPECT_NE(doCrypt(t.host, e).out, c.out);

    // Goes back to the first IV, the one c was made with; otherwise the first block would decrypt
    // to something else.
    ASSERT_EQ(setCryptMech(t.host, 1, 0, 0, 0, 8, {16, 0, 0}, iv), 0);
    CryptArgs dArgs = dec(c.out, nullptr);
    dArgs.keyHandle = key;
    Crypt p = doCrypt(t.host, dArgs);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.out, msg);
    EXPECT_EQ(p.base64, base64Encode(msg));

    // ECB without padding round-trips whole blocks.
    ASSERT_EQ(setCryptMech(t.host, 0, 0, 0, 0, 6), 0);
    // Cipher 6 has neither IV nor padding, so the input has to be whole blocks: 32 bytes are two.
    CryptArgs block = enc(std::string(32, 'b'));
    block.keyHandle = key;
    Crypt ecb = doCrypt(t.host, block);
    ASSERT_EQ(ecb.status, 0);
    const std::string blocks = base64Decode(ecb.out);
    // Still 32 bytes, so no padding block was added. The check also guards the two substr calls
    // below.
    ASSERT_EQ(blocks.size(), 32u);
    EXPECT_EQ(blocks.substr(0, 16), blocks.substr(16));  // equal plain blocks, equal cipher blocks
    ASSERT_EQ(setCryptMech(t.host, 1, 0, 0, 0, 6), 0);
    CryptArgs back = dec(ecb.out, nullptr);
    back.keyHandle = key;
    EXPECT_EQ(doCrypt(t.host, back).out, std::string(32, 'b'));

    ASSERT_EQ(setCryptMech(t.host, 0, 0, 0, 0, 8, {16, 0, 0}, iv), 0);
    // 96 is CKR_KEY_HANDLE_INVALID, passed through from the token.
    EXPECT_EQ(doCrypt(t.host, enc(msg)).status, 96);  // no key handle
  });
}

TEST(KmtvxeCrypt, Pkcs7EnvelopesForSeveralRecipients) {
  inFreshProcess([] {
    TempDir lib("kmtvxe-crypt");
    Host host(lib.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(fakeModule()), 0);
    TempDir d("crypt");
    TestCert a = makeCert(d, "a", "/CN=Alice", {"basicConstraints=CA:FALSE"});
    TestCert b = makeCert(d, "b", "/CN=Bob", {"basicConstraints=CA:FALSE"});
    // Recipients are separated by ";;", PEM and one-line Base64 may be mixed, and a separator at
    // the end is allowed.
    for (const std::string& list : {a.pem + ";;" + b.b64, a.b64 + ";;" + b.pem + ";;"}) {
      // Format 2 makes a PKCS#7 envelope, and the last argument picks the cipher for its content.
      ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 16), 0);
      Crypt env = doCrypt(host, enc("enveloped content", list));
      ASSERT_EQ(env.status, 0);
      EXPECT_EQ(env.out.rfind("-----BEGIN PKCS7-----", 0), 0u);
      // The byte after the text is read only when raw is longer than out. When it is not, the
      // comparison is 0 with 0 and passes.
      EXPECT_EQ(env.raw.size() > env.out.size() ? env.raw[env.out.size()] : 0,
                '\0');  // no terminator written
      testsupport::writeFile(d.file("env.pem"), env.out);
      // Each recipient opens the same envelope with his own certificate and key.
      for (const TestCert* r : {&a, &b})
        EXPECT_EQ(openssl({"smime", "-decrypt", "-inform", "PEM", "-in", d.file("env.pem"), "-recip",
                           r->pemPath, "-inkey", r->keyPath}),
                  "enveloped content");
    }
    // Every content cipher opens with openssl; 4 and 5 name the same one.
    std::map<int, std::string> algorithmOf;
    for (int cipher = 0; cipher <= 18; ++cipher) {
      SCOPED_TRACE(cipher);
      ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, cipher), 0);
      Crypt env = doCrypt(host, enc("cipher check", a.pem));
      ASSERT_EQ(env.status, 0);
      testsupport::writeFile(d.file("env.pem"), env.out);
      // Some of these ciphers exist only in OpenSSL's legacy provider. Naming a provider stops the
      // default one from being loaded by itself, so both are named.
      EXPECT_EQ(openssl({"smime", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "PEM",
                         "-in", d.file("env.pem"), "-recip", a.pemPath, "-inkey", a.keyPath}),
                "cipher check");
      std::string printed = openssl({"cms", "-cmsout", "-print", "-inform", "PEM", "-in", d.file("env.pem")});
      size_t at = printed.find("contentEncryptionAlgorithm:");
      // Cuts from the heading to the end of the line that names the algorithm. The search for
      // "algorithm:" is case-sensitive and so does not stop at the heading, which has a capital A.
      algorithmOf[cipher] = printed.substr(at, printed.find('\n', printed.find("algorithm:", at)) - at);
    }
    EXPECT_EQ(algorithmOf[4], algorithmOf[5]);
    EXPECT_NE(algorithmOf[4], algorithmOf[6]);
    // 18 is the last cipher for envelopes. setCryptMech lets 19 pass, and doCrypt refuses it.
    ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 19), 0);
    EXPECT_EQ(doCrypt(host, enc("x", a.pem)).status, 624);
    ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 8), 0);
    // An empty list is refused with 1006, a different code from the lists below that consist of or
    // begin with separators.
    EXPECT_EQ(doCrypt(host, enc("x", "")).status, 1006);
    ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 8), 0);
    CryptArgs tight = enc("x", a.pem);
    // Too small for any envelope: it is refused with 531 and not shortened.
    tight.room = 100;
    EXPECT_EQ(doCrypt(host, tight).status, 531);
    // A list that adds nobody gives no envelope at all.
    for (const std::string& list : {";;" + a.pem, std::string(";;"), ";;;;" + a.b64}) {
      // These lists all begin with an empty item, and that gives 660 even when a valid certificate
      // follows.
      ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 8), 0);
      EXPECT_EQ(doCrypt(host, enc("x", list)).status, 660) << list.substr(0, 8);
    }
  });
}

// The envelope's PEM text is about 4/3 of the content: past a few megabytes it outgrows content +
// 2,000,000 bytes, and it is handed out whole or refused, never cut.
TEST(KmtvxeCrypt, LargeEnvelopeIsWholeOrRefused) {
  inFreshProcess([] {
    TempDir lib("kmtvxe-crypt");
    Host host(lib.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(fakeModule()), 0);
    TempDir d("crypt");
    TestCert a = makeCert(d, "a", "/CN=Alice", {"basicConstraints=CA:FALSE"});
    // 7,000,000 bytes become over 9,333,000 characters of Base64 before line breaks, more than the
    // 9,000,000 of default room.
    std::string content(7000000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 16), 0);
    EXPECT_EQ(doCrypt(host, enc(content, a.pem)).status, 531);  // room: content + 2,000,000
    ASSERT_EQ(setCryptMech(host, 0, 1, 2, 0, 16), 0);
    CryptArgs roomy = enc(content, a.pem);
    // 21,000,000 bytes, well above the size of the PEM text.
    roomy.room = 3 * static_cast<int>(content.size());
    Crypt env = doCrypt(host, roomy);
    ASSERT_EQ(env.status, 0);
    // Confirms that the text really is larger than the room that was refused above, so the first
    // call had a reason to fail.
    EXPECT_GT(env.out.size(), content.size() + 2000000);
    testsupport::writeFile(d.file("env.pem"), env.out);
    EXPECT_EQ(openssl({"smime", "-decrypt", "-inform", "PEM", "-in", d.file("env.pem"), "-recip", a.pemPath,
                       "-inkey", a.keyPath}),
              content);
  });
}

TEST(KmtvxeCrypt, Pkcs7DecryptionWithTheTokenKeyThroughTheEngine) {
  // The engine is a separate module; where it was not built, the test is skipped and not failed.
  if (!testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so")) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    // The test program's folder has no engine: it is found in the system folder.
    TempDir sys("kmtvxe-sys");
    testsupport::writeFile(sys.file("kmtvxe_p11engine.so"),
                           testsupport::readFile(binDir() + "/kmtvxe_p11engine.so"));
    // Set before the host is created below, so the library sees it from its start.
    setenv("VELMORIN_SYSTEM_DIR", sys.path().c_str(), 1);
    OneToken t;
    TempDir d("crypt");
    TestCert a = makeCert(d, "a", "/CN=Alice", {"basicConstraints=CA:FALSE"});
    TestCert b = makeCert(d, "b", "/CN=Bob", {"basicConstraints=CA:FALSE"});
    // The key is converted to DER first, the form in which it is imported.
    openssl({"pkey", "-in", a.keyPath, "-outform", "DER", "-out", d.file("a.key.der")});
    // Key and certificate go in under the same id, "a1", so that they belong together on the
    // token.
    t.hsm.importPrivateKey(t.slotId, "1111", d.file("a.key.der"), "alice", "a1");
    t.hsm.importCert(t.slotId, "1111", a.derPath, "alice", "a1");
    ASSERT_EQ(t.login(), 0);

    // The explicit length keeps the zero byte in the middle; without it the string would end after
    // "abc".
    const std::string content("abc\0de", 6);
    ASSERT_EQ(setCryptMech(t.host, 0, 1, 2, 0, 8), 0);
    Crypt env = doCrypt(t.host, enc(content, a.pem));
    ASSERT_EQ(env.status, 0);

    // Sets the mechanism anew for each call, as its mark is used up each time. Cipher 0 is passed
    // although the envelope was made with 8, and it still opens. Slot and PIN go along with the
    // key id, unlike in the plain RSA calls.
    auto open = [&](const char* keyId, const std::string& cert, const std::string& input) {
      EXPECT_EQ(setCryptMech(t.host, 1, 1, 2, 0, 0), 0);
      CryptArgs args = dec(input, keyId, cert);
      args.slot = t.slot;
      args.pin = "1111";
      args.room = static_cast<int>(input.size()) + 500000;
      return doCrypt(t.host, args);
    };
    Crypt plain = open("a1", a.pem, env.out);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "abc");  // the length stops at the first zero byte
    // The Base64 output covers all six bytes, so a caller with binary content can rely on it where
    // the text length falls short.
    EXPECT_EQ(plain.base64, base64Encode(content));
    // The bytes after the zero are in the buffer too, although the reported length leaves them
    // out.
    EXPECT_EQ(plain.raw.substr(0, 6), content);

    // Bob's certificate is valid but is not among the envelope's recipients.
    EXPECT_EQ(open("a1", b.pem, env.out).status, 567);
    // An id that is not hex gives 628 on this path, where plain RSA gives 1022. A hex id with no
    // key behind it gives 503 on both.
    EXPECT_EQ(open("XY", a.pem, env.out).status, 628);
    EXPECT_EQ(open("99", a.pem, env.out).status, 503);
    // A signed message is PKCS#7 as well, but holds no envelope to open, and has its own code,
    // 667.
    testsupport::writeFile(d.file("m.txt"), "signed");
    std::string signedPem = openssl({"smime", "-sign", "-in", d.file("m.txt"), "-signer", a.pemPath, "-inkey",
                                     a.keyPath, "-outform", "PEM"});
    EXPECT_EQ(open("a1", a.pem, signedPem).status, 667);
  });
}
