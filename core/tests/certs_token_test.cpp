// Listing, lookup, generation, deletion, injection and import over SoftHSM2 tokens, checked with
// pkcs11-tool and openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "certs_util.h"
#include "host.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int kUnset = Host::kUnset;
// One million bytes per list. The buffers start zeroed, so taking c_str() afterwards gives the
// text up to its end, or an empty string when nothing was written.
constexpr size_t kList = 1000000;

// Splits at each ';' and drops it. For "A1;B2;" the cuts are at 2 and 5, and from ends at 6, the
// list's size. Text after the last ';' is not returned but fails the check below; an empty list
// gives no items.
std::vector<std::string> items(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = list.find(';', from)) != std::string::npos; from = at + 1)
    out.push_back(list.substr(from, at - from));
  EXPECT_EQ(from, list.size()) << "a list ends with ';': " << list;
  return out;
}

// Identifiers appear in both cases: openssl prints lower case, the library's listings upper case.
// The lambda takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Two initialised tokens, alpha and beta, and a started library bound to SoftHSM2.
struct Tokens {
  // Declaration order matters: dir must exist before host, which is built from its path, and host
  // is destroyed before dir and hsm.
  SoftHsm hsm;
  TempDir dir{"kmtvxe-certs"};
  Host host{dir.path()};
  // These are the slot numbers pkcs11-tool needs. The library's calls take its own index instead,
  // which a() and b() return; the two must not be mixed.
  unsigned long slotA = 0, slotB = 0;
  // Empty until start() has run; before that a() and b() throw std::out_of_range.
  std::map<std::string, int> indexOf;

  // Only the tokens are made here. A test can therefore place objects with the outside tools first
  // and call start() afterwards.
  Tokens() {
    slotA = hsm.initToken("alpha", "so-alpha", "1111");
    slotB = hsm.initToken("beta", "so-beta", "2222");
  }
  void start() { indexOf = host.startAndIndexTokens(SoftHsm::kModulePath); }
  int a() { return indexOf.at("alpha"); }
  int b() { return indexOf.at("beta"); }
  std::string serialOf(int index) {
    std::string label, maker, model, serial;
    EXPECT_EQ(host.getSlotInfo(index, label, maker, model, serial), 0);
    return serial;
  }

