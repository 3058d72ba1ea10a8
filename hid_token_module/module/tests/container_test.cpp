// Keys and certificates kept in the token's key containers: the container record, the container map
// and card cache files, and objects for containers that other software made.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "objects_fixture.h"
#include "object_file.h"

namespace {

using namespace hidtest;
using bytes = std::vector<uint8_t>;

// Gives a key component as big-endian bytes without leading zeros, the form the tests put in
// attributes: 65537 becomes 01 00 01. The pointer starts null so that OpenSSL allocates the
// number, which is freed here.
bytes bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  bytes out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// A fresh 1024-bit key and a self-signed certificate of it.
struct key_and_cert {
  // Member initialisers run before the constructor body, so the key exists by the time it is
  // encoded and signed with. Its 1024 bits return in the tests as the map's key size and as a
  // 128-byte signature.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  bytes der, cert;
  key_and_cert() {
    // A null pointer makes i2d allocate the buffer and point p at it. That is why p is freed with
    // OPENSSL_free and set to null again before the certificate is encoded.
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(key, &p);
    der.assign(p, p + n);
    OPENSSL_free(p);
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_get_subject_name(x);
    // The common name is also the CKA_LABEL expected of a certificate found in a foreign
    // container.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(x, key, EVP_sha256());
    p = nullptr;
    n = i2d_X509(x, &p);
    cert.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
  }
  // The struct owns the key. An implicit copy would share the pointer and free it twice, so use it
  // in place or by reference.
  ~key_and_cert() { EVP_PKEY_free(key); }
};

// Each test starts with a user session already logged in on slot 0, and the helpers work through
// that session. A test that restarts the module has to open s_ again.
class ModuleContainers : public TokenWithPins {
 protected:
  void SetUp() override {
    TokenWithPins::SetUp();
    s_ = open(0);
    ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  }

  // Creates an object and checks the result code, which a test of a refusal passes as want. The
  // handle stays 0 unless the module writes one.
  CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> t, CK_RV want = CKR_OK) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f_->C_CreateObject(s_, t.data(), t.size(), &h), want);
    return h;
  }

  // Returns at most 16 handles, so a test expecting more needs a larger array. The search is
  // closed before returning because a session can have just one active search.
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(f_->C_FindObjectsInit(s_, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjects(s_, h, 16, &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(s_), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(h, h + n);
  }

  // Asks for the length with a null pointer, then reads into a buffer of that size. An empty
  // result may mean a zero-length value or a refused first call, so it can't tell an absent
  // attribute from an unreadable one.
  bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f_->C_GetAttributeValue(s_, h, &a, 1) != CKR_OK) return {};
    bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    return v;
  }

  // Returns a copy of the simulated token's first application. Take a new one after changing the
  // token, and drop pointers into the old copy when it is replaced.
  hidsim::ApplicationRecord app() { return fw_->state().applications.at(0); }

  CK_SESSION_HANDLE s_ = 0;
  // Templates hold addresses, so these constants are members that outlive the calls using them.
  CK_OBJECT_CLASS pub_ = CKO_PUBLIC_KEY, priv_ = CKO_PRIVATE_KEY, cert_ = CKO_CERTIFICATE;
  CK_KEY_TYPE rsa_ = CKK_RSA;
  CK_CERTIFICATE_TYPE x509_ = CKC_X_509;
  CK_BBOOL yes_ = CK_TRUE;
};

