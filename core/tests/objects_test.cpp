// Writing and reading token objects over SoftHSM2, checked against what openssl says of the same files.
#include <gtest/gtest.h>

#include "fresh_process.h"
#include "frame/result_codes.h"
#include "ops/binding.h"
#include "ops/login.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/rsa.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe;
using kmtvxe_test::inFreshProcess;
using testsupport::SoftHsm;

namespace {

PKI_Buf fileBuf(const std::string& path) {
  PKI_Buf b;
  b.init(testsupport::readFile(path));
  return b;
}

// Runs openssl in the token's environment and returns the content of outFile. The caller must also
// name that file in args, since it is not added here.
std::string openssl(const SoftHsm& hsm, std::vector<std::string> args, const std::string& outFile) {
  args.insert(args.begin(), "openssl");
  auto r = hsm.run(args);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  return testsupport::readFile(outFile);
}

// A user session on a fresh token, bound through the operation layer.
struct TokenSession {
  SoftHsm hsm;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  TokenSession() {
    // The token must exist before the login, and the module must be bound before a session can be
    // opened. Checks here are EXPECT because gtest's ASSERT returns from the function, which a
    // constructor does not allow.
    slot = hsm.initToken("objs", "so-pin", "1234");
    EXPECT_EQ(bindModule(SoftHsm::kModulePath, ""), 0);
    EXPECT_EQ(openLoginSession(slot, "1234", CKU_USER), 0);
    s = slotSession(slot).sessionHandle;
  }
  CK_BBOOL boolAttr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t) {
    // 9 is neither CK_TRUE (1) nor CK_FALSE (0), so a value the token did not write fails either
    // comparison.
    CK_BBOOL v = 9;
    CK_ATTRIBUTE a{t, &v, 1};
    EXPECT_EQ(fl()->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
};

TEST(TokenObjects, CertificateWriteReadAndDuplicate) {
  inFreshProcess([] {
    TokenSession t;
    auto files = t.hsm.makeSelfSignedCert("c1", "/CN=Cert One/O=Test");
    PKI_Buf pem = fileBuf(files.certPem);
    PKI_Buf id;
    id.init(std::string("\x01\x02\x03", 3));
    CK_OBJECT_HANDLE h = 0, again = 0;
    ASSERT_EQ(writeObjectToToken("cert one", id, t.s, 1, pem, kCertificate, 0, 0, h, ""), 0);
    PKI_Buf value;
    ASSERT_EQ(readObjectValue(t.s, h, kCertificate, value), 0);
    EXPECT_EQ(value.str(), testsupport::readFile(files.certDer));  // stored as DER whatever came in
    EXPECT_EQ(t.boolAttr(h, CKA_MODIFIABLE), CK_FALSE);

    // Same identifier again: refused, and the caller learns which object holds it.
    EXPECT_EQ(writeObjectToToken("dup", id, t.s, 1, pem, kCertificate, 0, 0, again, ""), kSameObject);
    EXPECT_EQ(again, h);
    // An empty identifier writes with an empty CKA_ID.
    PKI_Buf none;
    ASSERT_EQ(writeObjectToToken("no id", none, t.s, 1, pem, kCertificate, 0, 0, again, ""), 0);
    EXPECT_NE(again, h);
    PKI_Buf readId;
    // The buffer starts with room for 32 bytes; the call sets len to the identifier's real size,
    // here 0.
    readId.allocate(32);
    ASSERT_EQ(getObjectId(t.s, again, readId), 0);
    EXPECT_EQ(readId.len, 0);

    // Each row spoils one argument. The expected code also picks the content: kPkiCertLoad gets
    // the text "garbage", the other rows with content get a valid DER certificate, so that only
    // the algorithm or kind can be the cause.
    struct {
      const char* name;
      int kind, algorithm, expected;
      bool emptyObject;
    } bad[] = {{"empty object", kCertificate, 0, kObjectEmpty, true},
               {"algorithm", kCertificate, 2, kBadAlgorithm, false},
               {"kind", kData, 0, kBadObjectKind, false},
               {"not a certificate", kCertificate, 0, kPkiCertLoad, false}};
    for (const auto& b : bad) {
      SCOPED_TRACE(b.name);
      PKI_Buf obj;
      if (!b.emptyObject)
        obj.init(std::string(b.expected == kPkiCertLoad ? "garbage" : testsupport::readFile(files.certDer)));
      // An empty identifier keeps the duplicate check out of play, as 01 02 03 is already taken on
      // this token.
      PKI_Buf fresh;
      CK_OBJECT_HANDLE x = 0;
      EXPECT_EQ(writeObjectToToken("x", fresh, t.s, 1, obj, b.kind, b.algorithm, 0, x, ""), b.expected);
    }
  });
}

TEST(TokenObjects, PrivateKeyGetsDerivedIdAndCannotBeReadOut) {
  inFreshProcess([] {
    TokenSession t;
    auto files = t.hsm.makeSelfSignedCert("k1", "/CN=Key One");
    std::string rsaPub = t.hsm.dir().file("k1.rsapub.der");
    // -RSAPublicKey_out writes the bare PKCS #1 structure of modulus and exponent. The expected
    // identifier is the SHA-1 of those bytes, not of the larger SubjectPublicKeyInfo, which would
    // give another digest.
    openssl(t.hsm, {"rsa", "-in", files.keyPem, "-RSAPublicKey_out", "-outform", "DER", "-out", rsaPub},
            rsaPub);
    std::string digest = t.hsm.dir().file("k1.sha1");
    std::string expectedId = openssl(t.hsm, {"dgst", "-sha1", "-binary", "-out", digest, rsaPub}, digest);
    ASSERT_EQ(expectedId.size(), 20u);

    PKI_Buf key = fileBuf(files.keyPem);
    PKI_Buf id;  // empty: derived from the key
    CK_OBJECT_HANDLE h = 0;
    // Private flag 0 is asked for, but a private key is always written private and sensitive.
    ASSERT_EQ(writeObjectToToken("key one", id, t.s, 1, key, kPrivateKey, 1, 0, h, ""), 0);
    // The identifier argument works both ways: given empty, it comes back holding the 20 derived
    // bytes.
    EXPECT_EQ(id.str(), expectedId);
    EXPECT_EQ(t.boolAttr(h, CKA_PRIVATE), CK_TRUE);
    EXPECT_EQ(t.boolAttr(h, CKA_SENSITIVE), CK_TRUE);
    EXPECT_EQ(t.boolAttr(h, CKA_EXTRACTABLE), CK_FALSE);
    // 512 bytes hold the exponent of a key of up to 4096 bits, so the refusal comes from the
    // attribute being sensitive and not from a short buffer.
    unsigned char buf[512];
    CK_ATTRIBUTE priv{CKA_PRIVATE_EXPONENT, buf, sizeof buf};
    EXPECT_EQ(fl()->C_GetAttributeValue(t.s, h, &priv, 1), CKR_ATTRIBUTE_SENSITIVE);

    // Again left empty: the same key derives the same identifier, and that is how the second write
    // is recognised as a duplicate.
    PKI_Buf sameAgain;
    CK_OBJECT_HANDLE h2 = 0;
    EXPECT_EQ(writeObjectToToken("key one", sameAgain, t.s, 1, key, kPrivateKey, 1, 0, h2, ""), kSameObject);
    EXPECT_EQ(h2, h);
    PKI_Buf k;
    // Private keys are refused by their kind, although the handle is valid.
    EXPECT_EQ(readObjectValue(t.s, h, kPrivateKey, k), kBadObjectKind);
  });
}

TEST(TokenObjects, PublicKeyRoundTripAndKeyIdFromParts) {
  inFreshProcess([] {
    TokenSession t;
    auto files = t.hsm.makeSelfSignedCert("p1", "/CN=Pub One");
    std::string spki = t.hsm.dir().file("p1.spki.der");
    // Here openssl writes a SubjectPublicKeyInfo, unlike the bare RSAPublicKey of the private key
    // test. The value read back must equal it byte for byte.
    std::string spkiDer =
        openssl(t.hsm, {"pkey", "-in", files.keyPem, "-pubout", "-outform", "DER", "-out", spki}, spki);
    PKI_Buf pub = fileBuf(spki);
    PKI_Buf id;
    id.init(std::string("\xaa\xbb", 2));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(writeObjectToToken("pub", id, t.s, 0, pub, kPublicKey, 1, 0, h, ""), 0);
    PKI_Buf value;
    ASSERT_EQ(readObjectValue(t.s, h, kPublicKey, value), 0);
    EXPECT_EQ(value.str(), spkiDer);

    // The identifier of the same key from its parts equals SHA-1 of its RSAPublicKey.
    PKI_RSAAgent agent;
    // Two routes to one identifier: the key is taken apart and hashed from its parts, then hashed
    // directly from the loaded agent.
    ASSERT_EQ(agent.load(&pub, PKI_KEY_PUBLIC, ""), 0);
    PKI_RSAParts parts;
    ASSERT_EQ(agent.dump2Struct(&parts), 0);
    PKI_Buf fromParts, direct;
    ASSERT_EQ(keyIdFromRsaParts(fromParts, parts), 0);
    ASSERT_EQ(PKI_Extensions::getHash(&agent, &direct), 0);
    EXPECT_EQ(fromParts.str(), direct.str());
    // Without the length check, two empty results would also compare equal.
    EXPECT_EQ(fromParts.len, 20);

    CK_ULONG n = 0;
    // A null list with room for 0 handles asks only for the number of matches.
    ASSERT_EQ(findObjectsByClass(kPublicKey, t.s, nullptr, 0, n), 0);
    EXPECT_EQ(n, 1u);
  });
}

}  // namespace

namespace {

TEST(TokenObjects, DigestAttributesOfTheCurrentSlotAndDestroy) {
  inFreshProcess([] {
    TokenSession t;
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    unsigned char out[64];
    // Goes in as the room in out (64) and comes back as the digest length (32).
    CK_ULONG outLen = sizeof out;
    const unsigned char abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(tokenDigest(t.s, sha256, abc, 3, out, outLen), 0);
    ASSERT_EQ(outLen, 32u);
    // The published SHA-256 test value for "abc".
    EXPECT_EQ(testsupport::hexEncode(std::string(reinterpret_cast<char*>(out), outLen)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CK_MECHANISM bogus{0x7fffffff, nullptr, 0};
    // The token's own return value comes through unchanged as the result, not replaced by one of
    // the library's codes.
    EXPECT_EQ(tokenDigest(t.s, bogus, abc, 3, out, outLen), static_cast<int>(CKR_MECHANISM_INVALID));

    auto files = t.hsm.makeSelfSignedCert("d1", "/CN=D");
    PKI_Buf pem = fileBuf(files.certPem), id;
    id.init(std::string("\x07", 1));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(writeObjectToToken("before", id, t.s, 1, pem, kCertificate, 0, 0, h, ""), 0);

    // The attribute functions work on the session of the current (logged-in) slot.
    state().current.any = true;
    // The two attribute calls below take no session argument; they find it through this slot,
    // which has to be the one TokenSession logged in to.
    state().current.slotId = t.slot;
    char label[32] = {};
    CK_ATTRIBUTE get{CKA_LABEL, label, sizeof label};
    ASSERT_EQ(getObjectAttributes(h, &get, 1), 0);
    // PKCS #11 strings carry no terminating zero, so the returned length (6 here) sets the end of
    // the text.
    EXPECT_EQ(std::string(label, get.ulValueLen), "before");
    // A certificate was written unmodifiable.
    CK_ATTRIBUTE set{CKA_LABEL, const_cast<char*>("after"), 5};
    // The length 5 in the template counts "after" without its terminating zero. Any nonzero result
    // passes, as the exact code is not fixed here.
    EXPECT_NE(setObjectAttribute(h, set), 0);

    // An unmodifiable object can still be destroyed: CKA_MODIFIABLE guards its attributes, not its
    // existence. The lookup by identifier 07 afterwards proves that it has gone.
    ASSERT_EQ(destroyObject(t.s, h), 0);
    CK_OBJECT_HANDLE gone = 0;
    EXPECT_EQ(findObjectById(kCertificate, id, t.s, gone), kNoSuchObject);
  });
}

}  // namespace
