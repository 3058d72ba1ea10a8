// Certificate-object attribute values from certificates made here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "hidconv/cert_cache.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Entries are encoded in the order listed, which decides the first common name and the label
// fallback.
struct Name {
  std::vector<std::pair<std::string, std::string>> entries;
};

X509_NAME* makeName(const Name& n) {
  X509_NAME* name = X509_NAME_new();
  // The arguments -1, -1, 0 mean length up to the terminator, append at the end, and start a new
  // name component for each entry.
  for (const auto& [field, value] : n.entries)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()), -1, -1, 0);
  return name;
}

Bytes nameDer(const Name& n) {
  X509_NAME* name = makeName(n);
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, so it is released with
  // OPENSSL_free after copying.
  const int len = i2d_X509_NAME(name, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_NAME_free(name);
  return out;
}

X509* makeCert(const Name& subject, const Name& issuer, const Bytes& serial, const char* from,
               const char* to) {
  // One key is made on first use and shared by all certificates. It signs them whatever the issuer
  // name says, which is enough because parsing does not verify signatures.
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version 3 is encoded as 2.
  X509_set_version(x, 2);
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* s = makeName(subject);
  X509_NAME* i = makeName(issuer);
  // The setters copy the names, so both originals are freed right after.
  X509_set_subject_name(x, s);
  X509_set_issuer_name(x, i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  // Dates through 2049 are stored as UTCTime with a two-digit year and later ones as
  // GeneralizedTime, so the tests below reach both encodings.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), from);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, key, EVP_sha256());
  return x;
}

Bytes der(X509* x) {
  unsigned char* p = nullptr;
  const int len = i2d_X509(x, &p);
  Bytes out(p, p + len);
  OPENSSL_free(p);
  return out;
}

// The value an accessor hands out, copied (the length is written by the call, so read it after).
Bytes bytes(const uint8_t* (*accessor)(size_t*)) {
  size_t n = 0;
  const uint8_t* p = accessor(&n);
  return p ? Bytes(p, p + n) : Bytes{};
}
std::string text(const uint8_t* (*accessor)(size_t*)) {
  const Bytes b = bytes(accessor);
  return std::string(b.begin(), b.end());
}

struct Dates {
  std::string start, end;
};

// A date stays an empty string when its accessor returns false, which is how the tests recognise
// an empty slot.
Dates dates() {
  char y[4], m[2], d[2];
  Dates out;
  if (hidconv::cert_start_date(y, m, d))
    out.start = std::string(y, 4) + "-" + std::string(m, 2) + "-" + std::string(d, 2);
  if (hidconv::cert_end_date(y, m, d))
    out.end = std::string(y, 4) + "-" + std::string(m, 2) + "-" + std::string(d, 2);
  return out;
}

class CertCache : public ::testing::Test {
 protected:
  // The slot outlives a test object, so it is emptied here to keep one test's certificate out of
  // the next.
  void TearDown() override { hidconv::cert_cache_free(); }
};

TEST_F(CertCache, AttributesOfACertificateWithCommonNames) {
  // The common name stands third and occurs twice. A label taken from the first entry would read
  // LV, and a search that kept the last match would give Second.
  const Name subject{{{"C", "LV"}, {"O", "Holders"}, {"CN", "Alice Example"}, {"CN", "Second"}}};
  const Name issuer{{{"CN", "Issuing CA"}, {"O", "Issuers"}}};
  X509* x = makeCert(subject, issuer, {0x80, 0x01, 0x02}, "20210305120000Z", "20310102000000Z");
  const Bytes cert = der(x);
  X509_free(x);

  ASSERT_EQ(hidconv::cert_cache_load(cert.data(), cert.size()), 0);
  // A serial with its top bit set carries a leading zero byte in DER.
  EXPECT_EQ(bytes(hidconv::cert_serial), (Bytes{0x00, 0x80, 0x01, 0x02}));
  EXPECT_EQ(bytes(hidconv::cert_subject_der), nameDer(subject));
  EXPECT_EQ(bytes(hidconv::cert_issuer_der), nameDer(issuer));
  EXPECT_EQ(text(hidconv::cert_subject_cn), "Alice Example");
  EXPECT_EQ(text(hidconv::cert_issuer_cn), "Issuing CA");
  EXPECT_EQ(text(hidconv::cert_label), "Alice Example");
  const Dates d = dates();
  EXPECT_EQ(d.start, "2021-03-05");
  EXPECT_EQ(d.end, "2031-01-02");
}

TEST_F(CertCache, SubjectWithoutCommonNameLabelsWithItsFirstEntry) {
  X509* x = makeCert({{{"O", "Nameless Org"}, {"C", "EE"}}}, {{{"O", "CA Org"}}}, {0x05}, "20991231235959Z",
                     "21000101000000Z");
  const Bytes cert = der(x);
  X509_free(x);
  ASSERT_EQ(hidconv::cert_cache_load(cert.data(), cert.size()), 0);
  // The nonzero start value shows that the accessor itself writes the 0.
  size_t n = 99;
  EXPECT_EQ(hidconv::cert_subject_cn(&n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(hidconv::cert_issuer_cn(&n), nullptr);
  EXPECT_EQ(text(hidconv::cert_label), "Nameless Org");
  EXPECT_EQ(dates().start, "2099-12-31");
  EXPECT_EQ(dates().end, "2100-01-01");
}

TEST_F(CertCache, RefusedBytesLeaveTheSlotEmpty) {
  X509* x = makeCert({{{"CN", "A"}}}, {{{"CN", "B"}}}, {0x01}, "20200101000000Z", "20300101000000Z");
  const Bytes cert = der(x);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* pemData = nullptr;
  const long pemLen = BIO_get_mem_data(bio, &pemData);
  const Bytes pem(pemData, pemData + pemLen + 1);  // with its terminator: still not DER
  BIO_free(bio);
  X509_free(x);

  // PEM text, a certificate cut 10 bytes short, repeated 0x30 bytes and no bytes at all.
  const Bytes refused[] = {pem, Bytes(cert.begin(), cert.end() - 10), Bytes(64, 0x30), Bytes{}};
  for (const Bytes& b : refused) {
    // A good certificate is loaded before each refusal, so the empty slot seen afterwards comes
    // from the failed load and not from the previous round.
    ASSERT_EQ(hidconv::cert_cache_load(cert.data(), cert.size()), 0);
    EXPECT_EQ(hidconv::cert_cache_load(b.data(), b.size()), 1);
    size_t n = 99;
    EXPECT_EQ(hidconv::cert_serial(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(hidconv::cert_label(&n), nullptr);
    EXPECT_EQ(hidconv::cert_subject_der(&n), nullptr);
    EXPECT_EQ(dates().start, "");
  }
  // Freeing alone must also empty the slot, with no failed load involved.
  ASSERT_EQ(hidconv::cert_cache_load(cert.data(), cert.size()), 0);
  hidconv::cert_cache_free();
  size_t n = 0;
  EXPECT_EQ(hidconv::cert_issuer_der(&n), nullptr);
}

}  // namespace