  // pkcs11-tool's view of a token's objects.
  std::string objects(unsigned long slot, const std::string& pin) {
    // The listing logs in with the PIN because private objects are hidden from a session without a
    // login. It runs as a process of its own, so it sees what is stored on the token and not the
    // library's session objects.
    auto r = hsm.run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(slot),
                      "--login", "--pin", pin, "-O"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    return r.out;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The wrappers from here on share one pattern: the status starts as kUnset, so a call that never
  // sets it cannot pass for a success. The outputs are copied back on failure as well, which lets
  // a test check what a failing call left behind.
  int getCerts(int slot, std::string& certs, std::string& ids, std::string& keys, std::string& subjects) {
    std::string c(kList, '\0'), i(kList, '\0'), k(kList, '\0'), s(kList, '\0');
    int st = kUnset;
    host.fn<getCerts_fn>("getCerts")(slot, &c[0], &i[0], &k[0], &s[0], &st);
    certs = c.c_str(), ids = i.c_str(), keys = k.c_str(), subjects = s.c_str();
    return st;
  }
  int certsInfo(int slot, std::string& ids, std::string& keys, std::string& subjects) {
    std::string i(kList, '\0'), k(kList, '\0'), s(kList, '\0');
    int st = kUnset;
    host.fn<getTokenCertsInfo_fn>("getTokenCertsInfo")(slot, &i[0], &k[0], &s[0], &st);
    ids = i.c_str(), keys = k.c_str(), subjects = s.c_str();
    return st;
  }
  int pubKeys(int slot, std::string& subjects, std::string& keys) {
    // Larger than the other lists' buffers: five million bytes each.
    std::string s(5000000, '\0'), k(5000000, '\0');
    int st = kUnset;
    host.fn<getPubKeys_fn>("getPubKeys")(slot, &s[0], &k[0], &st);
    subjects = s.c_str(), keys = k.c_str();
    return st;
  }
  int tokenPubKeys(int slot, std::string& keys) {
    // The web API fills this buffer with "0": the export's terminator is the only end.
    std::string k(kList, '0');
    int st = kUnset;
    host.fn<getTokenPubKeys_fn>("getTokenPubKeys")(slot, &k[0], &st);
    keys = k.c_str();
    return st;
  }
  int certById(const std::string& key, std::string& cert) {
    // 4096 bytes is the room a caller gives for one certificate's Base64 text;
    // ListingsMatchTheToken relies on this size to provoke the failure for an oversized one.
    std::string c(4096, '\0');
    int st = kUnset;
    host.fn<getCertById_fn>("getCertById")(key.c_str(), &c[0], &st);
    cert = c.c_str();
    return st;
  }
  int keysId(int filter, std::string& list) {
    // Room for 100 identifiers of 40 characters with their separators, which is 4100 characters.
    std::string l(8196, '\0');
    int st = kUnset;
    host.fn<getKeysId_fn>("getKeysId")(filter, &l[0], &st);
    list = l.c_str();
    return st;
  }
  int keyPairs(std::string& list) {
    std::string l(8196, '\0');
    int st = kUnset;
    host.fn<getKeyPairs_fn>("getKeyPairs")(&l[0], &st);
    list = l.c_str();
    return st;
  }
  int publicObject(int slot, const char* id, std::string& cert, std::string& key) {
    std::string c(4096, '\0'), k(4096, '\0');
    int st = kUnset;
    host.fn<getPublicObject_fn>("getPublicObject")(slot, id, &c[0], &k[0], &st);
    cert = c.c_str(), key = k.c_str();
    return st;
  }
  int certOfKeyId(int slot, const char* id, std::string& cert) {
    std::string c(4096, '\0');
    int st = kUnset;
    host.fn<getCertOfKeyId_fn>("getCertOfKeyId")(slot, id, &c[0], &st);
    cert = c.c_str();
    return st;
  }
  int genKeyPair(const char* label, int bits, std::string& keyId, unsigned long& priv, unsigned long& pub) {
    std::string id(256, '\0');
    int st = kUnset;
    host.fn<genKeyPair_fn>("genKeyPair")(label, bits, 0, 0, 1, &priv, &pub, &id[0], &st);
    keyId = id.c_str();
    return st;
  }
  // The handle is passed through by reference, so after a refused call it still shows what the
  // caller had unless the library wrote to it.
  int genSecret(int mech, const char* label, int bits, unsigned long& handle) {
    int st = kUnset;
    host.fn<genSymmetricKey_fn>("genSymmetricKey")(mech, label, bits, 0, 1, &handle, &st);
    return st;
  }
  int deleteObj(int type, const char* id, unsigned long handle) {
    int st = kUnset;
    host.fn<deleteObj_fn>("deleteObj")(type, id, handle, &st);
    return st;
  }
  int inject(const std::string& cert, std::string& info) {
    std::string buf(1024, '\0');
    int st = kUnset;
    host.fn<injectCert_fn>("injectCert")(cert.c_str(), &buf[0], &st);
    info = buf.c_str();
    return st;
  }
  int import(int slot, int sessionType, int type, const std::string& object, const char* password,
             std::string& keyId, int& keyIdLen) {
    std::string id(256, '\0');
    int st = kUnset;
    // Preset to -1, which no real length can be, so an unwritten length is noticed.
    keyIdLen = -1;
    host.fn<import_fn>("import")(slot, sessionType, type, object.c_str(), password, &id[0], &keyIdLen, &st);
    keyId = id.c_str();
    return st;
  }
};

// The library's key identifier of a public key file (SubjectPublicKeyInfo DER): SHA-1 of the
// PKCS#1 RSAPublicKey DER, computed by openssl.
std::string keyIdOf(const SoftHsm& hsm, const std::string& spkiDer, const TempDir& dir) {
  // The name comes from a hash of the path, not of the file's contents. Different inputs thus get
  // files of their own, while a second call for the same path overwrites the first result.
  const std::string pkcs1 = dir.file("pkcs1-" + std::to_string(std::hash<std::string>()(spkiDer)) + ".der");
  // SubjectPublicKeyInfo wraps the key in an algorithm header. -RSAPublicKey_out strips it,
  // leaving the modulus and exponent, which are what gets hashed.
  auto r = hsm.run({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", spkiDer, "-RSAPublicKey_out",
                    "-outform", "DER", "-out", pkcs1});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  r = hsm.run({"openssl", "dgst", "-sha1", "-r", pkcs1});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // With -r openssl prints the digest first and the file name after it. SHA-1's 20 bytes make 40
  // lower case hex digits.
  return r.out.substr(0, 40);
}

}  // namespace

