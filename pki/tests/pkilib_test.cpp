#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <pki/pkilib.h>

TEST(PkiLibrary, ExtraIdentifiersAreKnown) {
  ASSERT_EQ(initPkiLibrary(), 0);
  for (const char* name : {"cardNumber", "csp", "Quarvellon.pKI.csp", "messageType", "transId", "velMorin",
                           "secureCommnet", "domainComponent", "1.2.752.34.2.1"})
    EXPECT_NE(OBJ_txt2nid(name), NID_undef) << name;
  EXPECT_EQ(OBJ_txt2nid("cardNumber"), OBJ_txt2nid("1.2.752.34.2.1"));
  EXPECT_EQ(OBJ_txt2nid("velMorin"), OBJ_txt2nid(makerOidArc));
  EXPECT_EQ(OBJ_txt2nid("secureCommnet"), OBJ_txt2nid((std::string(makerOidArc) + ".1.2").c_str()));

  // A name entry with the identifier prints under its name.
  X509_NAME* name = X509_NAME_new();
  ASSERT_TRUE(X509_NAME_add_entry_by_txt(name, "1.2.752.34.2.1", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("1234"), -1, -1, 0));
  char buf[128];
  X509_NAME_oneline(name, buf, sizeof buf);
  EXPECT_STREQ(buf, "/cardNumber=1234");
  X509_NAME_free(name);

  // Start-up again: every row is known by now and registration still succeeds.
  EXPECT_EQ(registerOids(), 0);
  EXPECT_EQ(initPkiLibrary(), 0);
}

TEST(PkiLibrary, AllDigestsAndCiphersByName) {
  initPkiLibrary();
  for (const char* d : {"md5", "sha1", "sha256"}) EXPECT_NE(EVP_get_digestbyname(d), nullptr) << d;
  EXPECT_NE(EVP_get_cipherbyname("des3"), nullptr);
}

#ifdef PKI_DEMO_BIN
// The demo answers --help with its usage instead of reading "--help" as a certificate file.
TEST(PkiDemo, HelpPrintsUsage) {
  FILE* p = popen(PKI_DEMO_BIN " --help 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out.rfind("usage: pki_demo", 0), 0u) << out;
}
#endif
