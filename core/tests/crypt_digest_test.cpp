// Digests and random data: in software, checked with the openssl command line, and on SoftHSM2 tokens.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crypt_util.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

// Indexed by the library's algorithm number, 1 to 5. Slot 0 is filled only to keep the numbers
// aligned.
const char* const kDgst[] = {"", "-md5", "-sha1", "-sha256", "-sha384", "-sha512"};

// With -r openssl prints the digest first and then the file name, so the text up to the first
// space is the hex. alg must lie within kDgst.
std::string opensslDigestHex(const std::string& path, int alg) {
  auto r = testsupport::runCommand({"openssl", "dgst", kDgst[alg], "-r", path});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  return r.out.substr(0, r.out.find(' '));
}

// Returns the 32 raw bytes, not hex, so the caller can search them for a zero byte.
std::string sha256(const std::string& data) {
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// A started library with no token module set, enough for software digests; token calls on it
// answer 512. The folder is declared before the host because the host is built from its path.
struct Started {
  TempDir dir{"kmtvxe-crypt"};
  Host host{dir.path()};
  Started() { EXPECT_EQ(host.initVXE(), 0); }
};

// One token "alpha" (user PIN 1111) on a library bound to SoftHSM2.
struct OneToken {
  // Members are destroyed in reverse order, so the host goes before the token store and the folder
  // it works with.
  SoftHsm hsm;
  TempDir dir{"kmtvxe-crypt"};
  Host host{dir.path()};
  int slot = 0;
  OneToken() {
    hsm.initToken("alpha", "so-alpha", "1111");
    // at throws when the token was not found, so a broken setup ends here and not in a later
    // check.
    slot = host.startAndIndexTokens(SoftHsm::kModulePath).at("alpha");
  }
};

}  // namespace