// Compares each listing with what openssl and pkcs11-tool report about the same objects, then
// follows the certificate table through its states: not built, filled, emptied and filled again.
TEST(KmtvxeCertsToken, ListingsMatchTheToken) {
  inFreshProcess([] {
    Tokens t;
    TempDir d("certs");
    // A key pair with its certificate, a certificate without keys, and one larger than 4 KiB.
    t.hsm.generateRsaKey(t.slotA, "1111", "pair", "a1");
    std::string pairPub = t.hsm.exportPublicKey(t.slotA, "a1");
    std::string pairCert = t.hsm.certifyPublicKey("pair", pairPub, "/C=NL/O=Example/CN=Pair User");
    t.hsm.importCert(t.slotA, "1111", pairCert, "pair", "a1");
    // The ';' in the organisation name is deliberate: the library does not escape it, so the
    // subject list cannot be split reliably.
    TestCert lone = makeCert(d, "lone", "/O=Lone;Org/CN=Lone", {"basicConstraints=CA:FALSE"});
    t.hsm.importCert(t.slotA, "1111", lone.derPath, "lone", "b2");
    std::string names = "subjectAltName=DNS:h0.example.org";
    // The 250 names alone exceed 4 KiB: in DER, 10 take 16 bytes, 90 take 17 and 150 take 18,
    // together 4390 bytes.
    for (int i = 1; i < 250; ++i) names += ",DNS:h" + std::to_string(i) + ".example.org";
    TestCert big = makeCert(d, "big", "/CN=Big", {names}, 4096);
    ASSERT_GT(big.der.size(), 4096u);
    t.start();
    // pkcs11-tool cannot write a certificate this large; the library's own injection can.
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);
    std::string info;
    ASSERT_EQ(t.inject(big.b64, info), 0);
    // The large certificate's CKA_ID is set by the library at injection, so the expected value is
    // worked out independently here: certificate to PEM key, to SubjectPublicKeyInfo, to
    // identifier.
    auto r =
        t.hsm.run({"openssl", "x509", "-in", big.pemPath, "-noout", "-pubkey", "-out", d.file("big.pub")});
    ASSERT_EQ(r.exitCode, 0);
    r = t.hsm.run({"openssl", "pkey", "-pubin", "-in", d.file("big.pub"), "-outform", "DER", "-out",
                   d.file("big.spki")});
    ASSERT_EQ(r.exitCode, 0);
    // Upper case, because the listings print identifiers that way.
    const std::string bigId = upper(keyIdOf(t.hsm, d.file("big.spki"), d));

    std::string certs, ids, keys, subjects;
    ASSERT_EQ(t.getCerts(t.a(), certs, ids, keys, subjects), 0);
    // The lists are parallel: position n in each belongs to the same certificate. Only the
    // subjects break this, through the extra ';'.
    auto c = items(certs), i = items(ids), k = items(keys), s = items(subjects);
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(t.count(t.objects(t.slotA, "1111"), "Certificate Object"), 3);
    ASSERT_EQ(i.size(), 3u);
    ASSERT_EQ(k.size(), 3u);
    ASSERT_EQ(s.size(), 4u);  // the ";" inside the lone certificate's subject splits its item
    std::map<std::string, std::string> derById = {
        {"A1", testsupport::readFile(pairCert)}, {"B2", lone.der}, {bigId, big.der}};
    std::map<std::string, std::string> pathById = {
        {"A1", pairCert}, {"B2", lone.derPath}, {bigId, big.derPath}};
    // The token's order is not known in advance, so each listed identifier is used to find the
    // file it should match.
    for (size_t n = 0; n < 3; ++n) {
      // Checked before derById[i[n]] is used, since operator[] would quietly add an empty entry
      // for an unknown identifier.
      ASSERT_EQ(derById.count(i[n]), 1u) << i[n];
      EXPECT_EQ(base64Decode(c[n]), derById[i[n]]) << "certificates are listed whole, in the token's order";
      EXPECT_EQ(k[n], opensslPubKeyItem(pathById[i[n]], true));
    }
    EXPECT_NE(subjects.find("C=NL/O=Example/CN=Pair User;"), std::string::npos);
    EXPECT_NE(subjects.find("/O=Lone;Org/CN=Lone;"), std::string::npos);

    // The token's public key objects give the same item as the certificate of the key.
    std::string tokenKeys;
    ASSERT_EQ(t.tokenPubKeys(t.a(), tokenKeys), 0);
    auto tk = items(tokenKeys);
    ASSERT_EQ(tk.size(), 1u);
    EXPECT_EQ(t.count(t.objects(t.slotA, "1111"), "Public Key Object"), 1);
    // The position of A1 in the ID list also picks its item from the key list.
    size_t pairAt = std::find(i.begin(), i.end(), "A1") - i.begin();
    EXPECT_EQ(tk[0], k[pairAt]);

    // The table: nothing before a refill; then the certificate of a listed key.
    std::string cert;
    // 532 means the table was never built. The successful getCerts above did not build it; only
    // getTokenCertsInfo and getPubKeys do.
    EXPECT_EQ(t.certById(k[pairAt], cert), 532);
    std::string ids2, keys2, subjects2;
    ASSERT_EQ(t.certsInfo(t.a(), ids2, keys2, subjects2), 0);
    // The refill lists the same three certificates in the same order as getCerts, so the strings
    // match exactly.
    EXPECT_EQ(ids2, ids);
    EXPECT_EQ(keys2, keys);
    EXPECT_EQ(subjects2, subjects);
    ASSERT_EQ(t.certById(k[pairAt], cert), 0);
    EXPECT_EQ(base64Decode(cert), derById["A1"]);
    // The key must match to the last character. With the table built, an unknown key gives 533
    // rather than 532.
    EXPECT_EQ(t.certById(k[pairAt] + " ", cert), 533);
    // The big certificate does not fit the callers' 4096 bytes.
    size_t bigAt = std::find(i.begin(), i.end(), bigId) - i.begin();
    // More than 4096 bytes of DER need at least 5464 characters of Base64, so the entry is in the
    // table but cannot be handed out.
    EXPECT_EQ(t.certById(k[bigAt], cert), 531);

    // beta has no certificates and no public keys; its refill empties the table but keeps it built.
    std::string pk;
    EXPECT_EQ(t.pubKeys(t.b(), subjects2, pk), 530);
    // This key was found a moment ago. 533 shows that the old entries are gone, while 532 would
    // mean the table itself had been dropped.
    EXPECT_EQ(t.certById(k[pairAt], cert), 533);
    EXPECT_EQ(t.tokenPubKeys(t.b(), tokenKeys), 643);
    EXPECT_EQ(t.getCerts(t.b(), certs, ids, keys, subjects), 530);
    EXPECT_EQ(certs, "");
    // getPubKeys refills as well.
    ASSERT_EQ(t.pubKeys(t.a(), subjects2, pk), 0);
    // Both refilling calls give the same key text, so a key taken from either can be looked up.
    EXPECT_EQ(pk, keys2);
    ASSERT_EQ(t.certById(k[pairAt], cert), 0);
    // Only two tokens were set up, so index 7 is out of range; this gives a code of its own,
    // unlike the 530 of an empty token.
    EXPECT_EQ(t.getCerts(7, certs, ids, keys, subjects), 224);
  });
}

