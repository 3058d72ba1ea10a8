// Signing exports over a real token (SoftHSM2), each signature checked by the openssl program.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int kUser = 1;  // CKU_USER

// Lower-case hex, the form in which the library hands back a digest it worked out itself, so the
// two can be compared as text.
std::string digestHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[out[i] >> 4];
    s += d[out[i] & 15];
  }
  return s;
}

// The same digest as raw bytes, which is what pkeyutl reads from its input file and what a caller
// may pass in as a ready digest.
std::string digestBytes(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string base64(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating zero
  // EVP_EncodeBlock writes. The 51-byte DigestInfo below needs 17 groups, so 68 characters and 69
  // bytes of room.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

std::string unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Returning here keeps the padding steps below from taking len under zero, where an unsigned
  // value would wrap.
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // Each '=' stands for one byte too many in n. A signature of 344 characters decodes to 258, and
  // its two '=' signs leave the 256 real bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// A logged-in token with one key pair "a1" and its certificate, and one key "b2" without one.
struct SignBench {
  // Members are destroyed in reverse order, so the host goes before the work folder and the token
  // it was using.
  SoftHsm hsm;
  TempDir dir{"kmtvxe-sign"};
  std::unique_ptr<Host> host;
  std::string pubPem;
  std::string certDer;
  int slot = -1;
  unsigned long slotId = 0;

  // The keys and the certificate are put on the token before the host starts, so the library sees
  // a finished token. Without withEngine the bench can make every kind of signature used here
  // except PKCS#7.
  explicit SignBench(bool withEngine = false) {
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    slotId = id;
    hsm.generateRsaKey(id, "1111", "k1", "a1");
    hsm.generateRsaKey(id, "1111", "k2", "b2");
    std::string pubDer = hsm.exportPublicKey(id, "a1");
    certDer = hsm.certifyPublicKey("k1", pubDer, "/CN=Signer One");
    hsm.importCert(id, "1111", certDer, "k1", "a1");
    pubPem = dir.file("pub.pem");
    auto r = testsupport::runCommand(
        {"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pubDer, "-out", pubPem});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    host = std::make_unique<Host>(dir.path());
    auto idx = host->startAndIndexTokens(SoftHsm::kModulePath);
    // slot is the library's index, found by the token's label, and goes into the exports. slotId
    // is the module's own number and goes to the command-line tools. The two must not be mixed up.
    slot = idx["alpha"];
    EXPECT_EQ(host->login(kUser, slot, "1111"), 0);
    if (withEngine) {
      EXPECT_EQ(host->initENG((dir.path() + "/").c_str()), 0);
    }
  }

  // The export reports through its last argument. It starts as kUnset, so a call that never wrote
  // a status does not pass for one that did.
  int setSignMech(int format, int hash, int mech, const PssParams* pss = nullptr) {
    int st = Host::kUnset;
    host->fn<setSignMech_fn>("setSignMech")(format, hash, mech, pss, &st);
    return st;
  }

  struct Out {
    int status = Host::kUnset;
    std::string check;
    std::string signature;
  };
  // Signs through the export and copies both results into strings. The data goes in with its
  // length, so it may hold zero bytes. With reset left false the settings stay in force for the
  // next call.
  Out sign(const std::string& tbs, int tbsType, int tbsHashAlg, const char* keyId = "a1",
           bool reset = false) {
    Out o;
    std::vector<char> check(1024, 0);
    // Large enough for a PKCS#7 text with its certificate; an RSA signature alone takes 344
    // characters here. Both buffers start zeroed, so a refused call that writes nothing reads back
    // as empty strings.
    std::vector<char> sig(200000, 0);
    host->fn<sign_fn>("sign")(reset ? 1 : 0, slot, "1111", keyId, tbsType, tbsHashAlg,
                              reinterpret_cast<const unsigned char*>(tbs.data()),
                              static_cast<int>(tbs.size()), check.data(), sig.data(), &o.status);
    o.check = check.data();
    o.signature = sig.data();
    return o;
  }

  // Returns the path, so a call can stand right inside a command line. Saving under the same name
  // again replaces the file.
  std::string save(const std::string& name, const std::string& bytes) {
    testsupport::writeFile(dir.file(name), bytes);
    return dir.file(name);
  }

  // openssl pkeyutl -verify over a digest with the given options.
  testsupport::CommandResult verifyDigest(const std::string& digest, const std::string& sigB64,
                                          const std::vector<std::string>& opts) {
    // The digest and the decoded signature are written while this list is built, so both files
    // exist before openssl starts. The names are fixed, so two checks must not run at the same
    // time.
    std::vector<std::string> argv = {"openssl",  "pkeyutl",
                                     "-verify",  "-pubin",
                                     "-inkey",   pubPem,
                                     "-in",      save("digest.bin", digest),
                                     "-sigfile", save("sig.bin", unbase64(sigB64))};
    for (const auto& o : opts) {
      argv.push_back("-pkeyopt");
      argv.push_back(o);
    }
    return testsupport::runCommand(argv);
  }
};

// Removes one obstacle at a time and watches the refusal change: library not started 627, nobody
// logged in 513, no settings given 514. An earlier condition hides the later ones.
TEST(KmtvxeSign, PreconditionsInOrder) {
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("alpha", "so-alpha", "1111");
    TempDir d("kmtvxe-sign");
    Host h(d.path());
    auto signOnce = [&] {
      int st = Host::kUnset;
      char check[129] = {0}, sig[1024] = {0};
      h.fn<sign_fn>("sign")(1, 0, "1111", "a1", 0, 0, reinterpret_cast<const unsigned char*>("abc"), 3, check,
                            sig, &st);
      return st;
    };
    EXPECT_EQ(signOnce(), 627);
    auto idx = h.startAndIndexTokens(SoftHsm::kModulePath);
    EXPECT_EQ(signOnce(), 513);
    ASSERT_EQ(h.login(kUser, idx["alpha"], "1111"), 0);
    EXPECT_EQ(signOnce(), 514);
  });
}

TEST(KmtvxeSign, SettingsAreCheckedInOrder) {
  inFreshProcess([] {
    TempDir d("kmtvxe-sign");
    Host h(d.path());
    ASSERT_EQ(h.initVXE(), 0);
    auto set = [&](int f, int hsh, int m, const PssParams* p) {
      int st = Host::kUnset;
      h.fn<setSignMech_fn>("setSignMech")(f, hsh, m, p, &st);
      return st;
    };
    // The first number is the salt length, the second the MGF hash code. A salt of -1 gives 555
    // and MGF hash 1 gives 554, while 32 with 3 is accepted.
    PssParams ok{32, 3}, badSalt{-1, 3}, badMgf{20, 1};
    // The last row has a wrong format, hash and mechanism together and still gets 541, so the
    // format is judged first. PSS with no parameters at all gets 669.
    struct Case {
      int f, hsh, m;
      const PssParams* p;
      int want;
    } cases[] = {
        {1, 3, 2, &ok, 0},        {1, 0, 1, nullptr, 0},   {4, 0, 0, nullptr, 541},  {-1, 0, 0, nullptr, 541},
        {1, 6, 1, nullptr, 544},  {1, 0, 3, nullptr, 540}, {1, 0, -1, nullptr, 540}, {1, 3, 2, nullptr, 669},
        {1, 3, 2, &badSalt, 555}, {1, 3, 2, &badMgf, 554}, {5, 6, 7, nullptr, 541},
    };
    for (const auto& c : cases)
      EXPECT_EQ(set(c.f, c.hsh, c.m, c.p), c.want) << c.f << " " << c.hsh << " " << c.m;
  });
}

TEST(KmtvxeSign, Pkcs1SignaturesVerifyWithOpenssl) {
  inFreshProcess([] {
    SignBench b;
    const std::string abc = "abc";
    // Library digest: the token signs the SHA-1 DigestInfo.
    ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
    auto o = b.sign(abc, 0, 0);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, digestHex(EVP_sha1(), abc));
    // The Base64 of the 256 bytes a 2048-bit key produces: 86 groups of four characters, with no
    // line breaks in between.
    EXPECT_EQ(o.signature.size(), 344u);
    auto r = b.verifyDigest(digestBytes(EVP_sha1(), abc), o.signature, {"digest:sha1"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // The caller's digest as upper-case hex: handed back as given, signed as a SHA-256 DigestInfo.
    std::string upper = digestHex(EVP_sha256(), abc);
    for (char& c : upper) c = static_cast<char>(toupper(c));
    ASSERT_EQ(b.setSignMech(1, 0, 1), 0);
    // The last argument names the digest as SHA-256. The sign hash has to be 0 for this, or the
    // call would be refused as hashing a digest again.
    o = b.sign(upper, 0, 3);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, upper);
    r = b.verifyDigest(digestBytes(EVP_sha256(), abc), o.signature, {"digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // Base64 text of the data, hashed with SHA-512 on the host.
    o = b.sign("", 0, 0);
    // Empty data with no digest named leaves nothing to sign, which is refused before the token is
    // used.
    EXPECT_EQ(o.status, 518);
    ASSERT_EQ(b.setSignMech(1, 5, 1), 0);
    // Type 3 is Base64 text, so "QUJD" is decoded to "ABC" and those three bytes are hashed.
    o = b.sign("QUJD", 3, 0);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, digestHex(EVP_sha512(), "ABC"));
    r = b.verifyDigest(digestBytes(EVP_sha512(), "ABC"), o.signature, {"digest:sha512"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();

    // A file, hashed as it is read.
    std::string path = b.save("data.txt", std::string(20000, 'x'));
    // Type 2 makes the data a path, and the signature is over the content of the file. A path that
    // cannot be opened gives 550, as the last line of this test shows.
    o = b.sign(path, 2, 0);
    ASSERT_EQ(o.status, 0);
    r = b.verifyDigest(digestBytes(EVP_sha512(), std::string(20000, 'x')), o.signature, {"digest:sha512"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(b.sign(b.dir.file("missing"), 2, 0).status, 550);
  });
}

TEST(KmtvxeSign, ThreadsSignInTurn) {
  inFreshProcess([] {
    SignBench b;
    // The settings are given once for all eight threads. The calls leave the reset flag off, since
    // the first thread to finish would otherwise spend them for the rest.
    ASSERT_EQ(b.setSignMech(1, 3, 1), 0);
    // Sized in advance, so each thread writes to its own element and the vectors never grow while
    // threads run.
    std::vector<int> statuses(8, Host::kUnset);
    std::vector<std::string> sigs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Every thread signs different data, so a result handed to the wrong caller fails its
        // verification below.
        auto o = b.sign("data " + std::to_string(i), 0, 0);
        statuses[i] = o.status;
        sigs[i] = o.signature;
      });
    for (auto& t : threads) t.join();
    // Verification waits until the threads are joined and runs on one thread, because verifyDigest
    // reuses the same two file names.
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(statuses[i], 0) << i;
      auto r =
          b.verifyDigest(digestBytes(EVP_sha256(), "data " + std::to_string(i)), sigs[i], {"digest:sha256"});
      EXPECT_EQ(r.exitCode, 0) << r.describe();
    }
  });
}

TEST(KmtvxeSign, PssOverAGivenDigestWithZeroBytes) {
  inFreshProcess([] {
    SignBench b;
    PssParams pss{32, 3};
    ASSERT_EQ(b.setSignMech(1, 0, 2, &pss), 0);
    // The digest begins with a zero byte, so code that treated it as a C string would see nothing.
    // It has to be taken by its length of 32.
    std::string digest(32, '\0');
    digest[5] = 7;
    digest[31] = 1;
    auto o = b.sign(digest, 0, 3);
    ASSERT_EQ(o.status, 0);
    auto r =
        b.verifyDigest(digest, o.signature,
                       {"rsa_padding_mode:pss", "digest:sha256", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // PSS needs a digest of SHA-1 or above.
    EXPECT_EQ(b.sign(std::string(16, 'm'), 0, 1).status, 564);
  });
}

TEST(KmtvxeSign, RawSignatureRecoversTheBlock) {
  inFreshProcess([] {
    SignBench b;
    ASSERT_EQ(b.setSignMech(0, 0, 0), 0);
    // Without padding the block must be as long as the modulus, 256 bytes, and smaller than it as
    // a number. The leading zero byte makes sure of the second.
    std::string block(256, '\x01');
    block[0] = 0;
    auto o = b.sign(block, 0, 0);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, "");
    // With padding switched off, verifyrecover undoes the RSA operation and returns the whole
    // block, which shows that nothing was added or hashed on the way.
    auto r = testsupport::runCommand({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", b.pubPem,
                                      "-pkeyopt", "rsa_padding_mode:none", "-in",
                                      b.save("sig.bin", unbase64(o.signature))});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out, block);
    // Raw signing takes no digest of any kind.
    EXPECT_EQ(b.sign(std::string(20, 'd'), 0, 2).status, 565);
    // A sign hash is refused in raw format as well, but by the later check, with 564 and not with
    // the 565 for a given digest.
    ASSERT_EQ(b.setSignMech(0, 2, 0), 0);
    EXPECT_EQ(b.sign("abc", 0, 0).status, 564);
  });
}

TEST(KmtvxeSign, DigestInfoGivenAsText) {
  inFreshProcess([] {
    SignBench b;
    // The SHA-256 DigestInfo header: 19 bytes, the last one 0x20 for the 32 digest bytes that
    // follow, 51 bytes together.
    const std::string prefix = "3031300d060960864801650304020105000420";
    std::string digest = digestBytes(EVP_sha256(), "order");
    std::string der;
    for (size_t i = 0; i < prefix.size(); i += 2)
      der += static_cast<char>(std::stoi(prefix.substr(i, 2), nullptr, 16));
    der += digest;
    ASSERT_EQ(b.setSignMech(1, 0, 1), 0);
    // Type 1 is a complete DigestInfo as text, here in Base64. The library takes the digest out of
    // it, hands that back as hex, and signs without hashing again.
    auto o = b.sign(base64(der), 1, 3);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, digestHex(EVP_sha256(), "order"));
    auto r = b.verifyDigest(digest, o.signature, {"digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // The same DigestInfo as hex text.
    o = b.sign(prefix + digestHex(EVP_sha256(), "order"), 1, 3);
    ASSERT_EQ(o.status, 0);
    r = b.verifyDigest(digest, o.signature, {"digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // Another algorithm than the one named, or no algorithm at all.
    EXPECT_EQ(b.sign(base64(der), 1, 2).status, 558);
    EXPECT_EQ(b.sign(prefix + digestHex(EVP_sha256(), "order"), 1, 5).status, 558);
    EXPECT_EQ(b.sign(base64(der), 1, 0).status, 562);
    // One digit too many: 65 characters are neither 32 raw bytes nor 64 hex digits.
    EXPECT_EQ(b.sign(digestHex(EVP_sha256(), "order") + "0", 0, 3).status, 556);
    EXPECT_EQ(b.sign("abc", 5, 0).status, 559);
  });
}

// Signing by key ID remembers the key's handle. A key that another program replaces under the same ID
// is found again; a key whose ID this library moves is no longer used under the old one.
TEST(KmtvxeSign, RememberedKeyFollowsTheToken) {
  inFreshProcess([] {
    SignBench b;
    ASSERT_EQ(b.setSignMech(1, 3, 1), 0);
    // This first signature makes the library remember the handle of key a1, which the steps below
    // then make stale.
    ASSERT_EQ(b.sign("abc", 0, 0).status, 0);
    for (const char* type : {"privkey", "pubkey"}) {
      // The deletion runs in a separate program, so the library gets no notice that the object
      // behind its remembered handle is gone.
      auto r = b.hsm.run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(b.slotId),
                          "--login", "--pin", "1111", "--delete-object", "--type", type, "--id", "a1"});
      ASSERT_EQ(r.exitCode, 0) << r.describe();
    }
    // A new pair under the old ID. Signing must notice that the old handle no longer serves and
    // look the ID up again.
    b.hsm.generateRsaKey(b.slotId, "1111", "k1 again", "a1");
    auto o = b.sign("abc", 0, 0);
    ASSERT_EQ(o.status, 0);
    const std::string newPub = b.dir.file("new.pem");
    auto r = testsupport::runCommand({"openssl", "pkey", "-pubin", "-inform", "DER", "-in",
                                      b.hsm.exportPublicKey(b.slotId, "a1"), "-out", newPub});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // From here verifyDigest checks against the new public key, so a signature from the old one
    // could not pass.
    b.pubPem = newPub;
    r = b.verifyDigest(digestBytes(EVP_sha256(), "abc"), o.signature, {"digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << "signed with the new key\n" << r.describe();

    // A request for the pair b2 gives both keys the key identifier as their new CKA_ID.
    ASSERT_EQ(b.sign("abc", 0, 0, "b2").status, 0);
    ASSERT_EQ(b.setSignMech(1, 0, 1), 0);
    // The subject fields are picked by position and the unset ones stay null; this request fills
    // in the one at index 1.
    const char* subject[16] = {nullptr, "Moved"};
    std::vector<char> b64(32768, 0), pem(32768, 0);
    int st = Host::kUnset;
    b.host->fn<genCSR_fn>("genCSR")("b2", subject, nullptr, 0, 0, 0, 0, b64.data(), pem.data(), &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(b.setSignMech(1, 3, 1), 0);
    // Although b2 was signed with a moment ago, its pair now carries another ID, so the old one
    // must be reported as unknown and not served from memory.
    EXPECT_EQ(b.sign("abc", 0, 0, "b2").status, 503);
  });
}

TEST(KmtvxeSign, WhichFailuresSpendTheSettings) {
  inFreshProcess([] {
    SignBench b;
    // spent says whether the settings are gone after the call. Undecodable hex, a key ID that is
    // not hex and a null key ID fail early and keep them; the other rows, the successful one
    // included, use them up.
    struct Case {
      std::string tbs;
      int tbsType;
      const char* keyId;
      int want;
      bool spent;
    } cases[] = {
        {"0a1", 4, "a1", 1022, false},    // undecodable hex: settings kept
        {"abc", 0, "xyz", 628, false},    // key ID not hex
        {"abc", 0, nullptr, 641, false},  // no key ID
        {"abc", 0, "", 501, true},        // empty key ID reaches the lookup
        {"abc", 0, "ff", 503, true},      // unknown key
        {"QU\nJD", 3, "a1", 630, true},   // not Base64
        {"abc", 0, "a1", 0, true},
    };
    for (const auto& c : cases) {
      ASSERT_EQ(b.setSignMech(1, 3, 1), 0);
      // The reset flag is on here, which is what allows a call to spend the settings at all.
      auto o = b.sign(c.tbs, c.tbsType, 0, c.keyId, true);
      EXPECT_EQ(o.status, c.want) << c.tbs << " " << (c.keyId ? c.keyId : "(null)");
      // A second, well-formed call probes the result: 514 means the settings were spent, 0 that
      // they were still there. It leaves the reset flag off, and the next round sets them afresh
      // anyway.
      EXPECT_EQ(b.sign("abc", 0, 0).status, c.spent ? 514 : 0) << c.tbs;
    }
  });
}

TEST(KmtvxeSign, Pkcs7AttachedAndDetached) {
  // The skip stands outside the lambda, because GTEST_SKIP returns from the function it is written
  // in and would otherwise leave just the lambda.
  if (!testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so")) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    SignBench b(true);
    // Format 2 puts the content inside the PKCS#7 structure; format 3, used further down, leaves
    // it out, and the verifier must be given the content separately.
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    auto o = b.sign("abc", 0, 0);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.check, "");
    // rfind with start position 0 can match at the very beginning and nowhere else, so this tests
    // that the text starts with the PEM header.
    EXPECT_EQ(o.signature.rfind("-----BEGIN PKCS7-----", 0), 0u) << o.signature.substr(0, 40);
    std::string p7 = b.save("attached.pem", o.signature);
    // The -noverify option leaves out the check of the certificate chain, but the signature over
    // the content is still verified. With -binary, line ends are not converted.
    auto r = testsupport::runCommand(
        {"openssl", "smime", "-verify", "-inform", "PEM", "-in", p7, "-noverify", "-binary"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out, "abc");
    // Printing the structure shows the chosen digest algorithm and the attributes for signing time
    // and message digest, which verification alone would not reveal.
    r = testsupport::runCommand({"openssl", "cms", "-cmsout", "-print", "-inform", "PEM", "-in", p7});
    EXPECT_NE(r.out.find("sha256"), std::string::npos);
    EXPECT_NE(r.out.find("signingTime"), std::string::npos);
    EXPECT_NE(r.out.find("messageDigest"), std::string::npos);

    ASSERT_EQ(b.setSignMech(3, 3, 0), 0);
    o = b.sign("abc", 0, 0);
    ASSERT_EQ(o.status, 0);
    std::string detached = b.save("detached.pem", o.signature);
    r = testsupport::runCommand({"openssl", "smime", "-verify", "-inform", "PEM", "-in", detached,
                                 "-noverify", "-binary", "-content", b.save("abc.txt", "abc")});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    r = testsupport::runCommand({"openssl", "smime", "-verify", "-inform", "PEM", "-in", detached,
                                 "-noverify", "-binary", "-content", b.save("abd.txt", "abd")});
    // With one letter of the content changed verification has to fail, which shows that the
    // detached signature really depends on the file.
    EXPECT_NE(r.exitCode, 0);

    // A file's content, and the refusals: no digest, a digest of the data, a key without certificate.
    ASSERT_EQ(b.setSignMech(2, 2, 0), 0);
    // The length 6 is given because the content holds a zero byte. A line end and that zero must
    // both come back unchanged, so this catches text-mode reading and C string handling.
    o = b.sign(b.save("in.bin", std::string("x\r\ny\0z", 6)), 2, 0);
    ASSERT_EQ(o.status, 0);
    r = testsupport::runCommand({"openssl", "smime", "-verify", "-inform", "PEM", "-in",
                                 b.save("f.pem", o.signature), "-noverify", "-binary"});
    EXPECT_EQ(r.out, std::string("x\r\ny\0z", 6));
    ASSERT_EQ(b.setSignMech(2, 0, 0), 0);
    EXPECT_EQ(b.sign("abc", 0, 0).status, 544);
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    EXPECT_EQ(b.sign(std::string(32, 'd'), 0, 3).status, 542);
    // Key b2 can sign on its own, but PKCS#7 also needs the signer's certificate, and b2 has none
    // on the token.
    EXPECT_EQ(b.sign("abc", 0, 0, "b2").status, 503);
  });
}

// A failed key load releases the engine; the next initENG loads it afresh instead of leaving every
// later PKCS#7 call without one.
TEST(KmtvxeSign, EngineReleasedByAFailedKeyLoadIsLoadedAgain) {
  if (!testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so")) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    SignBench b(true);
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    const int good = b.slot;
    b.slot = 7;  // no such slot: the engine's key load fails after the key was found on the token
    EXPECT_EQ(b.sign("abc", 0, 0).status, 224);
    b.slot = good;
    // The slot is right again, yet the call gets the same 627 as a bench that never loaded the
    // engine. The reset flag was off, so the settings still stand for the signature after initENG.
    EXPECT_EQ(b.sign("abc", 0, 0).status, 627);
    ASSERT_EQ(b.host->initENG((b.dir.path() + "/").c_str()), 0);
    auto o = b.sign("abc", 0, 0);
    ASSERT_EQ(o.status, 0);
    auto r = testsupport::runCommand({"openssl", "smime", "-verify", "-inform", "PEM", "-in",
                                      b.save("again.pem", o.signature), "-noverify", "-binary"});
    EXPECT_EQ(r.out, "abc") << r.describe();
  });
}

// The engine keeps a session of its own; a logout through the library ends its login too, and the next
// PKCS#7 signature after a new login must still find the key.
TEST(KmtvxeSign, Pkcs7AfterLogoutAndLoginAgain) {
  if (!testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so")) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    SignBench b(true);
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    // Makes the engine load the key and log in its own session, so that the logout below has
    // something to end.
    ASSERT_EQ(b.sign("abc", 0, 0).status, 0);
    ASSERT_EQ(b.host->logout(b.slot), 0);
    ASSERT_EQ(b.host->login(kUser, b.slot, "1111"), 0);
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    // Different data from the first signature, so the content openssl recovers proves that this is
    // the second one.
    auto o = b.sign("abd", 0, 0);
    ASSERT_EQ(o.status, 0);
    auto r = testsupport::runCommand({"openssl", "smime", "-verify", "-inform", "PEM", "-in",
                                      b.save("second.pem", o.signature), "-noverify", "-binary"});
    EXPECT_EQ(r.out, "abd") << r.describe();
  });
}

TEST(KmtvxeSign, Pkcs7NeedsTheEngine) {
  inFreshProcess([] {
    // 627 is also the code for a library that was not started; here it stands for the engine,
    // since the bench has started the library and logged in.
    SignBench b;
    ASSERT_EQ(b.setSignMech(2, 3, 0), 0);
    EXPECT_EQ(b.sign("abc", 0, 0).status, 627);
  });
}

TEST(KmtvxeSign, CheckSignMechanismTable) {
  inFreshProcess([] {
    TempDir d("kmtvxe-sign");
    Host h(d.path());
    // Format, sign hash and mechanism are arguments of this export, so no settings need to be
    // given first. It needs the library started, but no token, module or login.
    auto check = [&](const std::string& tbs, int tbsType, int tbsHash, int format, int signHash, int mech,
                     std::string* digest = nullptr, std::string* info = nullptr) {
      int st = Host::kUnset;
      std::vector<char> dOut(1024, 0), iOut(2048, 0);
      h.fn<checkSignMechanism_fn>("checkSignMechanism")(
          tbsType, tbsHash, reinterpret_cast<const unsigned char*>(tbs.data()), static_cast<int>(tbs.size()),
          format, signHash, mech, dOut.data(), iOut.data(), &st);
      if (digest) *digest = dOut.data();
      if (info) *info = iOut.data();
      return st;
    };
    EXPECT_EQ(check("abc", 0, 0, 1, 3, 1), 627);
    ASSERT_EQ(h.initVXE(), 0);
    std::string dg, info;
    EXPECT_EQ(check("abc", 0, 0, 1, 3, 1, &dg, &info), 0);
    EXPECT_EQ(dg, digestHex(EVP_sha256(), "abc"));
    // When the library hashes the data itself, the text ends with the DigestInfo header; the
    // digest comes back in the other buffer.
    EXPECT_EQ(info, "3031300D060960864801650304020105000420");
    EXPECT_EQ(check(digestBytes(EVP_sha256(), "abc"), 0, 3, 1, 0, 1, &dg, &info), 0);
    EXPECT_EQ(dg, digestHex(EVP_sha256(), "abc"));
    std::string upper = digestHex(EVP_sha256(), "abc");
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(check(upper, 0, 3, 1, 0, 1, &dg), 0);
    EXPECT_EQ(dg, upper);
    EXPECT_EQ(check("plain", 0, 0, 0, 0, 0, &dg, &info), 0);
    EXPECT_EQ(dg, "");
    // Raw format has no digest and no header, so the text is the data as it was given.
    EXPECT_EQ(info, "plain");
    EXPECT_EQ(check("abc", 0, 0, 2, 3, 0, &dg), 0);
    EXPECT_EQ(dg, digestHex(EVP_sha256(), "abc"));

    // Rows that differ in one value show which check comes first. Empty data gives 563 with
    // mechanism 0 but 518 with mechanism 1, so the mechanism is judged before the data.
    struct Case {
      std::string tbs;
      int tbsType, tbsHash, format, signHash, mech, want;
    } cases[] = {
        {"", 0, 0, 1, 0, 0, 563},
        {"", 0, 0, 1, 0, 1, 518},
        {"x", 0, 1, 2, 0, 1, 542},
        {"x", 0, 3, 1, 3, 1, 543},
        {"QUJD", 1, 0, 2, 0, 0, 560},
        {"QUJD", 1, 0, 2, 0, 1, 562},
        {"/no/such/file", 2, 0, 1, 2, 1, 550},
        {"abc", 5, 0, 1, 0, 1, 559},
        {"QU JD", 3, 0, 1, 3, 1, 630},
        {"0a1", 4, 0, 1, 3, 1, 1022},
        {"abc", 0, 3, 1, 0, 1, 556},
        {"abc", 0, 7, 1, 0, 1, 545},
        {"abc", 0, 0, 0, 2, 0, 564},
        {"abc", 0, 0, 1, 9, 1, 544},
    };
    for (const auto& c : cases)
      EXPECT_EQ(check(c.tbs, c.tbsType, c.tbsHash, c.format, c.signHash, c.mech), c.want)
          << c.tbs << " type " << c.tbsType;
    int st = Host::kUnset;
    // These are values a raw check accepts, as "plain" did above, so the two null output buffers
    // are what brings 535.
    h.fn<checkSignMechanism_fn>("checkSignMechanism")(0, 0, reinterpret_cast<const unsigned char*>("a"), 1, 0,
                                                      0, 0, nullptr, nullptr, &st);
    EXPECT_EQ(st, 535);
  });
}

}  // namespace
