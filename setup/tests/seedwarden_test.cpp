/*
 * Runs Seedwarden on a temporary installation folder and checks what it puts into the certificate
 * stores and what it hands to the browsers. The fixture replaces the outside browser tool with a
 * shell script that logs its arguments, and registers browsers in the test's registry with profile
 * lists under the test's home folder. Each test fills the Root, SubCA and trustedPub folders, runs
 * the program and then compares the stores, the script's log, the messages and the exit code. The
 * log's path reaches the script through the environment, so it has to be set before the run.
 */
#include <sys/stat.h>

#include "../../platform/tests/testcerts.h"
#include "plat/certstore.h"
#include "plat/registry.h"
#include "toolfixture.h"

namespace {

// Each browser has a key named after its program below this one, and its "path" value names the
// program's folder.
const std::string kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// Fixture that starts each test with a working trustfeeder and three empty certificate folders. No
// browser is registered until a test calls addBrowser.
class Seedwarden : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    feederLog_ = dir_.file("feeder.log");
    extraEnv_["FEEDER_LOG"] = feederLog_;
    // The outside browser tool: records each start as one line of its arguments, each followed by "|".
    write(install_ + "/trustfeeder",
          "#!/bin/sh\nline=$(printf '%s|' \"$@\")\necho \"$line\" >> \"$FEEDER_LOG\"\n");
    // The script has to be executable to be started; a later test takes this right away to provoke
    // the failure.
    chmod((install_ + "/trustfeeder").c_str(), 0755);
    for (const char* f : {"Root", "SubCA", "trustedPub"})
      std::filesystem::create_directories(install_ + "/" + f);
  }

  // Registers a browser with its program folder and writes its profile list; returns the profile folder.
  std::string addBrowser(const std::string& exe, const std::string& profileDir,
                         const std::string& profilesIni) {
    // For "firefox.exe" the program folder is firefox.exe-program, and the tool is expected to
    // copy trustfeeder into it. The returned profile folder ends with a slash, so a test can
    // append a profile's path directly.
    const std::string key = kAppPaths + exe;
    const std::string program = dir_.makeDir(exe + "-program");
    EXPECT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
    EXPECT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "path", program), 0);
    write(home_ + "/" + profileDir + "/profiles.ini", profilesIni);
    return home_ + "/" + profileDir + "/";
  }

  // Opens the store anew at each call and so sees what the program has written by then. Opening
  // must also succeed for a store that got nothing, since tests read such stores to show that they
  // are empty.
  std::vector<std::string> store(plat::StoreLocation where, const char* name, bool crls = false) {
    plat::CertStore s;
    EXPECT_EQ(s.open(where, name), 0);
    return crls ? s.crls() : s.certificates();
  }

  // One line for each start of trustfeeder, by whichever browser's copy.
  std::string feederLog_;
};