// With the library started but no module set, each call must report an error and write nothing.
TEST(KmtvxeCertsToken, NothingBoundNothingListed) {
  inFreshProcess([] {
    TempDir d("kmtvxe-certs");
    Host h(d.path());
    ASSERT_EQ(h.initVXE(), 0);
    // Sixteen bytes are enough only because these calls must not write any output.
    std::string a(16, '\0'), b(16, '\0'), c(16, '\0'), e(16, '\0');
    int st = kUnset;
    h.fn<getCerts_fn>("getCerts")(0, &a[0], &b[0], &c[0], &e[0], &st);
    EXPECT_EQ(st, 512);
    h.fn<getTokenCertsInfo_fn>("getTokenCertsInfo")(0, &a[0], &b[0], &c[0], &st);
    EXPECT_EQ(st, 512);
    h.fn<getTokenPubKeys_fn>("getTokenPubKeys")(0, &a[0], &st);
    EXPECT_EQ(st, 512);
    h.fn<getCertById_fn>("getCertById")("x", &a[0], &st);
    EXPECT_EQ(st, 532);
    h.fn<getKeysId_fn>("getKeysId")(0, &a[0], &st);
    // getKeysId and deleteObj work on the login, so they report the missing login with 513, where
    // the calls that need only the module report 512.
    EXPECT_EQ(st, 513);
    unsigned long handle = 0;
    h.fn<genSymmetricKey_fn>("genSymmetricKey")(2, "", 128, 0, 0, &handle, &st);
    EXPECT_EQ(st, 512);
    h.fn<deleteObj_fn>("deleteObj")(4, "", 0, &st);
    EXPECT_EQ(st, 513);
    EXPECT_EQ(a, std::string(16, '\0'));
  });
}

