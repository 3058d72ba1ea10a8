// The token certificate table at its limit: 100 certificates fill it, a 101st ends the refill.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "certs_util.h"
#include "host.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

// A small self-signed certificate with a key of its own, as Base64 of its DER.
std::string quickCert(int n) {
  // The unique_ptrs free the key and certificate on every exit, including the throws below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(512), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) throw std::runtime_error("no key");
  // X.509 versions count from zero, so 2 marks a v3 certificate.
  X509_set_version(x.get(), 2);
  // Serials run from 1 to 101, which keeps zero out and makes each certificate's serial differ.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), n + 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = "Cert " + std::to_string(n);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  // A 512-bit key just holds this signature: the SHA-256 DigestInfo takes 51 bytes and PKCS#1 v1.5
  // padding at least 11, so 62 of 64 bytes are used.
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign");
  // With a null output i2d_X509 only returns the length. The second call writes the bytes and
  // moves p past them, so p must be a separate pointer and not the start of der.
  int len = i2d_X509(x.get(), nullptr);
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
  i2d_X509(x.get(), &p);
  return base64Encode(der);
}

// Every list item ends with ';', so the number of separators is the number of items.
int count(const std::string& list) {
  int n = 0;
  for (char c : list) n += c == ';';
  return n;
}

}  // namespace

TEST(KmtvxeCertTable, HundredCertificatesFillTheTableExactly) {
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("full", "so-full", "3333");
    TempDir dir("kmtvxe-table");
    Host host(dir.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(SoftHsm::kModulePath), 0);
    ASSERT_EQ(host.login(1, 0, "3333"), 0);
    auto inject = host.fn<injectCert_fn>("injectCert");
    auto certsInfo = host.fn<getTokenCertsInfo_fn>("getTokenCertsInfo");
    auto certById = host.fn<getCertById_fn>("getCertById");
    std::vector<std::string> certs;
    // Certificates 0 to 99 fill the table; number 100 is the one too many.
    for (int n = 0; n < 101; ++n) certs.push_back(quickCert(n));
    char info[1024];
    int st = Host::kUnset;
    for (int n = 0; n < 100; ++n) {
      inject(certs[static_cast<size_t>(n)].c_str(), info, &st);
      ASSERT_EQ(st, 0) << n;
    }
    std::string ids(1000000, '\0'), keys(1000000, '\0'), subjects(1000000, '\0');
    certsInfo(0, &ids[0], &keys[0], &subjects[0], &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(count(keys.c_str()), 100);
    // The key is cut before its ';' because the lookup takes the item without the separator.
    const std::string firstKey = std::string(keys.c_str()).substr(0, std::string(keys.c_str()).find(';'));

    // The token itself accepts the 101st certificate; only the refill that follows fails.
    inject(certs[100].c_str(), info, &st);
    ASSERT_EQ(st, 0);
    std::string ids2(1000000, '\0'), keys2(1000000, '\0'), subjects2(1000000, '\0');
    certsInfo(0, &ids2[0], &keys2[0], &subjects2[0], &st);
    EXPECT_EQ(st, 531);
    // The whole buffer is compared, not its C string, so a stray byte after the first zero would
    // also show.
    EXPECT_EQ(keys2, std::string(1000000, '\0')) << "nothing is written on failure";
    // The first hundred were entered again and can be found; the table stays built.
    std::string cert(4096, '\0');
    certById(firstKey.c_str(), &cert[0], &st);
    EXPECT_EQ(st, 0);
    // getCerts has no such limit.
    std::string a(1000000, '\0'), b(1000000, '\0'), c(1000000, '\0'), d(1000000, '\0');
    // The status is 531 from the refill until this call overwrites it, so the 0 below belongs to
    // getCerts.
    host.fn<getCerts_fn>("getCerts")(0, &a[0], &b[0], &c[0], &d[0], &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(count(a.c_str()), 101);
  });
}

TEST(KmtvxeCertTable, KeyListsStopAtAHundred) {
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("keys", "so-keys", "4444");
    TempDir dir("kmtvxe-table");
    Host host(dir.path());
    ASSERT_EQ(host.initVXE(), 0);
    ASSERT_EQ(host.setCryptoki(SoftHsm::kModulePath), 0);
    ASSERT_EQ(host.login(1, 0, "4444"), 0);
    auto import = host.fn<import_fn>("import");
    auto keysId = host.fn<getKeysId_fn>("getKeysId");
    auto genSecret = host.fn<genSymmetricKey_fn>("genSymmetricKey");
    auto secKeys = host.fn<getSecKeyHandle_fn>("getSecKeyHandle");
    int st = Host::kUnset, len = 0;
    char keyId[256];
    std::string list(8196, '\0');
    unsigned long handle = 0;
    std::string labels(4096, '\0');
    // Exactly 100 entries: a 101st handle written here would run past the array.
    unsigned int handles[100];
    // Each round adds one private key and one secret key, so both lists reach their limit
    // together: 100 of each at n == 99, and 101 after the loop.
    for (int n = 0; n < 101; ++n) {
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(512), EVP_PKEY_free);
      ASSERT_TRUE(key);
      int derLen = i2d_PrivateKey(key.get(), nullptr);  // PKCS#1 RSAPrivateKey for an RSA key
      std::string der(static_cast<size_t>(derLen), '\0');
      unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
      i2d_PrivateKey(key.get(), &p);
      import(-1, 1, 0, base64Encode(der).c_str(), "", keyId, &len, &st);
      ASSERT_EQ(st, 0) << n;
      genSecret(2, "", 128, 0, 0, &handle, &st);
      ASSERT_EQ(st, 0) << n;
      // The limit itself must still succeed, so both lists are read here, before the last round
      // adds one more.
      if (n == 99) {
        keysId(0, &list[0], &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(count(list.c_str()), 100);
        secKeys(&labels[0], handles, &st);
        EXPECT_EQ(st, 0);
      }
    }
    // The buffer still holds the 100 identifiers read at n == 99. It is cleared so that the
    // comparison below shows whether the failing call wrote anything.
    list.assign(8196, '\0');
    keysId(0, &list[0], &st);
    EXPECT_EQ(st, 548);
    EXPECT_EQ(list, std::string(8196, '\0'));
    // The callers have room for 100 handles.
    secKeys(&labels[0], handles, &st);
    EXPECT_EQ(st, 548);
  });
}
