/*
 * Builds certificate requests, signs them with a fresh RSA key and checks them with the openssl
 * tool and with the library's own readers. build() fills in a request, signTbs() hashes its TBS
 * and signs the digest, and setSign() puts the result back. Whatever changes the TBS has to happen
 * before signing, or the signature no longer fits. The tests then write the request as DER (0) or
 * PEM (1), load it again and compare fields, bytes and verdicts. One test reorders the DER by hand
 * to prove that a loaded request keeps its original bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/rsa.h>

#include <pki/csr.h>
#include <pki/rsa.h>

#include "testutil.h"

using namespace pkitest;

namespace {

// Signs the request's TBS with the key as a token would: RSA over the digest's DigestInfo.
PKI_Buf signTbs(PKI_CSR& csr, RSA* rsa, int nid = NID_sha256, int code = 3) {
  // This helper returns a value, so it uses EXPECT: a fatal ASSERT needs a function that returns
  // void.
  PKI_Buf tbs, digest, sig;
  EXPECT_EQ(csr.createTBS(tbs), 0);
  // code picks the digest here and nid names it inside the signature, so the two must stay a pair.
  // The defaults, 3 and NID_sha256, both mean SHA-256.
  EXPECT_EQ(PKI_Hash::hash(&tbs, &digest, code), 0);
  // RSA_sign writes as many bytes as the modulus has, 256 for a 2048-bit key, and does not check
  // the room itself.
  sig.allocate(RSA_size(rsa));
  unsigned int n = 0;
  EXPECT_EQ(RSA_sign(nid, digest.start, digest.len, sig.start, &n, rsa), 1);
  return sig;
}

// Keeps the key next to the request, so that a test can sign again after a change or check the
// signature against the same key.
struct Built {
  // The deleter is a function pointer, so it has to be given here; a default-constructed
  // unique_ptr of this type does not compile.
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa{nullptr, RSA_free};
  PKI_CSR csr;
};

// Pass null for a request without extensions. An ASSERT that fails in here ends this helper but
// not the test that called it.
void build(Built& b, const char* extensions) {
  b.rsa.reset(newRsa(2048));
  SubjectFields f;
  f.countryName = "NL";
  // The comma separates two entries: the request gets OU=A and OU=B, and reading it back joins
  // them to "A,B" again.
  f.organizationalUnitName = "A,B";
  f.commonName = "X";
  ASSERT_EQ(b.csr.setSubj(f), 0);
  if (extensions) {
    ASSERT_EQ(b.csr.setExtensions(extensions), 0);
  }
  ASSERT_EQ(b.csr.setVer("0"), 0);
  ASSERT_EQ(b.csr.setSignAlg(3), 0);
  ASSERT_EQ(b.csr.setAttribute("challengePassword", "pass123"), 0);
  PKI_RSAAgent agent;
  // The agent goes away at the end of this function while tests go on using b.rsa, so the key must
  // stay owned by Built.
  ASSERT_EQ(agent.setKey(b.rsa.get()), 0);
  ASSERT_EQ(b.csr.setPubKey(&agent), 0);
  // Signing comes last because the TBS covers the subject, key, extensions and challenge password
  // set above.
  PKI_Buf sig = signTbs(b.csr, b.rsa.get());
  ASSERT_EQ(b.csr.setSign(&sig), 0);
}

}  // namespace

TEST(PkiCsr, SignedRequestPassesOpensslVerify) {
  Built b;
  build(b,
        "keyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth\n"
        "subjectAltName=DNS:host1,DNS:host2,URI:urn:x\n");
  TempDir dir;
  PKI_Buf der, pem;
  ASSERT_EQ(b.csr.writeToBuffer(&der, 0), 0);
  ASSERT_EQ(b.csr.writeToBuffer(&pem, 1), 0);
  // rfind with position 0 can match at the very start only, which makes this a prefix test.
  EXPECT_EQ(strOf(pem).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  writeFile(dir.file("r.der"), strOf(der));
  writeFile(dir.file("r.pem"), strOf(pem));
  std::string out;
  ASSERT_TRUE(opensslVerifiesRequest(dir, "-in r.pem", &out)) << out;
  // The compat name option fixes how the subject is printed, and the first text searched for below
  // depends on that form.
  ASSERT_TRUE(opensslVerifiesRequest(dir, "-inform DER -in r.der -text -nameopt compat", &out)) << out;
  EXPECT_NE(out.find("C=NL, OU=A, OU=B, CN=X"), std::string::npos) << out;
  EXPECT_NE(out.find("Digital Signature, Non Repudiation"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:host1, DNS:host2, URI:urn:x"), std::string::npos) << out;
  EXPECT_NE(out.find("sha256WithRSAEncryption"), std::string::npos) << out;

  // Our own reading of the same request.
  EXPECT_EQ(b.csr.verify(nullptr), (1 << 8) + 3);
  int len = 0;
  ASSERT_EQ(b.csr.getKeyLen(&len), 0);
  EXPECT_EQ(len, 256);
  std::string pass;
  ASSERT_EQ(b.csr.getChgPass(pass), 0);
  EXPECT_EQ(pass, "pass123");
  PKI_Sign* s = nullptr;
  ASSERT_EQ(b.csr.getSign(&s), 0);
  EXPECT_EQ(s->signatureAlgorithmCode, 3);
  EXPECT_EQ(s->value.len, 256);
  delete s;
}

// The verdict the other tests rely on: one flipped bit of the signature is caught, by openssl and by
// the request's own check.
TEST(PkiCsr, FlippedSignatureBitIsCaught) {
  Built b;
  build(b, nullptr);
  PKI_Buf der;
  ASSERT_EQ(b.csr.writeToBuffer(&der, 0), 0);
  std::string bytes = strOf(der);
  TempDir dir;
  writeFile(dir.file("good.der"), bytes);
  bytes[bytes.size() - 7] ^= 0x10;  // the signature is the request's last element
  writeFile(dir.file("bad.der"), bytes);
  std::string out;
  EXPECT_TRUE(opensslVerifiesRequest(dir, "-inform DER -in good.der", &out)) << out;
  EXPECT_FALSE(opensslVerifiesRequest(dir, "-inform DER -in bad.der", &out)) << out;

  // The flipped bit lies in the signature's content and not in a tag or length, so both requests
  // still parse and the difference shows up in verifySelf.
  PKI_CSR good, bad;
  ASSERT_EQ(good.loadFromBuffer(der.start, der.len), 0);
  ASSERT_EQ(bad.loadFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size())),
            0);
  EXPECT_EQ(good.verifySelf(), 0);
  EXPECT_EQ(bad.verifySelf(), 3);
  EXPECT_EQ(PKI_CSR().verifySelf(), 2);  // a fresh request carries no key yet
}

TEST(PkiCsr, LoadedRequestKeepsItsOwnTbs) {
  Built b;
  build(b, "keyUsage=digitalSignature\n");
  PKI_Buf pem, first, second;
  ASSERT_EQ(b.csr.writeToBuffer(&pem, 1), 0);

  PKI_CSR loaded;
  // The same call takes PEM here and DER in other tests; the caller does not say which one it is.
  ASSERT_EQ(loaded.loadFromBuffer(pem.start, pem.len), 0);
  ASSERT_EQ(loaded.createTBS(first), 0);
  ASSERT_EQ(loaded.createTBS(second), 0);
  EXPECT_EQ(bytesOf(first), bytesOf(second));  // no duplicated extensions
  PKI_Buf der;
  ASSERT_EQ(loaded.writeToBuffer(&der, 0), 0);
  // The TBS must occur as one unbroken run in the written request, since those are the bytes the
  // signature covers.
  EXPECT_NE(strOf(der).find(strOf(first)), std::string::npos);

  // Checking the request against a certificate for its key: the TBS must match the signature.
  PKI_RSAAgent agent;
  agent.setKey(b.rsa.get());
  PKI_Sign* s = nullptr;
  ASSERT_EQ(loaded.getSign(&s), 0);
  EXPECT_EQ(agent.verify(&first, &s->value, s->signatureAlgorithmCode, true), 0);
  delete s;

  SubjectFields f;
  ASSERT_EQ(loaded.getSubj(&f), 0);
  EXPECT_EQ(f.organizationalUnitName, "A,B");
  EXPECT_EQ(f.commonName, "X");

  TempDir dir;
  writeFile(dir.file("r.der"), strOf(der));
  PKI_CSR fromFile;
  ASSERT_EQ(fromFile.load(dir.file("r.der").c_str()), 0);
  EXPECT_EQ(fromFile.load(dir.file("missing").c_str()), 2);
  writeFile(dir.file("junk"), "junk");
  EXPECT_EQ(fromFile.load(dir.file("junk").c_str()), 5);
  // fromFile held a good request before the failed loads. It is not kept as a fallback, so there
  // is nothing left to take a TBS from.
  EXPECT_EQ(fromFile.createTBS(first), 1);
  unsigned char junk[] = "junk";
  // The length 4 leaves out the literal's ending zero.
  EXPECT_EQ(loaded.loadFromBuffer(junk, 4), 7);
}

TEST(PkiCsr, ExtensionTextsAndInjection) {
  PKI_CSR csr;
  // Extension texts are name=value lines separated by LF. Whatever would mean more than that to an
  // OpenSSL configuration parser, such as a $ variable, a section header or an .include line,
  // gives 6, and so does a CR. A good first line does not save the text. An unknown extension name
  // gives the same code.
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {"", 1},
      {"noSuchExtension=foo", 6},
      {"keyUsage=digitalSignature", 0},
      {"keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n", 0},
      {"subjectAltName=DNS:a$ENV::HOME", 6},
      {"keyUsage=digitalSignature\r\nextendedKeyUsage=clientAuth", 6},
      {"keyUsage=digitalSignature\n[ V3_EXTENSIONS ]\nbasicConstraints=CA:TRUE", 6},
      {"keyUsage=digitalSignature\n.include /etc/passwd", 6},
      {"  .include /etc", 6},
  };
  // The cases share one request, so a refused text must not stop a later good one from being
  // accepted.
  for (const Case& c : cases) EXPECT_EQ(csr.setExtensions(c.text), c.rc) << c.text;
  EXPECT_EQ(csr.setExtensions(nullptr), 1);
}

TEST(PkiCsr, ExtensionReadBack) {
  Built b;
  build(b,
        "keyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=serverAuth,clientAuth\n"
        "subjectKeyIdentifier=hash\n");
  std::string text;
  int critical = -1;
  ASSERT_EQ(b.csr.getExtension("keyUsage", text, &critical, true), 0);
  EXPECT_EQ(text, "Digital Signature, Non Repudiation");
  EXPECT_EQ(critical, 1);
  ASSERT_EQ(b.csr.getExtension("keyUsage", text, &critical, false), 0);
  // With the last argument false, keyUsage comes back as nine bits, the first being
  // digitalSignature and the second nonRepudiation. Both are set here, hence 11 and seven zeros.
  EXPECT_EQ(text, "110000000");
  ASSERT_EQ(b.csr.getExtension("extendedKeyUsage", text, &critical, false), 0);
  // The raw list does not follow the request's order, serverAuth first, and it has a comma after
  // the last name too.
  EXPECT_EQ(text, "clientAuth,serverAuth,");
  EXPECT_EQ(critical, 0);
  // build() sets the extensions before the public key, so hash has to be accepted while the
  // request has no key yet.
  ASSERT_EQ(b.csr.getExtension("subjectKeyIdentifier", text, &critical, true), 0);
  EXPECT_EQ(text.size(), 59u);  // 20 bytes as "AA:BB:..."
  // 6 means a known extension that the request lacks, 4 an unknown name and 2 an empty name.
  EXPECT_EQ(b.csr.getExtension("basicConstraints", text, &critical, false), 6);
  EXPECT_EQ(b.csr.getExtension("noSuchName", text, &critical, false), 4);
  EXPECT_EQ(b.csr.getExtension("", text, &critical, false), 2);
}

TEST(PkiCsr, SetterCodes) {
  PKI_CSR csr;
  EXPECT_EQ(csr.setVer("2"), 2);
  EXPECT_EQ(csr.setVer("1"), 0);
  // The version text is stored as the number itself, so "1" reads back as 1.
  EXPECT_EQ(X509_REQ_get_version(csr.req), 1);
  EXPECT_EQ(csr.setSignAlg(4), 2);
  EXPECT_EQ(csr.setSignAlg(-1), 2);
  EXPECT_EQ(csr.setAttribute("challengePassword", ""), 2);
  // The challenge password may have 1 to 127 characters; this one is a single character too long.
  EXPECT_EQ(csr.setAttribute("challengePassword", std::string(128, 'p').c_str()), 2);
  EXPECT_EQ(csr.setAttribute("challengePassword", std::string(127, 'p').c_str()), 0);
  EXPECT_EQ(csr.setAttribute("noSuchAttribute", "x"), 3);
  std::string pass;
  PKI_CSR fresh;
  // A request without a challenge password is no error: the call succeeds and gives an empty text.
  EXPECT_EQ(fresh.getChgPass(pass), 0);
  EXPECT_EQ(pass, "");
  int len;
  EXPECT_EQ(fresh.getKeyLen(&len), 2);
  PKI_RSAAgent empty;
  EXPECT_EQ(fresh.setPubKey(&empty), 2);
  PKI_Buf out;
  // 2 is neither DER nor PEM. The expected value is 3 * 256 + 3 = 771.
  EXPECT_EQ(fresh.writeToBuffer(&out, 2), (3 << 8) + 3);
  EXPECT_EQ(fresh.writeToBuffer(nullptr, 0), 2);

  SubjectFields bad;
  bad.countryName = "NLD";  // country codes are two letters
  EXPECT_EQ(fresh.setSubj(bad), 2);
  SubjectFields partial;
  partial.organizationName = "O";
  partial.emailAddress = "\xc3\xbc";  // an e-mail address is ASCII only
  EXPECT_EQ(fresh.setSubj(partial), 8);
  SubjectFields got;
  fresh.getSubj(&got);
  EXPECT_EQ(got.organizationName, "O");  // entries before the failure stay
}

TEST(PkiCsr, SignatureEndingInZeroKeepsItsLength) {
  Built b;
  build(b, nullptr);
  PKI_Buf sig;
  sig.allocate(256);
  memset(sig.start, 0x5a, 256);
  // OpenSSL trims trailing zero bits from a BIT STRING unless its count of unused bits is fixed.
  // Without that, this value would come back as 255 bytes. It need not be a real signature, since
  // the length and bytes are all that is compared.
  sig.start[255] = 0;
  ASSERT_EQ(b.csr.setSign(&sig), 0);
  PKI_Buf der;
  ASSERT_EQ(b.csr.writeToBuffer(&der, 0), 0);
  PKI_CSR back;
  ASSERT_EQ(back.loadFromBuffer(der.start, der.len), 0);
  PKI_Sign* s = nullptr;
  ASSERT_EQ(back.getSign(&s), 0);
  EXPECT_EQ(bytesOf(s->value), bytesOf(sig));
  delete s;
  PKI_Buf none;
  EXPECT_EQ(b.csr.setSign(&none), 3);
  EXPECT_EQ(b.csr.setSign(static_cast<const PKI_Buf*>(nullptr)), 2);
}

TEST(PkiCsr, ExtensionsAddedToLoadedRequestMergeIntoOneAttribute) {
  Built b;
  build(b, "keyUsage=digitalSignature\n");
  PKI_Buf der;
  ASSERT_EQ(b.csr.writeToBuffer(&der, 0), 0);
  PKI_CSR loaded;
  ASSERT_EQ(loaded.loadFromBuffer(der.start, der.len), 0);
  ASSERT_EQ(loaded.setExtensions("extendedKeyUsage=clientAuth"), 0);
  std::string text;
  int critical = 0;
  EXPECT_EQ(loaded.getExtension("extendedKeyUsage", text, &critical, false), 0);  // pending, still readable
  // The added extension changes the TBS, so the signature that was loaded no longer covers it and
  // a new one is needed.
  PKI_Buf sig = signTbs(loaded, b.rsa.get());
  ASSERT_EQ(loaded.setSign(&sig), 0);
  PKI_Buf pem;
  ASSERT_EQ(loaded.writeToBuffer(&pem, 1), 0);
  TempDir dir;
  writeFile(dir.file("r.pem"), strOf(pem));
  std::string out;
  ASSERT_TRUE(opensslVerifiesRequest(dir, "-text -in r.pem", &out)) << out;
  EXPECT_NE(out.find("TLS Web Client Authentication"), std::string::npos) << out;
  EXPECT_NE(out.find("Digital Signature"), std::string::npos) << out;
  size_t first = out.find("Requested Extensions");
  ASSERT_NE(first, std::string::npos);
  // The search starts one past the first hit so that it cannot find the same heading again. A
  // second heading would mean a second extension attribute.
  EXPECT_EQ(out.find("Requested Extensions", first + 1), std::string::npos) << out;
}

namespace {
// Header and total size of the DER element at off.
size_t elementSize(const std::string& d, size_t off, size_t* header) {
  size_t h = 2, len = static_cast<unsigned char>(d[off + 1]);
  // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01 0a
  // that is n = 2, len = 266 and h = 4, so the element takes 270 bytes. Tags are taken to be one
  // byte long.
  if (len & 0x80) {
    int n = static_cast<int>(len & 0x7f);
    len = 0;
    for (int i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[off + 2 + i]);
    h += n;
  }
  if (header) *header = h;
  return h + len;
}
}  // namespace

// Attributes out of DER order (a SET OF that another tool did not sort) are covered by the
// signature as they are; re-encoding would sort them and break the check.
TEST(PkiCsr, LoadedRequestWithUnsortedAttributesVerifies) {
  Built b;
  build(b, "keyUsage=digitalSignature\n");
  PKI_Buf derBuf;
  ASSERT_EQ(b.csr.writeToBuffer(&derBuf, 0), 0);
  std::string der = strOf(derBuf);
  size_t outerH = 0, tbsH = 0, attrsH = 0;
  // Called for the header size alone; the total is not needed here.
  elementSize(der, 0, &outerH);
  size_t tbsOff = outerH, tbsSize = elementSize(der, tbsOff, &tbsH);
  size_t off = tbsOff + tbsH;
  for (int i = 0; i < 3; ++i) off += elementSize(der, off, nullptr);  // version, subject, key
  ASSERT_EQ(static_cast<unsigned char>(der[off]), 0xa0);
  elementSize(der, off, &attrsH);
  // The two attributes are the extension request and the challenge password from build(). They lie
  // back to back, so each one's offset follows from the size of the one before it.
  size_t a = off + attrsH, aSize = elementSize(der, a, nullptr);
  size_t c = a + aSize, cSize = elementSize(der, c, nullptr);
  ASSERT_EQ(c + cSize, tbsOff + tbsSize);  // exactly two attributes
  std::string tbs = der.substr(tbsOff, tbsSize);
  // Swapping the two leaves their total size as it was, so no length field around them has to
  // change.
  tbs.replace(a - tbsOff, aSize + cSize, der.substr(c, cSize) + der.substr(a, aSize));

  PKI_Buf tbsBuf = bufOf(tbs), digest;
  ASSERT_EQ(PKI_Hash::hash(&tbsBuf, &digest, 3), 0);
  std::string sig(256, '\0');
  unsigned int n = 0;
  // The swapped TBS needs a signature of its own, made here over exactly these bytes instead of
  // through the request object.
  ASSERT_EQ(RSA_sign(NID_sha256, digest.start, digest.len, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                     b.rsa.get()),
            1);
  // The slice between the TBS and the signature holds the algorithm and the BIT STRING header,
  // both still right for a signature of 256 bytes.
  std::string crafted =
      der.substr(0, tbsOff) + tbs + der.substr(tbsOff + tbsSize, der.size() - tbsOff - tbsSize - 256) + sig;
  TempDir dir;
  writeFile(dir.file("r.der"), crafted);
  std::string out;
  ASSERT_TRUE(opensslVerifiesRequest(dir, "-inform DER -in r.der", &out)) << out;

  PKI_CSR loaded;
  ASSERT_EQ(loaded.loadFromBuffer(reinterpret_cast<const unsigned char*>(crafted.data()),
                                  static_cast<int>(crafted.size())),
            0);
  PKI_Buf got;
  ASSERT_EQ(loaded.createTBS(got), 0);
  EXPECT_EQ(strOf(got), tbs);
  PKI_RSAAgent agent;
  agent.setKey(b.rsa.get());
  PKI_Sign* s = nullptr;
  ASSERT_EQ(loaded.getSign(&s), 0);
  EXPECT_EQ(agent.verify(&got, &s->value, s->signatureAlgorithmCode, true), 0);
  delete s;
}