// Follows keys from generation through listing and lookup to deletion. Later steps count the
// objects that earlier ones left on the token, so a step added in between changes the expected
// numbers.
TEST(KmtvxeCertsToken, KeyGenerationLookupAndDeletion) {
  inFreshProcess([] {
    Tokens t;
    t.hsm.generateRsaKey(t.slotA, "1111", "pair", "a1");
    std::string pairCert = t.hsm.certifyPublicKey("pair", t.hsm.exportPublicKey(t.slotA, "a1"), "/CN=Pair");
    t.hsm.importCert(t.slotA, "1111", pairCert, "pair", "a1");
    t.start();
    std::string list, keyId;
    unsigned long priv = 0, pub = 0;
    // Generating and listing key pairs both need a login and give 513 without one.
    EXPECT_EQ(t.genKeyPair("Key1", 2048, keyId, priv, pub), 513);
    EXPECT_EQ(t.keyPairs(list), 513);
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);

    ASSERT_EQ(t.genKeyPair("Key1", 2048, keyId, priv, pub), 0);
    ASSERT_EQ(keyId.size(), 40u);
    EXPECT_NE(priv, pub);
    // The identifier is the SHA-1 of the new public key's RSAPublicKey DER, on both objects.
    const std::string spki = t.hsm.exportPublicKey(t.slotA, keyId);
    // Compared without changing case: genKeyPair returns the identifier in lower case, unlike the
    // listings.
    EXPECT_EQ(keyIdOf(t.hsm, spki, t.dir), keyId);
    std::string objs = t.objects(t.slotA, "1111");
    // Two matches, because the private and the public key object carry the same identifier; the
    // same goes for the label.
    EXPECT_EQ(t.count(objs, "ID:         " + keyId), 2) << objs;
    EXPECT_EQ(t.count(objs, "label:      Key1"), 2) << objs;
    // Generated sensitive and not extractable, as asked.
    EXPECT_TRUE(
        std::regex_search(objs, std::regex("Private Key Object[^\\n]*\\n(  [^\\n]*\\n)*?  label:      Key1"
                                           "[\\s\\S]*?Access:[^\\n]*sensitive[^\\n]*never extractable")))
        << objs;
    std::string noName;
    // An empty label is replaced by "No name" on both objects.
    ASSERT_EQ(t.genKeyPair("", 1024, noName, priv, pub), 0);
    objs = t.objects(t.slotA, "1111");
    EXPECT_EQ(t.count(objs, "label:      No name"), 2) << objs;

    // Listing filters: A1 has a certificate, the two new pairs have none.
    const std::string k1 = upper(keyId) + ";", k2 = upper(noName) + ";";
    ASSERT_EQ(t.keyPairs(list), 0);
    // Two items of 40 characters plus a ';' make 82. A1 would add three more, so this also shows
    // that getKeyPairs leaves out a pair that has a certificate.
    EXPECT_EQ(list.size(), 82u);
    EXPECT_NE(list.find(k1), std::string::npos);
    EXPECT_NE(list.find(k2), std::string::npos);
    // Filter 0 lists all three keys, 2 and 3 only A1 with its certificate, and 4 the two without
    // one. 5 is beyond the known filters and is refused.
    ASSERT_EQ(t.keysId(0, list), 0);
    EXPECT_EQ(items(list).size(), 3u);
    ASSERT_EQ(t.keysId(2, list), 0);
    EXPECT_EQ(list, "A1;");
    ASSERT_EQ(t.keysId(3, list), 0);
    EXPECT_EQ(list, "A1;");
    ASSERT_EQ(t.keysId(4, list), 0);
    EXPECT_EQ(items(list).size(), 2u);
    EXPECT_EQ(t.keysId(5, list), 629);

    // Public objects of a key ID.
    std::string cert, key;
    ASSERT_EQ(t.publicObject(t.a(), "A1", cert, key), 0);
    EXPECT_EQ(base64Decode(cert), testsupport::readFile(pairCert));
    EXPECT_EQ(key, opensslPubKeyItem(pairCert, true));
    ASSERT_EQ(t.publicObject(t.a(), keyId.c_str(), cert, key), 0);
    // A missing certificate is no error here as long as the public key is found: the call succeeds
    // with an empty text.
    EXPECT_EQ(cert, "");
    EXPECT_FALSE(key.empty());
    // Well-formed hex that matches no object gives 503; text that is not hex gives 1021.
    EXPECT_EQ(t.publicObject(t.a(), "0BADBEEF", cert, key), 503);
    EXPECT_EQ(t.publicObject(t.a(), "zz", cert, key), 1021);
    // The certificate alone: the same text; a key pair without a certificate has none to give.
    std::string alone;
    ASSERT_EQ(t.certOfKeyId(t.a(), "A1", alone), 0);
    EXPECT_EQ(base64Decode(alone), testsupport::readFile(pairCert));
    // Unlike getPublicObject, which still had a key to return, this call has nothing to give and
    // reports 503.
    EXPECT_EQ(t.certOfKeyId(t.a(), keyId.c_str(), alone), 503);
    EXPECT_EQ(t.certOfKeyId(t.a(), "zz", alone), 1021);
    EXPECT_EQ(t.certOfKeyId(t.a(), nullptr, alone), 501);
    // Asked again after another process renewed A1's certificate and removed its public key: what the
    // token holds now, not what was found before.
    const std::string renewed =
        t.hsm.certifyPublicKey("renewed", t.hsm.exportPublicKey(t.slotA, "a1"), "/CN=Renewed");
    // The public key had to be exported for the new certificate before this loop, because the loop
    // deletes it. The private key stays on the token.
    for (const char* type : {"cert", "pubkey"}) {
      auto r = t.hsm.run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(t.slotA),
                          "--login", "--pin", "1111", "--delete-object", "--type", type, "--id", "a1"});
      ASSERT_EQ(r.exitCode, 0) << r.describe();
    }
    t.hsm.importCert(t.slotA, "1111", renewed, "renewed", "a1");
    key.clear();
    ASSERT_EQ(t.publicObject(t.a(), "A1", cert, key), 0);
    EXPECT_EQ(base64Decode(cert), testsupport::readFile(renewed));
    // The renewed certificate contains the key, but the key text is taken only from a public key
    // object, and that one is gone.
    EXPECT_EQ(key, "");
    ASSERT_EQ(t.certOfKeyId(t.a(), "A1", alone), 0);
    EXPECT_EQ(alone, cert);

    // A label longer than the 32-byte field keeps its first 32 characters.
    std::string longId;
    ASSERT_EQ(t.genKeyPair("0123456789abcdefghijklmnopqrstuvwxyzABCD", 1024, longId, priv, pub), 0);
    objs = t.objects(t.slotA, "1111");
    // The first 32 characters are ten digits and the letters a to v. The newline in the pattern
    // proves that nothing follows them.
    EXPECT_EQ(t.count(objs, "label:      0123456789abcdefghijklmnopqrstuv\n"), 2) << objs;

    // Secret keys.
    unsigned long aes = 0, des3 = 0;
    ASSERT_EQ(t.genSecret(2, "", 256, aes), 0);
    // A size of 0 is accepted for this kind of key, and the 120-character label is there to be
    // shortened.
    ASSERT_EQ(t.genSecret(1, std::string(120, 'L').c_str(), 0, des3), 0);
    // The two refused calls pass aes as their output. The handle comparison further down works
    // only because they leave it as it was.
    EXPECT_EQ(t.genSecret(2, "", 512, aes), 639);
    EXPECT_EQ(t.genSecret(3, "", 128, aes), 638);
    std::string labels(4096, '\0');
    unsigned int handles[100] = {};
    int st = kUnset;
    t.host.fn<getSecKeyHandle_fn>("getSecKeyHandle")(&labels[0], handles, &st);
    ASSERT_EQ(st, 0);
    // The AES key's default name (stored with zero bytes after it) and the long label cut to 99.
    std::string joined = labels.c_str();
    // Here the ';' stands between the names and not after the last one, so items() would reject
    // this list. Sets are used because the order of the two keys is not fixed.
    std::set<std::string> names = {joined.substr(0, joined.find(';')), joined.substr(joined.find(';') + 1)};
    EXPECT_EQ(names, (std::set<std::string>{"AES secret key", std::string(99, 'L')})) << joined;
    // The library fills unsigned int values; they are widened here to compare with the unsigned
    // long handles from generation.
    std::set<unsigned long> got = {handles[0], handles[1]};
    EXPECT_EQ(got, (std::set<unsigned long>{aes, des3}));
    objs = t.objects(t.slotA, "1111");
    EXPECT_EQ(t.count(objs, "Secret Key Object"), 2);
    EXPECT_NE(objs.find(std::string(99, 'L')), std::string::npos);
    // Together with the line above, this pins the stored label at exactly 99 characters.
    EXPECT_EQ(objs.find(std::string(100, 'L')), std::string::npos);

    // Deletion by kind and by handle.
    EXPECT_EQ(t.deleteObj(4, "A1", 0), 502);
    // An empty identifier gives 501, as a null one did for getCertOfKeyId; text that is not hex
    // gives 1022.
    EXPECT_EQ(t.deleteObj(2, "", 0), 501);
    EXPECT_EQ(t.deleteObj(0, "xyz", 0), 1022);
    // Kinds 1 and 0 each remove one half of the pair. After the first call the same identifier
    // still matches the other half, yet asking again for kind 1 finds nothing.
    ASSERT_EQ(t.deleteObj(1, keyId.c_str(), 0), 0);
    EXPECT_EQ(t.deleteObj(1, keyId.c_str(), 0), 503);
    ASSERT_EQ(t.deleteObj(0, keyId.c_str(), 0), 0);
    ASSERT_EQ(t.deleteObj(2, "A1", 0), 0);
    // For kind 3 only the handle counts: the identifier may be unreadable or null. Deleting again
    // fails because the handle is no longer valid.
    ASSERT_EQ(t.deleteObj(3, "not hex", aes), 0);
    EXPECT_EQ(t.deleteObj(3, nullptr, aes), 0x82);  // CKR_OBJECT_HANDLE_INVALID
    objs = t.objects(t.slotA, "1111");
    EXPECT_EQ(t.count(objs, "ID:         " + keyId), 0);
    EXPECT_EQ(t.count(objs, "Certificate Object"), 0);
    // Only the key with the long label is left, as the AES key was deleted by its handle.
    EXPECT_EQ(t.count(objs, "Secret Key Object"), 1);
  });
}

