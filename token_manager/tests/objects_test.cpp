// The object list, certificate export and certificate and PFX import, over a SoftHSM2 token (the
// token module's object functions are not needed to test the program's side of them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cert_import.h"
#include "fileio.h"
#include "module.h"
#include "object_list.h"
#include "testsupport/softhsm.h"
#include "testsupport/util.h"

namespace {

using namespace tokman;

// Calls the listing, export and import functions directly on the PKCS#11 function table, with no
// token manager or window in between. The fixture makes a fresh token, loads the module, opens a
// read-write session and logs in as the user, so private objects can be seen and created. Tests
// put objects on the token with command-line tools, C_ calls or the import functions, then check
// them through list() and attr(). The plain TEST cases cover text conversion and file helpers and
// need no token.
const std::string kUser = "1234", kSo = "5678";

class SoftHsmObjects : public ::testing::Test {
 protected:
  // The order matters: the token must exist before a session can be opened on its slot, and the
  // login needs that session. A failed load leaves f_ null, which TearDown checks.
  void SetUp() override {
    slot_ = hsm_.initToken("objects", kSo, kUser);
    ASSERT_EQ(module_.load(testsupport::SoftHsm::kModulePath), kLoadOk);
    f_ = module_.functions();
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
    ASSERT_EQ(f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUser.data())),
                          kUser.size()),
              CKR_OK);
  }
  void TearDown() override {
    // Finalizing also closes the session and ends the login, so neither is done separately.
    if (f_) f_->C_Finalize(nullptr);
  }

  // Expects success, so a test of a failing listing calls listTokenObjects itself. Keep the result
  // in a variable: find() returns pointers into it.
  std::vector<ObjectRow> list() {
    std::vector<ObjectRow> rows;
    ListError error;
    EXPECT_EQ(listTokenObjects(f_, s_, rows, error), 0);
    EXPECT_EQ(error, ListError::None);
    return rows;
  }
  // Returns the first row of that type, or null. The pointer is good only while the caller's
  // vector lives unchanged, so do not pass a temporary list().
  const ObjectRow* find(const std::vector<ObjectRow>& rows, const std::string& type) {
    for (const auto& r : rows)
      if (r.columns[kColType] == type) return &r;
    return nullptr;
  }
  std::string attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    std::string v(4096, '\0');
    CK_ATTRIBUTE a{type, v.data(), v.size()};
    if (f_->C_GetAttributeValue(s_, h, &a, 1) != CKR_OK) return "<none>";
    return v.substr(0, a.ulValueLen);
  }
  testsupport::CommandResult openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = hsm_.run(args);
    // A failed command is recorded with its error output but does not stop the caller, so a later
    // step may fail as a result.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }
  // A PFX of a fresh key with this public exponent and its self-signed certificate.
  std::string makePfx(const std::string& name, int exponent, const std::string& password) {
    std::string key = hsm_.dir().file(name + ".key"), crt = hsm_.dir().file(name + ".crt");
    std::string pfx = hsm_.dir().file(name + ".pfx");
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
             "rsa_keygen_pubexp:" + std::to_string(exponent), "-out", key});
    // The common name is the name passed in. The import takes the label from it, which lets a test
    // find the objects of one PFX among others.
    openssl({"req", "-new", "-x509", "-key", key, "-subj", "/CN=" + name, "-days", "10", "-out", crt});
    // The password covers the PFX alone; the key file beside it is written unencrypted.
    openssl({"pkcs12", "-export", "-inkey", key, "-in", crt, "-passout", "pass:" + password, "-out", pfx});
    return pfx;
  }

  // Declared before module_, so the token's folder is still there when the module object is
  // destroyed.
  testsupport::SoftHsm hsm_;
  unsigned long slot_ = 0;
  Pkcs11Module module_;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
};

