/*
 * Runs the test helpers against the real system: temporary folders, child processes, a second
 * user, IPC names and a software token. What happens as a process ends can be seen only from
 * outside it, so those tests fork a child, let it exit or die, and look at the file system after
 * waitpid. Where the parent can't know a name beforehand, the child sends it through a pipe. The
 * leftovers test instead takes its prefix before the fork, so both sides share it, and then runs
 * the separate check program on what the child left.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/ipc.h"
#include "plat/namedmutex.h"
#include "testsupport/testsupport.h"

namespace ts = testsupport;

TEST(TestSupportTempDir, IsCreatedAndRemovedWithItsContent) {
  std::string path;
  {
    // The inner block ends the folder's life before the last check, which is why the path is
    // copied out to a variable that outlives it.
    ts::TempDir dir("tsself");
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    dir.makeDir("a/b");
    ts::writeFile(dir.file("a/b/f"), "x");
    EXPECT_EQ(ts::readFile(dir.file("a/b/f")), "x");
    ts::TempDir other("tsself");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A program run by hand that ends by exit() or a signal leaves none of its live folders behind.
TEST(TestSupportTempDir, IsRemovedOnExitAndOnSignalsWhenAsked) {
  // 0 stands for a plain exit(); the other two values are raised as signals in the child.
  for (int how : {0, SIGINT, SIGTERM}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Called in the child alone, so whatever it sets up for exit and signals dies with that
      // child and does not change the test process.
      ts::removeTempDirsOnExit();
      auto* dir = new ts::TempDir("tsexit");  // never destroyed: only the exit path may remove it
      ts::writeFile(dir->file("f"), "x");
      (void)!write(fds[1], dir->path().c_str(), dir->path().size());
      close(fds[1]);
      if (how) raise(how);
      std::exit(0);
    }
    // The parent must drop its own write end, or read() would wait forever if the child died
    // before writing: end of file comes once no writer is left.
    close(fds[1]);
    // Zero-filled and read one byte short, so the path is terminated and can be used as a C string
    // below.
    char buf[600] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    // The wait has to come before the folder is looked for, as the child may still be removing it
    // after the path has arrived.
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(std::filesystem::exists(buf)) << "signal " << how;
    if (how) {
      // Cleaning up must not swallow the signal: the child still has to die of it, not turn it
      // into an exit code.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == how);
    }
  }
}

TEST(TestSupportRunCommand, PassesStdinArgumentsEnvironmentAndExitCode) {
  // The word after the script becomes $0, so "arg one" is $1, and its space shows that arguments
  // are not split again. cat answers on stdout and echo on stderr, which shows that the two
  // streams are kept apart.
  ts::CommandResult r = ts::runCommand({"sh", "-c", "cat; echo \"$1:$TS_VAR\" >&2; exit 3", "sh", "arg one"},
                                       "hello\n", {{"TS_VAR", "set"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "arg one:set\n");
}

TEST(TestSupportRunCommand, ReportsMissingProgramSignalAndLargeOutput) {
  // A program that can't be started gives 127, the code a shell uses for a command not found.
  EXPECT_EQ(ts::runCommand({"/nonexistent/program"}).exitCode, 127);
  // $$ is the shell's own process ID, so it kills itself; a death by signal is reported as 128
  // plus its number, here 143.
  EXPECT_EQ(ts::runCommand({"sh", "-c", "kill -TERM $$"}).exitCode, 128 + 15);
  // More than a pipe buffer on both streams and stdin at once must not deadlock.
  std::string big(1 << 20, 'z');
  ts::CommandResult r = ts::runCommand({"sh", "-c", "tee /dev/stderr"}, big);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err.size(), big.size());
  // A child that ignores its input must not kill us with SIGPIPE.
  EXPECT_EQ(ts::runCommand({"true"}, big).exitCode, 0);
}

TEST(TestSupportOtherUser, RunsProgramsAndChildrenAsAnotherUserAndGoesAway) {
  std::string name;
  {
    ts::OtherUser user;
    VELMORIN_REQUIRE_OTHER_USER(user);
    name = user.name();
    EXPECT_NE(user.uid(), geteuid());
    ts::CommandResult r = user.run({"id", "-u"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out, std::to_string(user.uid()) + "\n");
    // The other user cannot write root's files, and its exit status comes back.
    EXPECT_EQ(user.runInChild([] { return access("/etc/passwd", W_OK) == 0 ? 1 : 7; }), 7);
    // An exit status carries just the low eight bits, so the expected user ID is masked too: 1001
    // would come back as 233.
    EXPECT_EQ(user.runInChild([] { return static_cast<int>(geteuid()); }),
              static_cast<int>(user.uid() & 0xff));
  }
  // id exits with 1 for a name it can't find, so this holds only if the destructor removed the
  // account.
  EXPECT_EQ(ts::runCommand({"id", name}).exitCode, 1) << "the user outlived its object";
}

TEST(TestSupportUtil, HexRoundTripAndErrors) {
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  EXPECT_EQ(ts::hexEncode(std::string("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_EQ(ts::hexDecode("00AbFf"), std::string("\x00\xab\xff", 3));
  // The first input fails for its odd length, the second has an even length but no hex digits.
  EXPECT_THROW(ts::hexDecode("abc"), std::invalid_argument);
  EXPECT_THROW(ts::hexDecode("zz"), std::invalid_argument);
  EXPECT_THROW(ts::readFile("/nonexistent/file"), std::runtime_error);
}

TEST(TestSupportUtil, FreePortAndIpcPrefix) {
  EXPECT_GT(ts::freeTcpPort(), 0);
  std::string a = ts::uniqueIpcPrefix();
  std::string b = ts::uniqueIpcPrefix();
  EXPECT_NE(a, b);
  EXPECT_NE(a.find(std::to_string(getpid())), std::string::npos);
}

// A process's prefixes leave no empty users' folder behind when it exits; one that still holds an object
// stays, for the check after the tests to name, and holds up none of the others.
TEST(TestSupportUtil, APrefixFolderGoesWithItsProcessWhenNothingIsLeftInIt) {
  // The first round expects all three folders gone, the second expects just the middle one to
  // stay.
  for (bool leaveSomething : {false, true}) {
    SCOPED_TRACE(leaveSomething);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      std::string prefixes;
      for (int i = 0; i < 3; ++i) {
        const std::string prefix = ts::uniqueIpcPrefix();
        plat::NamedLock lock("Global\\LeftOrNot");
        const std::string path = plat::lockFilePath("Global\\LeftOrNot");
        lock.close();
        // Something left in the middle one's folder.
        if (leaveSomething && i == 1) ts::writeFile(path.substr(0, path.rfind('/')) + "/stray", "x");
        prefixes += prefix + " ";
      }
      if (write(fds[1], prefixes.data(), prefixes.size()) != static_cast<ssize_t>(prefixes.size())) _exit(2);
      close(fds[1]);
      // exit() runs the exit handlers and static destructors that _exit() skips, so cleanup tied
      // to the process's end gets its chance here.
      exit(0);
    }
    close(fds[1]);
    char buf[512] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    std::istringstream words(std::string(buf, static_cast<size_t>(n)));
    // Splitting at white space drops the space after the last prefix, so three prefixes give
    // exactly three words.
    std::vector<std::string> prefixes{std::istream_iterator<std::string>(words), {}};
    ASSERT_EQ(prefixes.size(), 3u);
    for (size_t i = 0; i < prefixes.size(); ++i) {
      const std::string mark = "velmorin." + prefixes[i];
      size_t left = 0;
      for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().rfind(mark, 0) == 0) ++left;
      EXPECT_EQ(left, leaveSomething && i == 1 ? 1u : 0u) << prefixes[i];
      // Takes away the folder kept by the stray file once it has been counted, so this test leaves
      // nothing behind itself.
      ts::removeNamedObjects(prefixes[i]);
    }
  }
}

// The check after the last test fails, naming them, on objects that a process dying with them left,
// and removes them, so that it passes when run again.
TEST(TestSupportNamedObjectCheck, FailsNamingWhatADeadHolderLeft) {
  const std::string prefix = ts::uniqueIpcPrefix();
  // The prefix must begin with the build's own one, or a check run with that shorter prefix would
  // not find this test's objects.
  EXPECT_EQ(prefix.rfind(VELMORIN_TEST_IPC_PREFIX, 0), 0u);
  // A first run on the unused prefix shows that the later failure comes from the child's objects.
  const ts::CommandResult clean = ts::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix});
  EXPECT_EQ(clean.exitCode, 0) << clean.describe();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::SharedMemory memory;
    plat::NamedLock lock("Global\\LeftLock");
    plat::NamedMutex mutex;
    // All three objects must exist together when the child ends; if one can't be made, exit code 1
    // stops the test before the check is judged.
    bool ok = memory.openOrCreate("Global\\LeftMemory", 64) && lock.valid() && mutex.open("LeftMutex");
    _exit(ok ? 0 : 1);  // no destructor runs, as when the process is killed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const ts::CommandResult left = ts::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix});
  EXPECT_EQ(left.exitCode, 1) << left.describe();
  // Both "Global\LeftLock" and the plain "LeftMutex" are listed with "g." before the name. The
  // space at the end matches the one before the kind in the printed line, so a longer name would
  // not pass.
  for (const std::string name : {"LeftMemory.mem", "LeftLock.lock", "LeftMutex.mutex"})
    EXPECT_NE(left.out.find("velmorin." + prefix + "g." + name + " "), std::string::npos) << name << "\n"
                                                                                          << left.out;
  // The run before removed what it listed, so the same command now succeeds.
  const ts::CommandResult again = ts::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix});
  EXPECT_EQ(again.exitCode, 0) << again.describe();
}

TEST(TestSupportSoftHsm, TokenWithKeyAndCertificate) {
  ts::SoftHsm hsm;
  unsigned long slot = hsm.initToken("first", "12345678", "1234");
  unsigned long slot2 = hsm.initToken("second", "12345678", "4321");
  EXPECT_NE(slot, slot2);
  std::vector<unsigned long> slots = hsm.slots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_NE(std::find(slots.begin(), slots.end(), slot), slots.end());

  // The ID a1b2 ties the steps together: the key is made on the token, its public half exported by
  // that ID, a certificate issued over it and stored under the same ID.
  hsm.generateRsaKey(slot, "1234", "gen", "a1b2", 2048);
  std::string pub = hsm.exportPublicKey(slot, "a1b2");
  std::string certDer = hsm.certifyPublicKey("gen", pub, "/CN=Generated");
  hsm.importCert(slot, "1234", certDer, "gen", "a1b2");

  // The certificate carries the token's public key.
  ts::CommandResult certKey =
      ts::runCommand({"openssl", "x509", "-inform", "DER", "-in", certDer, "-noout", "-pubkey"});
  ts::CommandResult tokenKey = ts::runCommand({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub});
  ASSERT_EQ(certKey.exitCode, 0) << certKey.describe();
  EXPECT_EQ(certKey.out, tokenKey.out);

  ts::CertFiles soft = hsm.makeSelfSignedCert("soft", "/CN=Soft");
  // This pair goes the other way, made outside and imported into the second token, which has its
  // own PIN.
  hsm.importPrivateKey(slot2, "4321", soft.keyDer, "soft", "c3");
  hsm.importCert(slot2, "4321", soft.certDer, "soft", "c3");

  // Without the login a token hides its private objects, and the private key would not be listed.
  ts::CommandResult list = hsm.run({"pkcs11-tool", "--module", ts::SoftHsm::kModulePath, "--slot",
                                    std::to_string(slot), "--login", "--pin", "1234", "--list-objects"});
  ASSERT_EQ(list.exitCode, 0) << list.describe();
  EXPECT_NE(list.out.find("Private Key Object; RSA"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Certificate Object"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ID:         a1b2"), std::string::npos) << list.out;

  // Signing on the token with the imported key verifies against its certificate.
  ts::writeFile(hsm.dir().file("data"), "abc");
  // This mechanism hashes the data itself before signing, so the check below runs over the same
  // plain file with -sha256.
  ts::CommandResult sig =
      hsm.run({"pkcs11-tool", "--module", ts::SoftHsm::kModulePath, "--slot", std::to_string(slot2),
               "--login", "--pin", "4321", "--sign", "--id", "c3", "--mechanism", "SHA256-RSA-PKCS",
               "--input-file", hsm.dir().file("data"), "--output-file", hsm.dir().file("sig")});
  ASSERT_EQ(sig.exitCode, 0) << sig.describe();
  ts::CommandResult pubOut = ts::runCommand({"openssl", "x509", "-in", soft.certPem, "-noout", "-pubkey"});
  // dgst -verify reads a public key, not a certificate, so the key is taken out into a file first.
  ts::writeFile(hsm.dir().file("soft.pub.pem"), pubOut.out);
  ts::CommandResult verify =
      ts::runCommand({"openssl", "dgst", "-sha256", "-verify", hsm.dir().file("soft.pub.pem"), "-signature",
                      hsm.dir().file("sig"), hsm.dir().file("data")});
  EXPECT_EQ(verify.exitCode, 0) << verify.describe();
}

TEST(TestSupportSoftHsm, WrongPinIsReportedAsFailure) {
  ts::SoftHsm hsm;
  unsigned long slot = hsm.initToken("t", "12345678", "1234");
  // The token was set up with the PIN 1234; a tool that refuses 9999 must surface as an exception,
  // not as a quiet return.
  EXPECT_THROW(hsm.generateRsaKey(slot, "9999", "k", "01", 1024), std::runtime_error);
}