// Two Firefox profiles and one Thunderbird profile get two certificates and the module each: 3 *
// (2 + 1) = 9 starts. The third Firefox entry leads out of the profile folder with "../.." and
// must get nothing.
TEST_F(Seedwarden, InstallsStoresAndFeedsEveryProfile) {
  const std::string ff = addBrowser("firefox.exe", ".mozilla/firefox",
                                    "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abc.default\n"
                                    "[Profile1]\nPath=Profiles/work\n[Profile2]\nPath=../../etc\n");
  const std::string tb = addBrowser("thunderbird.exe", ".thunderbird", "[Profile0]\nPath=mail.default\n");

  const std::string root = testcerts::selfSigned("Root CA", 1), tsa = testcerts::selfSigned("TSA", 2),
                    sub = testcerts::selfSigned("Sub CA", 3), pub = testcerts::selfSigned("Publisher", 4),
                    crl = testcerts::crl("Root CA", 1);
  // The files mix PEM and DER under several extensions, and the CRL lies among the SubCA
  // certificates. broken.cer has the right frame but no certificate inside: it is named in the
  // messages and skipped, and the files after it are still handled.
  write(install_ + "/Root/root.pem", testcerts::pem(root, "CERTIFICATE"));
  write(install_ + "/Root/ourTSA.cer", tsa);
  write(install_ + "/Root/broken.cer", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write(install_ + "/SubCA/sub.crt", testcerts::pem(sub, "CERTIFICATE"));
  write(install_ + "/SubCA/root.crl", crl);
  write(install_ + "/SubCA/readme.txt", "not a certificate");
  write(install_ + "/trustedPub/pub.der", pub);

  auto r = run("Seedwarden");
  EXPECT_EQ(r.exitCode, 7) << r.describe();  // the text file in SubCA
  EXPECT_NE(r.err.find("Invalid file extention"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Can't create cert context " + install_ + "/Root/broken.cer"), std::string::npos)
      << r.err;

  auto rootStore = store(plat::StoreLocation::LocalMachine, "Root");
  // The root and the TSA certificate; broken.cer added nothing. The TSA certificate goes into the
  // store but not to the browsers, so the expected lines below do not name it.
  EXPECT_EQ(rootStore.size(), 2u);
  EXPECT_EQ(store(plat::StoreLocation::LocalMachine, "CA"), std::vector<std::string>{sub});
  EXPECT_EQ(store(plat::StoreLocation::LocalMachine, "CA", true), std::vector<std::string>{crl});
  // The publisher arrives although the text file in SubCA had already set the exit code to 7: that
  // error does not stop the later pass.
  EXPECT_EQ(store(plat::StoreLocation::LocalMachine, "TrustedPublisher"), std::vector<std::string>{pub});
  // The user's own store is a fallback and stays empty when the machine's store can be opened.
  EXPECT_TRUE(store(plat::StoreLocation::CurrentUser, "Root").empty());

  // Two certificates into three profiles, then the module into each profile.
  auto lines = waitForLines(feederLog_, 9);
  // The order in which the starts reach the log is not fixed, so both lists are sorted before they
  // are compared.
  std::sort(lines.begin(), lines.end());
  // The space before the second bar belongs to the module's name as it is passed on.
  const std::string module = "|addmodule|Tovelin PKCS#11 Module |" + system_ + "/tovelin11.so|";
  std::vector<std::string> want;
  for (const std::string& profile :
       std::vector<std::string>{ff + "Profiles/abc.default", ff + "Profiles/work", tb + "mail.default"}) {
    // The browsers get the path of the input file as it lies in the installation folder, whether
    // it is PEM or DER.
    want.push_back(profile + "|import|" + install_ + "/Root/root.pem|C,C,C|");
    want.push_back(profile + "|import|" + install_ + "/SubCA/sub.crt|C,C,C|");
    want.push_back(profile + module);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(exists(dir_.file("firefox.exe-program/trustfeeder")));
  EXPECT_TRUE(exists(dir_.file("thunderbird.exe-program/trustfeeder")));
}

// Eleven profiles, p0 to p10, are listed and ten are served: 10 * (1 certificate + 1 module) = 20
// lines. A missing Firefox is mentioned in the messages but leaves the exit code at 0.
TEST_F(Seedwarden, ThunderbirdAloneGetsTenProfilesAtMost) {
  std::string ini;
  for (int i = 0; i < 11; ++i) ini += "[Profile" + std::to_string(i) + "]\nPath=p" + std::to_string(i) + "\n";
  const std::string tb = addBrowser("thunderbird.exe", ".thunderbird", ini);
  write(install_ + "/Root/root.der", testcerts::selfSigned("Root CA"));

  auto r = run("Seedwarden");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.err.find("firefox is not installed"), std::string::npos);
  EXPECT_NE(r.err.find("Root cert and crl successfully added."), std::string::npos);
  auto lines = waitForLines(feederLog_, 20);
  EXPECT_EQ(lines.size(), 20u);
  // The bar closes the argument, so the search matches the whole name of the eleventh profile.
  for (const auto& l : lines) EXPECT_EQ(l.find(tb + "p10|"), std::string::npos) << l;
}

// The blocks run on the same folders, one after the other: each restores the folder the block
// before it removed and then causes its own failure.
TEST_F(Seedwarden, FailuresSetTheirExitCodes) {
  {
    SCOPED_TRACE("no Root folder: no pass runs");
    // std::filesystem::remove takes a folder only when it is empty, so this has to come before a
    // certificate is written into Root.
    std::filesystem::remove(install_ + "/Root");
    write(install_ + "/trustedPub/pub.der", testcerts::selfSigned("Publisher"));
    auto r = run("Seedwarden");
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_NE(r.err.find("Finding first file failed.\nSeedwarden: cannot list " + install_ +
                         "/Root: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // pub.der was ready to be installed, so the missing key shows that the run ended before the
    // publishers' pass.
    EXPECT_FALSE(plat::registryKeyExists(plat::RegistryHive::LocalMachine,
                                         "SOFTWARE\\Microsoft\\SystemCertificates\\TrustedPublisher"));
  }
  {
    SCOPED_TRACE("no SubCA folder");
    std::filesystem::create_directories(install_ + "/Root");
    std::filesystem::remove(install_ + "/SubCA");
    auto r = run("Seedwarden");
    EXPECT_EQ(r.exitCode, 6) << r.describe();
  }
  {
    SCOPED_TRACE("the machine's store cannot be opened");
    std::filesystem::create_directories(install_ + "/SubCA");
    write(install_ + "/Root/root.der", testcerts::selfSigned("Root CA"));
    // Registry keys are folders here. A plain file in the place of the store's key makes opening
    // it fail with ENOTDIR, which, unlike a lack of rights, does not lead to the user's store.
    write(dir_.file("registry/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/SystemCertificates/Root"), "not a key");
    auto r = run("Seedwarden");
    EXPECT_EQ(r.exitCode, 5) << r.describe();
    EXPECT_NE(r.err.find("Can't open store error " + std::to_string(ENOTDIR)), std::string::npos) << r.err;
  }
}

// An installed browser that gets nothing, because trustfeeder is not beside the program or does not start,
// is named with the cause, and ends the run with 10 once the stores are done.
TEST_F(Seedwarden, ABrowserLeftWithoutTrustfeederIsNamedAndFailsTheRun) {
  // One browser with one profile and one certificate, so each run should start trustfeeder twice:
  // once for the certificate and once for the module.
  addBrowser("firefox.exe", ".mozilla/firefox", "[Profile0]\nPath=p0\n");
  const std::string root = testcerts::selfSigned("Root CA");
  write(install_ + "/Root/root.der", root);
  const std::string feeder = install_ + "/trustfeeder", copy = dir_.file("firefox.exe-program/trustfeeder");
  {
    SCOPED_TRACE("trustfeeder is not beside the program");
    std::filesystem::remove(feeder);
    auto r = run("Seedwarden");
    EXPECT_EQ(r.exitCode, 10) << r.describe();
    EXPECT_NE(r.err.find("can't copy needed file.\nSeedwarden: cannot copy " + feeder + " to " + copy +
                         ": it is not there. trustfeeder is an outside program that this project does not "
                         "build: put it beside Seedwarden"),
              std::string::npos)
        << r.err;
    // The certificate is in the machine's store all the same: the browser's failure sets the exit
    // code but does not hold up the stores.
    EXPECT_EQ(store(plat::StoreLocation::LocalMachine, "Root"), std::vector<std::string>{root});
  }
  {
    SCOPED_TRACE("trustfeeder cannot be started");
    write(feeder, "#!/bin/sh\n");
    // Without an execute bit the start is refused even for root, so the result does not depend on
    // who runs the tests. The copy succeeds this time, and the failure moves to the start.
    chmod(feeder.c_str(), 0644);
    auto r = run("Seedwarden");
    EXPECT_EQ(r.exitCode, 10) << r.describe();
    // The certificate and the module are each reported with the cause; the first failure does not
    // keep the second start from being tried.
    for (const std::string& line :
         {"Can't add cert " + install_ + "/Root/root.der to ff store\nSeedwarden: cannot start " + copy +
              ": Permission denied\n",
          "Can't add PKCS11  ff \nSeedwarden: cannot start " + copy + ": Permission denied\n"})
      EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
}

TEST_F(Seedwarden, AUserWithoutMachineRightsFallsBackToTheirOwnStores) {
  if (geteuid() != 0 || !exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  const uid_t nobody = 65534;
  // The other user has to be able to enter the folder that holds the program and its inputs.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  // The machine's hive belongs to root, the user's hive to the user.
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, "SOFTWARE"), 0);
  std::filesystem::create_directories(registry_ + "/HKEY_CURRENT_USER");
  ASSERT_EQ(chown((registry_ + "/HKEY_CURRENT_USER").c_str(), nobody, nobody), 0);
  const std::string root = testcerts::selfSigned("Root CA", 1), sub = testcerts::selfSigned("Sub CA", 2);
  write(install_ + "/Root/root.der", root);
  write(install_ + "/SubCA/a.txt", "sorted first: exit code 7, reset by the fallback that follows");
  write(install_ + "/SubCA/b.crt", sub);
  // Put in front of the program's command line. Clearing the groups matters because root's
  // supplementary groups would otherwise stay with the process.
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};

  auto r = run("Seedwarden", asNobody);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // The Root message writes "certificate" in lower case and the CA message below has a capital C,
  // so neither search can be satisfied by the other message.
  EXPECT_NE(r.err.find("certificate store is openned for current user only."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("CA Certificate store is openned for current user only."), std::string::npos);
  EXPECT_EQ(store(plat::StoreLocation::CurrentUser, "Root"), std::vector<std::string>{root});
  EXPECT_EQ(store(plat::StoreLocation::CurrentUser, "CA"), std::vector<std::string>{sub});
  EXPECT_TRUE(store(plat::StoreLocation::LocalMachine, "Root").empty());

  // The trusted publishers have no user fallback: the exit code is the system's error.
  write(install_ + "/trustedPub/pub.der", testcerts::selfSigned("Publisher", 3));
  // The first run ended with 0 because trustedPub was still empty. With a publisher to install,
  // the refused machine store decides the exit code.
  r = run("Seedwarden", asNobody);
  EXPECT_EQ(r.exitCode, EACCES) << r.describe();
}

}  // namespace