// For data objects and certificates the key type plays no part in the text: CKO_DATA with CKK_RSA
// is still a data object. A key of an unlisted type keeps its class in the text, as in "Unknown
// Public key".
TEST(ObjectTypes, TextsAndCurves) {
  EXPECT_EQ(objectTypeText(CKO_DATA, CKK_RSA), "Data object");
  EXPECT_EQ(objectTypeText(CKO_CERTIFICATE, 0), "Digital certificate");
  EXPECT_EQ(objectTypeText(CKO_PUBLIC_KEY, CKK_EC), "EC Public key");
  EXPECT_EQ(objectTypeText(CKO_PUBLIC_KEY, CKK_DSA), "Unknown Public key");
  EXPECT_EQ(objectTypeText(CKO_PRIVATE_KEY, CKK_RSA), "RSA private key");
  EXPECT_EQ(objectTypeText(CKO_SECRET_KEY, CKK_DES3), "DES3 Secret key");
  EXPECT_EQ(objectTypeText(CKO_SECRET_KEY, CKK_RC4), "Unknown Secret key");
  EXPECT_EQ(objectTypeText(CKO_HW_FEATURE, 0), "Unknown object type");

  const unsigned char p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const unsigned char p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
  const unsigned char wtls12[] = {0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x0C};
  const unsigned char other[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
  int bits = 0;
  // The return value says whether the curve is known, 0 for yes and 1 for no, and the size comes
  // back through the last argument.
  EXPECT_EQ(ecCurveKeyBits(sizeof p256, p256, bits), 0);
  EXPECT_EQ(bits, 256);
  EXPECT_EQ(ecCurveKeyBits(sizeof p384, p384, bits), 0);
  EXPECT_EQ(bits, 384);
  EXPECT_EQ(ecCurveKeyBits(sizeof wtls12, wtls12, bits), 0);
  EXPECT_EQ(bits, 224);
  EXPECT_EQ(ecCurveKeyBits(sizeof other, other, bits), 1);
  // The bytes are those of a known curve but the length is 0, so the length given must decide, not
  // what the pointer leads to.
  EXPECT_EQ(ecCurveKeyBits(0, p256, bits), 1);
}

// Valid UTF-8 passes through unchanged. Otherwise each byte is taken as a character code: the lone
// E9 becomes U+00E9, which is C3 A9 in UTF-8, so the last two inputs end as the same text.
TEST(ObjectTypes, LabelBytesAsText) {
  EXPECT_EQ(bytesAsText("plain"), "plain");
  EXPECT_EQ(bytesAsText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(bytesAsText("caf\xE9"), "caf\xC3\xA9");  // not UTF-8: byte by byte
}

// The user is logged in here, so an empty list is not a matter of hidden private objects.
TEST_F(SoftHsmObjects, EmptyTokenListsNothing) { EXPECT_TRUE(list().empty()); }

TEST_F(SoftHsmObjects, ListsKeysAndCertificateWithTheirColumns) {
  hsm_.generateRsaKey(slot_, kUser, "signer", "a1b2", 1024);
  std::string pub = hsm_.exportPublicKey(slot_, "a1b2");
  // The certificate is made outside the token from the exported public key and put back under the
  // same ID, which gives three objects sharing a1b2: two keys and a certificate.
  hsm_.importCert(slot_, kUser, hsm_.certifyPublicKey("c", pub, "/CN=signer"), "signer", "a1b2");
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  const ObjectRow* cert = find(rows, "Digital certificate");
  const ObjectRow* pubKey = find(rows, "RSA Public key");
  const ObjectRow* privKey = find(rows, "RSA private key");
  ASSERT_TRUE(cert && pubKey && privKey);
  EXPECT_EQ(cert->columns[kColExtractable], "N/A");
  EXPECT_EQ(cert->columns[kColKeyLength], "N/A");
  // IDs are shown as upper-case hex, so a1b2 reads A1B2.
  EXPECT_EQ(cert->columns[kColId], "A1B2");
  // The certificate has an ID in its column, yet keyId stays empty: it is filled for the two key
  // rows only.
  EXPECT_EQ(cert->keyId, "");
  EXPECT_EQ(cert->columns[kColPrivate], "No");
  EXPECT_EQ(pubKey->columns[kColKeyLength], "1024");
  EXPECT_EQ(pubKey->columns[kColExtractable], "N/A");
  // An RSA private key shows no length, although its public half shows 1024.
  EXPECT_EQ(privKey->columns[kColKeyLength], "N/A");
  EXPECT_EQ(privKey->columns[kColPrivate], "Yes");
  EXPECT_EQ(privKey->columns[kColLabel], "signer");
  EXPECT_EQ(privKey->keyId, "A1B2");
  EXPECT_EQ(pubKey->keyId, "A1B2");
  EXPECT_EQ(privKey->columns[kColHandle], std::to_string(privKey->handle));
}

TEST_F(SoftHsmObjects, EcKeysShowTheirCurveSize) {
  auto r =
      hsm_.run({"pkcs11-tool", "--module", testsupport::SoftHsm::kModulePath, "--slot", std::to_string(slot_),
                "--login", "--pin", kUser, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "0e"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = list();
  const ObjectRow* pub = find(rows, "EC Public key");
  const ObjectRow* priv = find(rows, "EC private key");
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(pub->columns[kColKeyLength], "256");
  // Unlike an RSA private key, an EC private key does show a size.
  EXPECT_EQ(priv->columns[kColKeyLength], "256");
}

TEST_F(SoftHsmObjects, DataAndSecretObjects) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string value = "payload";
  // The template sets no ID, and the row is expected to show "N/A" there rather than fail the
  // listing.
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h;
  ASSERT_EQ(f_->C_CreateObject(s_, data, 3, &h), CKR_OK);
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG len = 16;
  CK_ATTRIBUTE aes[] = {{CKA_TOKEN, &yes, 1}, {CKA_VALUE_LEN, &len, sizeof len}, {CKA_EXTRACTABLE, &yes, 1}};
  ASSERT_EQ(f_->C_GenerateKey(s_, &gen, aes, 3, &h), CKR_OK);
  auto rows = list();
  const ObjectRow* d = find(rows, "Data object");
  const ObjectRow* k = find(rows, "AES Secret key");
  ASSERT_TRUE(d && k);
  EXPECT_EQ(d->columns[kColId], "N/A");
  // A data object says "No" here where a certificate or public key says "N/A".
  EXPECT_EQ(d->columns[kColExtractable], "No");
  EXPECT_EQ(d->columns[kColKeyLength], "N/A");
  // Secret key lengths are in bytes: 16 for this AES key, where RSA and EC rows count bits.
  EXPECT_EQ(k->columns[kColKeyLength], "16");
  EXPECT_EQ(k->columns[kColExtractable], "Yes");
}

TEST_F(SoftHsmObjects, LabelLongerThanTheBufferEndsTheListing) {
  // A label of 120 characters does not fit, and the listing reports a read error instead of
  // cutting the label short.
  hsm_.generateRsaKey(slot_, kUser, std::string(120, 'L'), "01", 1024);
  std::vector<ObjectRow> rows;
  ListError error;
  EXPECT_EQ(listTokenObjects(f_, s_, rows, error), 1);
  EXPECT_EQ(error, ListError::Read);
  // The search is over: a new one starts.
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t{CKA_TOKEN, &yes, 1};
  // PKCS#11 allows one active search per session. Had the failed listing left its search open,
  // this call would return CKR_OPERATION_ACTIVE and later listings on the session would fail too.
  EXPECT_EQ(f_->C_FindObjectsInit(s_, &t, 1), CKR_OK);
  f_->C_FindObjectsFinal(s_);
}

TEST_F(SoftHsmObjects, PemAndDerCertificatesGiveTheSameObject) {
  auto files = hsm_.makeSelfSignedCert("pemder", "/CN=abc/O=Org", 1024);
  ASSERT_EQ(importCertificateFile(f_, s_, files.certPem), kCertOk);
  ASSERT_EQ(importCertificateFile(f_, s_, files.certDer), kCertOk);
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  // The two objects have different handles, so they are compared attribute by attribute. Equal
  // CKA_VALUE means the PEM file was decoded to DER before it was stored.
  for (CK_ATTRIBUTE_TYPE t : {CKA_VALUE, CKA_ID, CKA_LABEL, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER})
    EXPECT_EQ(attr(rows[0].handle, t), attr(rows[1].handle, t)) << t;
  EXPECT_EQ(attr(rows[0].handle, CKA_VALUE), testsupport::readFile(files.certDer));
  EXPECT_EQ(attr(rows[0].handle, CKA_LABEL), "abc");  // a 3-byte UTF8String name
  EXPECT_EQ(attr(rows[0].handle, CKA_ID).size(), 20u);

  // Export writes the DER back.
  std::string out = hsm_.dir().file("out.crt");
  EXPECT_EQ(exportCertificate(f_, s_, rows[0].handle, out), 0);
  EXPECT_EQ(testsupport::readFile(out), testsupport::readFile(files.certDer));
  // The results tell the two failures apart: 1 when the file cannot be written, a value above 10
  // when the object cannot be read, as with this handle that belongs to no object.
  EXPECT_EQ(exportCertificate(f_, s_, rows[0].handle, hsm_.dir().path()), 1);  // a folder
  EXPECT_GT(exportCertificate(f_, s_, 0x7777, out), 10);
}

TEST_F(SoftHsmObjects, CertificateWithoutCommonNameHasNoLabel) {
  auto files = hsm_.makeSelfSignedCert("nocn", "/O=Only Org", 1024);
  ASSERT_EQ(importCertificateFile(f_, s_, files.certDer), kCertOk);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(attr(rows[0].handle, CKA_LABEL), "");
}

TEST_F(SoftHsmObjects, CertificateFileResults) {
  std::string junk = hsm_.dir().file("junk.crt");
  testsupport::writeFile(junk, "not a certificate");
  std::string fifo = hsm_.dir().file("fifo.crt");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string pfx = makePfx("p", 65537, "secret");
  EXPECT_EQ(importCertificateFile(f_, s_, "ab"), kCertBadPath);
  EXPECT_EQ(importCertificateFile(f_, s_, hsm_.dir().file("missing.crt")), kCertCannotOpen);
  EXPECT_EQ(importCertificateFile(f_, s_, fifo), kCertCannotOpen);  // only regular files are read
  EXPECT_EQ(importCertificateFile(f_, s_, junk), kCertInvalid);
  // A PFX has its own result, apart from kCertInvalid, so a caller can tell it from junk.
  EXPECT_EQ(importCertificateFile(f_, s_, pfx), kCertIsPfx);
  // None of the refused files may leave an object behind.
  EXPECT_TRUE(list().empty());
}

TEST_F(SoftHsmObjects, PfxImportStoresCertificateAndKeyPair) {
  struct Case {
    int exponent;
    // The expected CKA_PUBLIC_EXPONENT, most significant byte first and without leading zeros:
    // 65537 is 01 00 01 and 3 is the single byte 03. The first value is built with an explicit
    // length because it contains a zero byte, which would otherwise end the string after 01.
    std::string bytes;
    bool extractable;
  } cases[] = {{65537, std::string("\x01\x00\x01", 3), true}, {3, "\x03", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exponent);
    std::string name = "e" + std::to_string(c.exponent);
    std::string pfx = makePfx(name, c.exponent, "pw");
    EXPECT_EQ(importPfxFile(f_, s_, pfx, "wrong", {}), kPfxWrongPassword);
    ASSERT_EQ(importPfxFile(f_, s_, pfx, "pw", {false, c.extractable}), kPfxOk);
    auto rows = list();
    const ObjectRow* pub = nullptr;
    const ObjectRow* priv = nullptr;
    for (const auto& r : rows) {
      // Objects of the first case are still on the token during the second, so rows are picked by
      // the label of this case.
      if (r.columns[kColLabel] != name) continue;
      if (r.columns[kColType] == "RSA Public key") pub = &r;
      if (r.columns[kColType] == "RSA private key") priv = &r;
    }
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(attr(pub->handle, CKA_PUBLIC_EXPONENT), c.bytes);
    EXPECT_EQ(priv->columns[kColExtractable], c.extractable ? "Yes" : "No");
    // Whether extractable or not, no part of the private key is readable in the clear.
    for (CK_ATTRIBUTE_TYPE part : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}) {
      // With a null buffer the call asks only for the length. A sensitive attribute must refuse
      // even that, so no key material is needed to make the check.
      CK_ATTRIBUTE a{part, nullptr, 0};
      EXPECT_EQ(f_->C_GetAttributeValue(s_, priv->handle, &a, 1), CKR_ATTRIBUTE_SENSITIVE) << part;
    }
    EXPECT_EQ(attr(priv->handle, CKA_SENSITIVE), std::string(1, CK_TRUE));
    // The shared ID is what ties the two halves together. Its 40 hex digits are 20 bytes.
    EXPECT_EQ(pub->keyId, priv->keyId);
    EXPECT_EQ(pub->keyId.size(), 40u);
    // The key works: it signs, and the public key verifies.
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::string msg = "data";
    unsigned char sig[512];
    // Holds the room in sig on the way in and the signature's length on the way out. A 1024-bit
    // key signs with 128 bytes, and that returned length is what C_Verify must be given.
    CK_ULONG sigLen = sizeof sig;
    ASSERT_EQ(f_->C_SignInit(s_, &mech, priv->handle), CKR_OK);
    ASSERT_EQ(f_->C_Sign(s_, reinterpret_cast<CK_BYTE_PTR>(msg.data()), msg.size(), sig, &sigLen), CKR_OK);
    ASSERT_EQ(f_->C_VerifyInit(s_, &mech, pub->handle), CKR_OK);
    EXPECT_EQ(f_->C_Verify(s_, reinterpret_cast<CK_BYTE_PTR>(msg.data()), msg.size(), sig, sigLen), CKR_OK);
  }
  EXPECT_EQ(importPfxFile(f_, s_, "a.p", "pw", {}), kPfxBadPath);
  std::string junk = hsm_.dir().file("junk.pfx");
  testsupport::writeFile(junk, "junk");
  EXPECT_EQ(importPfxFile(f_, s_, junk, "pw", {}), kPfxInvalid);
}

}  // namespace

namespace {

TEST(UserFiles, OnlyRegularFilesAndFreshTemporaryNames) {
  testsupport::TempDir dir("tokfiles");
  std::string data;
  EXPECT_FALSE(tokman::readRegularFile(dir.path(), data));
  EXPECT_FALSE(tokman::writeRegularFile(dir.path(), "x"));
  std::string file = dir.file("a.bin");
  ASSERT_TRUE(tokman::writeRegularFile(file, "longer text"));
  // The second text is shorter on purpose: written over the first without truncating, the file
  // would read "shortr text".
  ASSERT_TRUE(tokman::writeRegularFile(file, "short"));  // replaced, not overwritten in place
  ASSERT_TRUE(tokman::readRegularFile(file, data));
  EXPECT_EQ(data, "short");
  // The five bytes exceed the limit of 3, and the read fails rather than returning the first
  // three.
  EXPECT_FALSE(tokman::readRegularFile(file, data, 3));  // above the size limit

  std::string a, b;
  // The folder is passed with its closing slash. The same stem and extension twice must give two
  // files, so a second copy cannot replace one still in use.
  ASSERT_TRUE(tokman::writeFreshFile(dir.path() + "/", "cert", ".crt", "der", a));
  ASSERT_TRUE(tokman::writeFreshFile(dir.path() + "/", "cert", ".crt", "der", b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(a.size() - 4), ".crt");
  EXPECT_EQ(testsupport::readFile(a), "der");
}

}  // namespace