// Runs injection first and then import for each accepted object type. Identifiers are checked
// against openssl, so the parts of one key pair are shown to end up with the same one.
TEST(KmtvxeCertsToken, InjectionAndImport) {
  inFreshProcess([] {
    Tokens t;
    TempDir d("certs");
    t.start();
    TestCert c =
        makeCert(d, "inj", "/C=NL/O=Example/OU=One/OU=Two/GN=Anna/SN=Smith", {"basicConstraints=CA:FALSE"});
    std::string info, keyId;
    int len = 0;
    EXPECT_EQ(t.inject(c.b64, info), 513);
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);

    // Injection: label "pki" for a subject without CN, the key identifier as CKA_ID.
    std::string wrapped;
    // Lines of 50 characters ending in CRLF, as in pasted text; the line breaks must not disturb
    // the decoding.
    for (size_t at = 0; at < c.b64.size(); at += 50) wrapped += c.b64.substr(at, 50) + "\r\n";
    ASSERT_EQ(t.inject(wrapped, info), 0);
    // The text starts with the token's serial number. Both OU values are joined by a comma, the
    // label "pki" fills in for the missing CN, and GN and SN are shortened to G and S.
    EXPECT_EQ(info, t.serialOf(t.a()) + " C=NL/O=Example/OU=One,Two/CN=pki/G=Anna/S=Smith");
    testsupport::writeFile(d.file("inj.spki"), "");
    auto r =
        t.hsm.run({"openssl", "x509", "-in", c.pemPath, "-noout", "-pubkey", "-out", d.file("inj.pub.pem")});
    ASSERT_EQ(r.exitCode, 0);
    r = t.hsm.run({"openssl", "pkey", "-pubin", "-in", d.file("inj.pub.pem"), "-outform", "DER", "-out",
                   d.file("inj.spki")});
    ASSERT_EQ(r.exitCode, 0);
    const std::string injId = keyIdOf(t.hsm, d.file("inj.spki"), d);
    std::string objs = t.objects(t.slotA, "1111");
    EXPECT_NE(objs.find("label:      pki"), std::string::npos) << objs;
    EXPECT_NE(objs.find("ID:         " + injId), std::string::npos) << objs;
    std::string before = info;
    // The same certificate without line breaks counts as a duplicate, so the comparison is not
    // made on the text. The object count below confirms that no second copy was stored.
    EXPECT_EQ(t.inject(c.b64, info), 633);
    EXPECT_EQ(t.count(t.objects(t.slotA, "1111"), "Certificate Object"), 1);
    EXPECT_EQ(t.inject("", info), 1121);
    EXPECT_EQ(t.inject("bm90IGEgY2VydGlmaWNhdGU=", info), 1006);

    // PKCS#12 made by openssl: certificate, public and private key, one identifier.
    TestCert p = makeCert(d, "p12", "/CN=Twelve", {"basicConstraints=CA:FALSE"});
    const std::string p12 = d.file("p.p12");
    r = t.hsm.run({"openssl", "pkcs12", "-export", "-in", p.pemPath, "-inkey", p.keyPath, "-out", p12,
                   "-passout", "pass:secret"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // A wrong password and a missing file give the same code, 1110, so a caller cannot tell them
    // apart.
    EXPECT_EQ(t.import(-1, 1, 3, p12, "wrong", keyId, len), 1110);
    EXPECT_EQ(t.import(-1, 1, 3, d.file("none.p12"), "secret", keyId, len), 1110);
    ASSERT_EQ(t.import(-1, 1, 3, p12, "secret", keyId, len), 0);
    // The length is the number of hex digits, without the terminating zero.
    EXPECT_EQ(len, 40);
    EXPECT_EQ(keyId.size(), 40u);
    objs = t.objects(t.slotA, "1111");
    // The label comes from the certificate's CN and is given to all three objects: certificate,
    // public key and private key.
    EXPECT_EQ(t.count(objs, "label:      Twelve"), 3) << objs;
    EXPECT_EQ(t.count(objs, "ID:         " + std::string(lower(keyId))), 3) << objs;
    // The private key never leaves the token.
    std::regex privBlock("Private Key Object[\\s\\S]*?Access:[^\\n]*sensitive");
    EXPECT_TRUE(std::regex_search(objs, privBlock)) << objs;
    std::string again;
    // A repeated import fails but still returns the identifier and its length, so the caller
    // learns which key is already there.
    EXPECT_EQ(t.import(-1, 1, 3, p12, "secret", again, len), 633);
    EXPECT_EQ(again, keyId);
    EXPECT_EQ(len, 40);

    // A certificate and a public key through a slot; a private key on the login.
    TestCert e = makeCert(d, "entry", "/CN=Entry", {"basicConstraints=CA:FALSE"});
    // An index as the first argument selects the token directly; -1 uses the login made earlier.
    // No login to beta is needed for the public key imported there below.
    ASSERT_EQ(t.import(t.a(), 1, 2, e.b64, "", keyId, len), 0);
    EXPECT_EQ(keyId.size(), 40u);
    // Session objects in a session the call closes itself would vanish: refused.
    EXPECT_EQ(t.import(t.b(), 0, 2, e.b64, "", keyId, len), 632);
    r = t.hsm.run(
        {"openssl", "pkey", "-in", e.keyPath, "-pubout", "-outform", "DER", "-out", d.file("e.spki")});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(t.import(t.b(), 1, 1, base64Encode(testsupport::readFile(d.file("e.spki"))), "", keyId, len),
              0);
    // The identifier matches the one computed from the same file, so it depends on the key and not
    // on the token.
    EXPECT_EQ(lower(keyId), keyIdOf(t.hsm, d.file("e.spki"), d));
    r = t.hsm.run({"openssl", "rsa", "-in", e.keyPath, "-RSAPublicKey_out", "-outform", "DER", "-out",
                   d.file("e.pkcs1pub")});
    ASSERT_EQ(r.exitCode, 0);
    // The bare PKCS#1 form is refused for a public key, although it is the form the identifier is
    // computed from; SubjectPublicKeyInfo is required.
    EXPECT_EQ(
        t.import(t.b(), 1, 1, base64Encode(testsupport::readFile(d.file("e.pkcs1pub"))), "", keyId, len),
        1101);
    // -traditional writes the key as PKCS#1 RSAPrivateKey instead of PKCS#8, the form the private
    // key import is given here.
    r = t.hsm.run(
        {"openssl", "rsa", "-in", e.keyPath, "-traditional", "-outform", "DER", "-out", d.file("e.pkcs1")});
    ASSERT_EQ(r.exitCode, 0);
    std::string privId;
    ASSERT_EQ(t.import(-1, 1, 0, base64Encode(testsupport::readFile(d.file("e.pkcs1"))), "", privId, len), 0);
    // The private key gets the same identifier as its public key, although they were imported
    // separately and into different tokens. That is how the two can be matched.
    EXPECT_EQ(lower(privId), keyIdOf(t.hsm, d.file("e.spki"), d));
    EXPECT_EQ(t.import(-1, 1, 0, "!!!!", "", keyId, len), 507);
    // Both the session type and the object type are invalid here, and 632 shows that the session
    // type is checked first. The next line has only a bad object type and gives 502.
    EXPECT_EQ(t.import(-1, 2, 9, "", "", keyId, len), 632);
    EXPECT_EQ(t.import(-1, 1, 4, "", "", keyId, len), 502);
    ASSERT_EQ(t.host.logout(t.a()), 0);
    // "AAAA" is valid Base64 but no key. The answer is still 513, so the missing login is reported
    // before the content is looked at.
    EXPECT_EQ(t.import(-1, 1, 0, "AAAA", "", keyId, len), 513);
  });
}

// A caller that passes null for a needed output could never learn the new object's identifier or
// handle. The calls must refuse with 535 before creating anything.
TEST(KmtvxeCertsToken, MissingOutputsLeaveTheTokenUntouched) {
  inFreshProcess([] {
    Tokens t;
    TempDir d("certs");
    t.start();
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);
    int st = kUnset;
    unsigned long priv = 0, pub = 0;
    std::string id(256, '\0');
    t.host.fn<genKeyPair_fn>("genKeyPair")("None", 1024, 0, 0, 1, &priv, &pub, nullptr, &st);
    EXPECT_EQ(st, 535);
    // Reset before each call, so that a 535 left over from the previous one cannot satisfy the
    // next check.
    st = kUnset;
    t.host.fn<genSymmetricKey_fn>("genSymmetricKey")(2, "None", 128, 0, 1, nullptr, &st);
    EXPECT_EQ(st, 535);
    TestCert p = makeCert(d, "p12", "/CN=None", {"basicConstraints=CA:FALSE"});
    const std::string p12 = d.file("p.p12");
    auto r = t.hsm.run({"openssl", "pkcs12", "-export", "-in", p.pemPath, "-inkey", p.keyPath, "-out", p12,
                        "-passout", "pass:secret"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    st = kUnset;
    // Only the length pointer is null; the file and password are valid, so nothing else can
    // explain the refusal.
    t.host.fn<import_fn>("import")(-1, 1, 3, p12.c_str(), "secret", &id[0], nullptr, &st);
    EXPECT_EQ(st, 535);
    // Each entry in pkcs11-tool's listing has "Object" in its heading, so its absence means the
    // token is still empty after all three calls.
    const std::string objs = t.objects(t.slotA, "1111");
    EXPECT_EQ(objs.find("Object"), std::string::npos) << objs;
  });
}