TEST(KmtvxeDigest, SoftwareDigestsMatchOpensslForBuffersAndFiles) {
  inFreshProcess([] {
    Started t;
    // A fixed expected value for "abc" ties the digest down without openssl. The byte output must
    // be the same digest as the hex one.
    Digest abc = genHash(t.host, 3, 1, "abc");
    ASSERT_EQ(abc.status, 0);
    EXPECT_EQ(abc.hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(testsupport::hexEncode(abc.bytes), abc.hex);

    // A file larger than one read block, digested by every algorithm; the length argument is unused.
    std::string content;
    // 3,000 lines make 28,890 bytes: 18,000 for the word, space and newline and 10,890 for the
    // digits.
    for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\n";
    const std::string path = t.dir.file("data.bin");
    testsupport::writeFile(path, content);
    const std::string empty = t.dir.file("empty.bin");
    testsupport::writeFile(empty, "");
    for (int alg = 1; alg <= 5; ++alg) {
      SCOPED_TRACE(alg);
      // The length 0 given here would be refused with 518 for a buffer; for a file it has no
      // effect.
      Digest file = genHash(t.host, alg, 0, path, 0);
      ASSERT_EQ(file.status, 0);
      EXPECT_EQ(file.hex, opensslDigestHex(path, alg));
      Digest buf = genHash(t.host, alg, 1, content);
      EXPECT_EQ(buf.hex, file.hex);
      // An empty file is valid input and has a digest, unlike a buffer of length 0.
      Digest none = genHash(t.host, alg, 0, empty);
      EXPECT_EQ(none.hex, opensslDigestHex(empty, alg));
    }
  });
}

TEST(KmtvxeDigest, CertificateDigestIsOverItsDerWhateverTheText) {
  inFreshProcess([] {
    Started t;
    TempDir d("crypt");
    TestCert c = makeCert(d, "c", "/CN=Digest", {"basicConstraints=CA:FALSE"});
    // PEM and one-line Base64 differ as text, so equal digests show that the text is decoded
    // first. The DER file gives the expected value.
    Digest fromPem = genHash(t.host, 3, 2, c.pem);
    Digest fromB64 = genHash(t.host, 3, 2, c.b64);
    ASSERT_EQ(fromPem.status, 0);
    EXPECT_EQ(fromPem.hex, fromB64.hex);
    EXPECT_EQ(fromPem.hex, opensslDigestHex(c.derPath, 3));
    // Valid Base64, but its three bytes "ABC" are no certificate.
    EXPECT_EQ(genHash(t.host, 3, 2, "QUJD").status, 1006);
  });
}

TEST(KmtvxeDigest, RefusalsAndWhatTheyLeaveInTheBuffers) {
  inFreshProcess([] {
    TempDir dir("kmtvxe-crypt");
    Host host(dir.path());
    // Before initVXE the call is refused with 511.
    EXPECT_EQ(genHash(host, 3, 1, "abc").status, 511);
    ASSERT_EQ(host.initVXE(), 0);
    // Algorithms outside 1 to 5 give 546 and an unknown input type 549. Length 0 gives 518 for a
    // buffer and for a certificate. A missing file and a folder both give 550.
    struct Case {
      int alg, type;
      std::string data;
      int len, status;
    } cases[] = {
        {0, 1, "abc", 3, 546}, {6, 1, "abc", 3, 546},           {3, 3, "abc", 3, 549},
        {3, 1, "abc", 0, 518}, {3, 0, "/no/such/file", 0, 550}, {3, 0, dir.path(), 0, 550},
        {3, 2, "abc", 0, 518},
    };
    for (const Case& c : cases) {
      // Packs both numbers into one trace value: algorithm 3 with type 2 shows as 302.
      SCOPED_TRACE(c.alg * 100 + c.type);
      EXPECT_EQ(genHash(host, c.alg, c.type, c.data, c.len).status, c.status);
    }
    // A negative algorithm is refused before the outputs are touched; a later failure clears them.
    std::string digest(64, 'x'), hex(129, 'y');
    // The buffers above have room for the longest digest, SHA-512: 64 bytes, and 128 hex digits
    // with a terminator. Calling the export directly lets the test see what a refusal does to
    // them.
    int st = Host::kUnset;
    auto call = host.fn<genHash_fn>("genHash");
    call(-1, 1, reinterpret_cast<const unsigned char*>("abc"), 3,
         reinterpret_cast<unsigned char*>(&digest[0]), &hex[0], &st);
    EXPECT_EQ(st, 546);
    EXPECT_EQ(hex, std::string(129, 'y'));
    call(0, 1, reinterpret_cast<const unsigned char*>("abc"), 3, reinterpret_cast<unsigned char*>(&digest[0]),
         &hex[0], &st);
    EXPECT_EQ(st, 546);
    // All 129 characters are cleared, not just the first.
    EXPECT_EQ(hex, std::string(129, '\0'));
  });
}

TEST(KmtvxeDigest, TokenDigestsMatchSoftwareOnesAndKeepZeroBytes) {
  inFreshProcess([] {
    OneToken t;
    const std::string data = "digest me on the token";
    for (int alg = 1; alg <= 5; ++alg) {
      SCOPED_TRACE(alg);
      Digest token = genHashByToken(t.host, t.slot, alg, data);
      ASSERT_EQ(token.status, 0);
      EXPECT_EQ(token.hex, genHash(t.host, alg, 1, data).hex);
      // Two hex digits for each byte, whichever algorithm made the digest.
      EXPECT_EQ(token.hex.size(), 2 * token.bytes.size());
    }
    // An input whose digest holds a zero byte: the byte output is read up to the hex text's length.
    std::string withZero;
    // Tries "z0", "z1" and so on until a digest contains a zero byte. About one in eight or nine
    // SHA-256 digests does, so the loop ends quickly.
    for (int i = 0; withZero.empty(); ++i)
      if (sha256("z" + std::to_string(i)).find('\0') != std::string::npos) withZero = "z" + std::to_string(i);
    // Slot -1 names no particular slot and still works with the token present.
    Digest z = genHashByToken(t.host, -1, 3, withZero);
    ASSERT_EQ(z.status, 0);
    EXPECT_EQ(z.bytes, sha256(withZero));
    EXPECT_EQ(z.hex.size(), 64u);

    EXPECT_EQ(genHashByToken(t.host, t.slot, 0, data).status, 546);
    EXPECT_EQ(genHashByToken(t.host, t.slot, 3, "").status, 518);
    EXPECT_EQ(genHashByToken(t.host, 5, 3, data).status, 224);
  });
  // Runs in a process of its own because this half needs a library that has had no token module
  // set.
  inFreshProcess([] {
    Started t;
    EXPECT_EQ(genHashByToken(t.host, -1, 3, "abc").status, 512);
  });
}

TEST(KmtvxeRandom, SoftwareRandomText) {
  inFreshProcess([] {
    TempDir dir("kmtvxe-crypt");
    Host host(dir.path());
    auto getRandom = host.fn<getRandom_fn>("getRandom");
    std::string buf(64, '#');
    int st = Host::kUnset;
    getRandom(&buf[0], 16, &st);
    // A refused call leaves the buffer as it was, so the fill character must still be everywhere.
    EXPECT_EQ(st, 511);
    EXPECT_EQ(buf, std::string(64, '#'));
    ASSERT_EQ(host.initVXE(), 0);
    getRandom(&buf[0], 16, &st);
    ASSERT_EQ(st, 0);
    // 16 random bytes become 32 hex digits, with the terminator at index 32.
    EXPECT_EQ(buf[32], '\0');
    std::string text = buf.substr(0, 32);
    // Random text is in upper case, unlike the digests' lower-case hex.
    for (char ch : text)
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << text;
    std::string again(64, '#');
    getRandom(&again[0], 16, &st);
    EXPECT_NE(again.substr(0, 32), text);
    // Zero bytes is no error: the result is an empty text, and the first character is overwritten
    // by the terminator.
    getRandom(&buf[0], 0, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(buf[0], '\0');
  });
}

TEST(KmtvxeRandom, TokenRandomTextAndSessions) {
  inFreshProcess([] {
    OneToken t;
    auto genRandom = t.host.fn<genRandom_fn>("genRandom");
    std::string buf(100, '#');
    int st = Host::kUnset;
    genRandom(t.slot, 20, &buf[0], &st);
    ASSERT_EQ(st, 0);
    // The count is in bytes and the text has two digits for each, so 20 gives 40 and 1 gives 2.
    EXPECT_EQ(std::string(buf.c_str()).size(), 40u);
    genRandom(-1, 1, &buf[0], &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(buf.c_str()).size(), 2u);
    genRandom(5, 4, &buf[0], &st);
    EXPECT_EQ(st, 224);
    genRandom(t.slot, 4, nullptr, &st);
    EXPECT_EQ(st, 535);
    // With a login the logged-in session serves and stays usable afterwards.
    ASSERT_EQ(t.host.login(1, t.slot, "1111"), 0);
    genRandom(t.slot, 8, &buf[0], &st);
    EXPECT_EQ(st, 0);
    Digest afterwards = genHashByToken(t.host, t.slot, 2, "abc");
    EXPECT_EQ(afterwards.status, 0);
  });
}

TEST(KmtvxeRandom, TokenRandomOpensAndClosesItsOwnSession) {
  inFreshProcess([] {
    TempDir dir("kmtvxe-crypt");
    testsupport::writeFile(dir.file("script"), "slot 1 1 Acme|reader one\n");
    // Both variables are in place before setCryptoki brings in the double, which is driven by the
    // script and writes the call log.
    setenv("FAKEP11_SCRIPT", dir.file("script").c_str(), 1);
    setenv("FAKEP11_LOG", dir.file("calls").c_str(), 1);
    Host host(dir.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(fakeModule()), 0);
    std::string buf(16, '#');
    int st = Host::kUnset;
    host.fn<genRandom_fn>("genRandom")(-1, 4, &buf[0], &st);
    // The double has no generator: its code comes back and the text is left alone.
    EXPECT_EQ(st, 0x54);  // CKR_FUNCTION_NOT_SUPPORTED
    EXPECT_EQ(buf, std::string(16, '#'));
    std::string calls = testsupport::readFile(dir.file("calls"));
    // The random call itself fails here, so finding the close after the open shows that the
    // session is given back on the error path too.
    size_t open = calls.find("C_OpenSession"), close = calls.find("C_CloseSession");
    ASSERT_NE(open, std::string::npos) << calls;
    ASSERT_NE(close, std::string::npos) << calls;
    EXPECT_LT(open, close);
  });
}
