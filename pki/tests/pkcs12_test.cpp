/*
 * Checks that PKCS#12 files exported by the openssl tool give back the key and certificate that
 * went in, and that bad files give distinct codes. load decrypts the file with the password and
 * keeps the contents; getPrvKey and getCert then copy them into objects of the caller, so they
 * fail until a load has succeeded.
 */
#include <gtest/gtest.h>

#include <pki/certificate.h>
#include <pki/pkcs12.h>
#include <pki/rsa.h>

#include "testutil.h"

using namespace pkitest;

TEST(PkiPkcs12, OpensslExportsLoadWithDefaultAndLegacyEncryption) {
  TempDir dir;
  makeCa(dir);
  std::string out;
  ASSERT_EQ(openssl(dir, "pkcs12 -export -in ca.pem -inkey ca.key -out modern.p12 -passout pass:pw", &out), 0)
      << out;
  // The legacy option selects old ciphers that OpenSSL 3 keeps in a separate provider, so loading
  // this file depends on that provider being available.
  ASSERT_EQ(
      openssl(dir, "pkcs12 -export -legacy -in ca.pem -inkey ca.key -out legacy.p12 -passout pass:pw", &out),
      0)
      << out;
  ASSERT_EQ(
      openssl(dir, "pkcs12 -export -legacy -descert -in ca.pem -inkey ca.key -out des.p12 -passout pass:pw",
              &out),
      0)
      << out;

  PKI_Certificate original;
  ASSERT_EQ(original.load(dir.file("ca.pem").c_str()), 0);
  PKI_Buf originalDer;
  original.writeToBuffer(&originalDer, 0);

  for (const char* name : {"modern.p12", "legacy.p12", "des.p12"}) {
    PKI_PKCS12 p12;
    ASSERT_EQ(p12.load(dir.file(name).c_str(), "pw"), 0) << name;
    PKI_RSAAgent key;
    PKI_Certificate cert;
    ASSERT_EQ(p12.getPrvKey(&key), 0);
    ASSERT_EQ(p12.getCert(&cert), 0);
    PKI_Buf der;
    cert.writeToBuffer(&der, 0);
    EXPECT_EQ(bytesOf(der), bytesOf(originalDer)) << name;

    PKI_RSAAgent* certKey = nullptr;
    ASSERT_EQ(cert.getPubKey(&certKey), 0);
    PKI_Buf id1, id2;
    // Equal hashes of the private key object and of the certificate's key show that the two belong
    // together.
    ASSERT_EQ(PKI_Extensions::getHash(&key, &id1), 0);
    ASSERT_EQ(PKI_Extensions::getHash(certKey, &id2), 0);
    EXPECT_EQ(bytesOf(id1), bytesOf(id2));
    delete certKey;
  }
}

TEST(PkiPkcs12, Failures) {
  TempDir dir;
  makeCa(dir);
  std::string out;
  ASSERT_EQ(openssl(dir, "pkcs12 -export -in ca.pem -inkey ca.key -out f.p12 -passout pass:pw", &out), 0)
      << out;
  PKI_PKCS12 p12;
  PKI_Certificate cert;
  PKI_RSAAgent key;
  EXPECT_EQ(p12.getCert(&cert), 1);
  EXPECT_EQ(p12.getPrvKey(&key), 1);

  PKI_Buf file = bufOf(readFile(dir.file("f.p12")));
  EXPECT_EQ(p12.load(&file, "wrong"), 8);
  // A wrong password must not leave a key behind in the object.
  EXPECT_EQ(p12.key, nullptr);
  // Well-formed DER of another type, so the failure comes from the structure and not from broken
  // encoding.
  PKI_Buf notP12 = bufOf(readFile(dir.file("ca.der")));
  EXPECT_EQ(p12.load(&notP12, "pw"), 7);
  PKI_Buf empty;
  EXPECT_EQ(p12.load(&empty, "pw"), 1);
  EXPECT_EQ(p12.load(dir.file("missing").c_str(), "pw"), (1 << 8) + 1);

  // A file with a key only: the certificate object holds none.
  ASSERT_EQ(openssl(dir, "pkcs12 -export -nocerts -inkey ca.key -out keyonly.p12 -passout pass:pw", &out), 0)
      << out;
  ASSERT_EQ(p12.load(dir.file("keyonly.p12").c_str(), "pw"), 0);
  EXPECT_EQ(p12.getPrvKey(&key), 0);
  // This differs from the plain 1 of an object that was never loaded: here the load worked and the
  // certificate alone is absent.
  EXPECT_EQ(p12.getCert(&cert), (1 << 8) + 2);
}