TEST_F(ModuleContainers, KeyPairAndCertificateShareAContainerUntilTheyGo) {
  key_and_cert k;
  bytes n = bn(k.key, OSSL_PKEY_PARAM_RSA_N), e = bn(k.key, OSSL_PKEY_PARAM_RSA_E),
        d = bn(k.key, OSSL_PKEY_PARAM_RSA_D), p = bn(k.key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = bn(k.key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bn(k.key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = bn(k.key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bn(k.key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  uint8_t id[] = {0x42, 0x43};
  // Takes the vector by reference: a copy would leave the template pointing at freed memory.
  auto v = [](bytes& b) { return static_cast<void*>(b.data()); };
  // The private key, public key and certificate are made by separate calls. What ties them
  // together in the templates is the CKA_ID, and for the two keys the modulus as well.
  CK_OBJECT_HANDLE priv = create({{CKA_CLASS, &priv_, sizeof priv_},
                                  {CKA_TOKEN, &yes_, 1},
                                  {CKA_KEY_TYPE, &rsa_, sizeof rsa_},
                                  {CKA_ID, id, 2},
                                  {CKA_MODULUS, v(n), n.size()},
                                  {CKA_PUBLIC_EXPONENT, v(e), e.size()},
                                  {CKA_PRIVATE_EXPONENT, v(d), d.size()},
                                  {CKA_PRIME_1, v(p), p.size()},
                                  {CKA_PRIME_2, v(q), q.size()},
                                  {CKA_EXPONENT_1, v(dp), dp.size()},
                                  {CKA_EXPONENT_2, v(dq), dq.size()},
                                  {CKA_COEFFICIENT, v(qi), qi.size()}});
  CK_OBJECT_HANDLE pub = create({{CKA_CLASS, &pub_, sizeof pub_},
                                 {CKA_TOKEN, &yes_, 1},
                                 {CKA_ID, id, 2},
                                 {CKA_MODULUS, v(n), n.size()},
                                 {CKA_PUBLIC_EXPONENT, v(e), e.size()}});
  uint8_t subject[] = {0x30, 0x00};
  CK_OBJECT_HANDLE cert = create({{CKA_CLASS, &cert_, sizeof cert_},
                                  {CKA_TOKEN, &yes_, 1},
                                  {CKA_CERTIFICATE_TYPE, &x509_, sizeof x509_},
                                  {CKA_ID, id, 2},
                                  {CKA_SUBJECT, subject, 2},
                                  {CKA_VALUE, v(k.cert), k.cert.size()}});

  hidsim::ApplicationRecord a = app();
  std::vector<const hidsim::ContainerRecord*> visible;
  // Hidden containers are not counted. The pointers lead into a, so they are valid until a is
  // assigned again after the deletions.
  for (const auto& c : a.containers)
    if (!c.hidden) visible.push_back(&c);
  ASSERT_EQ(visible.size(), 1u);
  const hidsim::ContainerRecord& c = *visible[0];
  // rfind from position 0 is a prefix test. The full length of 25 leaves 20 characters after the
  // five of the prefix.
  EXPECT_EQ(c.name.rfind("cont_", 0), 0u);
  EXPECT_EQ(c.name.size(), 25u);
  EXPECT_FALSE(c.keys[0].empty());  // an exchange key, the default key spec
  EXPECT_EQ(c.certificates[0], k.cert);
  // The record: magic, the CKA_ID and the three object files.
  hidp11::container_record r{};
  // The record is the leading part of extInfo, which must hold at least r.size() bytes for this
  // copy.
  std::copy(c.extInfo.begin(), c.extInfo.begin() + r.size(), r.begin());
  EXPECT_TRUE(hidp11::record_has_magic(r));
  EXPECT_EQ(hidp11::record_id(r), bytes(id, id + 2));
  // Record names 0, 1 and 2 are the public key, private key and certificate files. Each name must
  // map back to the handle C_CreateObject returned.
  EXPECT_EQ(hidp11::handle_of_file(hidp11::record_name(r, 0)), pub);
  EXPECT_EQ(hidp11::handle_of_file(hidp11::record_name(r, 1)), priv);
  EXPECT_EQ(hidp11::handle_of_file(hidp11::record_name(r, 2)), cert);
  // The private object's file keeps no private component.
  EXPECT_TRUE(attribute(priv, CKA_PRIVATE_EXPONENT).empty());
  const hidsim::FileRecord* file = a.file(hidp11::record_name(r, 1));
  ASSERT_NE(file, nullptr);
  // Searches the raw file for the private exponent, so a copy stored under another attribute would
  // be caught too. Reaching the end means it was not found.
  EXPECT_EQ(std::search(file->content.begin(), file->content.end(), d.begin(), d.end()), file->content.end());
  // The container map names it first and as the default; the card cache moved.
  const hidsim::FileRecord* map = a.file("cmapfile");
  ASSERT_NE(map, nullptr);
  // The map has a fixed size of eight 86-byte records, 8 * 86 = 688, however many are in use.
  ASSERT_EQ(map->content.size(), 688u);
  EXPECT_EQ(map->content[0], 'c');
  // The name takes two bytes per character, so its second letter is at offset 2.
  EXPECT_EQ(map->content[2], 'o');
  EXPECT_EQ(map->content[80], 3);
  // A little-endian 16-bit size. The shift binds tighter than the or: bytes 00 04 give 0 | 4 << 8
  // = 1024.
  EXPECT_EQ(map->content[84] | map->content[85] << 8, 1024);
  const hidsim::FileRecord* cf = a.file("cardcf");
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->content[0], 1);
  EXPECT_GE(cf->content[2], 2);

  // Deleting the last key pair and certificate deletes the container and empties the map.
  ASSERT_EQ(f_->C_DestroyObject(s_, cert), CKR_OK);
  ASSERT_EQ(f_->C_DestroyObject(s_, priv), CKR_OK);
  ASSERT_EQ(f_->C_DestroyObject(s_, pub), CKR_OK);
  a = app();
  for (const auto& x : a.containers) EXPECT_TRUE(x.hidden) << x.name;
  // The emptied map keeps its size and is zero throughout. The parentheses matter: they ask for
  // 688 zero bytes, where braces would list two elements.
  EXPECT_EQ(a.file("cmapfile")->content, bytes(688, 0));
}

TEST_F(ModuleContainers, APrivateKeyThatCannotBeImportedLeavesNothing) {
  key_and_cert k;
  // Five significant bytes, 0x100000001. The leading byte is not zero, so trimming could not make
  // the exponent shorter.
  bytes n = bn(k.key, OSSL_PKEY_PARAM_RSA_N), d = bn(k.key, OSSL_PKEY_PARAM_RSA_D), e5 = {1, 0, 0, 0, 1};
  auto v = [](bytes& b) { return static_cast<void*>(b.data()); };
  // Nothing to import without the public exponent; an exponent wider than its field does not fit.
  create({{CKA_CLASS, &priv_, sizeof priv_},
          {CKA_TOKEN, &yes_, 1},
          {CKA_MODULUS, v(n), n.size()},
          {CKA_PRIVATE_EXPONENT, v(d), d.size()}},
         CKR_TEMPLATE_INCOMPLETE);
  create({{CKA_CLASS, &priv_, sizeof priv_},
          {CKA_TOKEN, &yes_, 1},
          {CKA_MODULUS, v(n), n.size()},
          {CKA_PUBLIC_EXPONENT, v(e5), e5.size()},
          {CKA_PRIVATE_EXPONENT, v(d), d.size()}},
         CKR_ATTRIBUTE_VALUE_INVALID);
  // A refused import must leave no private object file behind, so the files are checked as well as
  // the search result below.
  for (const auto& f : app().files) EXPECT_NE(f.name.rfind("PRIOBJ", 0), 0u) << f.name;
  EXPECT_TRUE(find(CKO_PRIVATE_KEY).empty());
}

TEST_F(ModuleContainers, AContainerOfOtherSoftwareShowsItsKeysAndCertificate) {
  key_and_cert k;
  fw_->withState([&](hidsim::TokenState& st) {
    // Writes straight into the simulated token, so the module has no part in making this container
    // and no object files of its own for it.
    auto& c = st.applications[0].addContainer("theirs");
    c.keys[1] = k.der;  // a signature key
    c.certificates[1] = k.cert;
  });
  // A new reading of the token: the module notices through a restart.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  s_ = open(0);
  // The expected id starts with the container's name. Both objects share it, and the class passed
  // to built_object_handle tells their handles apart.
  bytes id = {'t', 'h', 'e', 'i', 'r', 's', 0, 0xFF, 2, 0, 0, 0};
  std::vector<CK_OBJECT_HANDLE> pubs = find(CKO_PUBLIC_KEY), certs = find(CKO_CERTIFICATE);
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(pubs[0], hidp11::built_object_handle(CKO_PUBLIC_KEY, id));
  EXPECT_EQ(certs[0], hidp11::built_object_handle(CKO_CERTIFICATE, id));
  EXPECT_EQ(attribute(pubs[0], CKA_ID), id);
  EXPECT_EQ(attribute(pubs[0], CKA_MODULUS), bn(k.key, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(attribute(certs[0], CKA_VALUE), k.cert);
  bytes label = attribute(certs[0], CKA_LABEL);
  EXPECT_EQ(std::string(label.begin(), label.end()), "holder");
  std::vector<CK_OBJECT_HANDLE> keys = find(CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);

  // Its keys have what a generated key of that key spec has: a host signs with them, OpenSSL verifies.
  ASSERT_EQ(login(s_, CKU_USER, kObjectsUser), CKR_OK);
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  ASSERT_EQ(f_->C_SignInit(s_, &m, keys[0]), CKR_OK);
  // A 1024-bit RSA signature is 1024 / 8 = 128 bytes. C_Sign updates n, and both verifications use
  // that length.
  bytes sig(128);
  CK_ULONG n = sig.size();
  ASSERT_EQ(f_->C_Sign(s_, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &n), CKR_OK);
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, k.key), 1);
  // EVP_DigestVerify returns 1 just for a valid signature; failures are 0 or negative, so a test
  // for non-zero would be wrong.
  EXPECT_EQ(EVP_DigestVerify(v, sig.data(), n, data.data(), data.size()), 1);
  EVP_MD_CTX_free(v);
  for (CK_ATTRIBUTE_TYPE usage : {CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP})
    EXPECT_EQ(attribute(keys[0], usage), bytes{CK_TRUE}) << usage;
  for (CK_ATTRIBUTE_TYPE usage : {CKA_VERIFY, CKA_ENCRYPT, CKA_WRAP})
    EXPECT_EQ(attribute(pubs[0], usage), bytes{CK_TRUE}) << usage;
  ASSERT_EQ(f_->C_VerifyInit(s_, &m, pubs[0]), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s_, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), n), CKR_OK);
}

TEST_F(ModuleContainers, TheContainerMapShowsAGeneratedKeyPair) {
  CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes_, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes_, 1}, {CKA_PRIVATE, &yes_, 1}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, pt, 2, kt, 2, &pub, &priv), CKR_OK);
  hidsim::ApplicationRecord a = app();
  const hidsim::FileRecord* map = a.file("cmapfile");
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->content.size(), 688u);
  // The first record: the container's name, valid and default, and its exchange key's size (the
  // default key spec) with no signature key.
  EXPECT_EQ(map->content[0], 'c');
  EXPECT_EQ(map->content[80], 3);
  EXPECT_EQ(map->content[82] | map->content[83] << 8, 0);
  EXPECT_EQ(map->content[84] | map->content[85] << 8, 1024);
  const hidsim::FileRecord* cf = a.file("cardcf");
  ASSERT_NE(cf, nullptr);
  // Kept as a number because the next snapshot replaces a. The later check asks for an increase
  // and not for a certain step.
  const int containers = cf->content[2] | cf->content[3] << 8;

  // A second pair in a container of its own: two records, both with their keys, and the cache moved.
  ASSERT_EQ(f_->C_GenerateKeyPair(s_, &m, pt, 2, kt, 2, &pub, &priv), CKR_OK);
  a = app();
  // The old pointer led into the previous snapshot, so the file is looked up again.
  map = a.file("cmapfile");
  // The second record starts at offset 86, which puts its flags at 86 + 80 = 166. The value is 1
  // where the first record has 3: valid, but not the default.
  EXPECT_EQ(map->content[86 + 80], 1);
  EXPECT_EQ(map->content[86 + 84] | map->content[86 + 85] << 8, 1024);
  EXPECT_GT(a.file("cardcf")->content[2] | a.file("cardcf")->content[3] << 8, containers);
}

}  // namespace
