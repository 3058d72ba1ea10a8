/*
 * Exercises the certificate store on a registry kept in a scratch folder: what an add replaces,
 * how location and name separate stores, who may open the machine's store, and how properties stay
 * with a certificate. Store calls report errno values, with 0 for success.
 */
#include "plat/certstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testcerts.h"
#include "scratch.h"

namespace {

// The registry folder is named through the environment, so it must be set before a test opens a
// store.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELMORIN_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELMORIN_REGISTRY_DIR"); }
  scratch::Folder dir_;
};

TEST_F(CertStoreTest, AddingReplacesTheSameCertificateAndTheSameIssuersCrl) {
  plat::CertStore store;
  ASSERT_EQ(store.open(plat::StoreLocation::LocalMachine, "Root"), 0);
  const std::string a = testcerts::selfSigned("A"), b = testcerts::selfSigned("B");
  EXPECT_EQ(store.addCertificate(a), 0);
  EXPECT_EQ(store.addCertificate(a), 0);
  EXPECT_EQ(store.addCertificate(b), 0);
  EXPECT_EQ(store.certificates().size(), 2u);
  EXPECT_EQ(store.addCertificate("not a certificate"), EINVAL);
  EXPECT_EQ(store.addCrl(a), EINVAL);

  const std::string older = testcerts::crl("CA", 1), newer = testcerts::crl("CA", 2);
  // CRLs are matched by issuer: three adds leave two, and the newer one has taken the older one's
  // place. Their order is left open.
  EXPECT_EQ(store.addCrl(older), 0);
  EXPECT_EQ(store.addCrl(newer), 0);
  EXPECT_EQ(store.addCrl(testcerts::crl("Other CA", 1)), 0);
  auto crls = store.crls();
  ASSERT_EQ(crls.size(), 2u);
  EXPECT_TRUE(crls[0] == newer || crls[1] == newer);

  // Another store and another location see none of it; reopening sees all of it.
  plat::CertStore user;
  ASSERT_EQ(user.open(plat::StoreLocation::CurrentUser, "Root"), 0);
  EXPECT_TRUE(user.certificates().empty());
  ASSERT_EQ(user.open(plat::StoreLocation::LocalMachine, "CA"), 0);
  EXPECT_TRUE(user.certificates().empty());
  // The name differs only in case from the one opened first, and finds the same two certificates.
  ASSERT_EQ(user.open(plat::StoreLocation::LocalMachine, "root"), 0);
  EXPECT_EQ(user.certificates().size(), 2u);
  EXPECT_EQ(user.open(plat::StoreLocation::LocalMachine, "..\\x"), EINVAL);
}

TEST_F(CertStoreTest, AUserWithoutRightsToTheMachineStoreIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The machine's hive belongs to root; the user's to the unprivileged user.
  plat::CertStore store;
  ASSERT_EQ(store.open(plat::StoreLocation::LocalMachine, "Root"), 0);
  ASSERT_EQ(mkdir((dir_.path() + "/HKEY_CURRENT_USER").c_str(), 0755), 0);
  // Lets the unprivileged child pass through the folder without giving it the right to write
  // there.
  chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(chown((dir_.path() + "/HKEY_CURRENT_USER").c_str(), 65534, 65534), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    plat::CertStore s;
    // Each failure has its own exit code, so the parent's final check shows which step went wrong.
    if (s.open(plat::StoreLocation::LocalMachine, "CA") != EACCES) _exit(1);
    if (s.open(plat::StoreLocation::CurrentUser, "CA") != 0) _exit(2);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST_F(CertStoreTest, ACertificatePropertySurvivesAReplacingAddAndNeedsTheCertificate) {
  plat::CertStore store;
  ASSERT_EQ(store.open(plat::StoreLocation::CurrentUser, "MY"), 0);
  const std::string a = testcerts::selfSigned("A");
  // A property cannot be set before its certificate is in the store.
  EXPECT_EQ(store.setCertificateProperty(a, "KeyProvInfo", "x"), ENOENT);
  ASSERT_EQ(store.addCertificate(a), 0);
  EXPECT_EQ(store.setCertificateProperty(a, "Blob", "x"), EINVAL);
  // The explicit length of 3 keeps the zero byte, showing that values are handled as binary and
  // not cut at the first zero.
  ASSERT_EQ(store.setCertificateProperty(a, "KeyProvInfo", std::string("a\0b", 3)), 0);
  ASSERT_EQ(store.addCertificate(a), 0);
  EXPECT_EQ(store.certificateProperty(a, "KeyProvInfo"), std::string("a\0b", 3));
  EXPECT_EQ(store.certificates(), std::vector<std::string>{a});
  EXPECT_FALSE(store.certificateProperty(a, "Other").has_value());
}

}  // namespace
