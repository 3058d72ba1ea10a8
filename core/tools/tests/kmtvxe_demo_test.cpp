// The demo host as a user runs it: each refusal says on standard error what it refused and why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/softhsm.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

namespace {

// Runs the built demo program as a child process and judges it by exit code and printed text.
// Every run goes through the same order inside the demo: read the PIN, load the core library, bind
// the module, count tokens, log in, list certificates. Each input is chosen to stop at one of
// these steps, with exit code 2 for a missing PIN and 1 for a later refusal.
const std::string kBin = VELMORIN_BIN_DIR;

class KmtvxeDemo : public ::testing::Test {
 protected:
  testsupport::CommandResult demo(const std::string& module, const std::string& pinFrom,
                                  const std::string& stdinText = "",
                                  const std::map<std::string, std::string>& env = {}) {
    return testsupport::runCommand({kBin + "/kmtvxe_demo", kBin + "/kmtvxe.so", module, pinFrom, "text"},
                                   stdinText, env);
  }
  testsupport::TempDir dir_{"kmtvxe-demo"};
};

TEST_F(KmtvxeDemo, RefusalsNameTheirCause) {
  const std::string pin = dir_.file("pin.txt"), empty = dir_.file("empty.txt"), text = dir_.file("text.so"),
                    fifo = dir_.file("fifo.so");
  testsupport::writeFile(pin, "1234\n");
  testsupport::writeFile(empty, "");
  // 215 bytes, more than the 64 of a 64-bit ELF header, so the loader complains of an invalid
  // header and not of a file that is too short.
  testsupport::writeFile(text, std::string(200, '#') + "\nnot a library\n");
  // Opening a FIFO for reading blocks until a writer comes, so the demo must look at the file type
  // before it probes with dlopen.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_.file("missing");
  // The PIN cases also pass a bad module: the PIN is read first, so only its message and exit code
  // 2 may result. A directory can be opened for reading and fails only at the read.
  struct Case {
    std::string module, pinFrom, stdinText;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      {text,
       missing,
       "",
       2,
       {"kmtvxe_demo: cannot read the PIN file " + missing + ": No such file or directory"}},
      {text,
       empty,
       "",
       2,
       {"kmtvxe_demo: no PIN in the PIN file " + empty + ": its first line is empty or missing"}},
      {text,
       dir_.path(),
       "",
       2,
       {"kmtvxe_demo: cannot read the PIN file " + dir_.path() + ": Is a directory"}},
      {text, "-", "", 2, {"kmtvxe_demo: no PIN on standard input: its first line is empty or missing"}},
      {missing + ".so",
       pin,
       "",
       1,
       {"setCryptoki failed: 509 Failed to load the library.",
        "kmtvxe_demo: cannot load the PKCS#11 module " + missing + ".so: No such file or directory"}},
      {text,
       "-",
       "1234\n",
       1,
       {"kmtvxe_demo: cannot load the PKCS#11 module " + text + ": invalid ELF header"}},
      {fifo, pin, "", 1, {"kmtvxe_demo: cannot load the PKCS#11 module " + fifo + ": not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + c.pinFrom);
    auto r = demo(c.module, c.pinFrom, c.stdinText);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.describe();
    // The added newline makes the message end there, so trailing text fails the case.
    for (const auto& line : c.lines) EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
  }
}

// A module that loads but has nothing to sign with: no token, or a token without a certificate.
TEST_F(KmtvxeDemo, NothingToSignWithIsSaid) {
  const std::string devices = dir_.makeDir("devices");
  // Skipping leaves the whole test, including the SoftHSM half below.
  if (!testsupport::fileExists(kBin + "/tovelin11.so")) GTEST_SKIP() << "tovelin11.so is not built";
  // With no token the demo stops before login, so this PIN is never tried.
  auto r = demo(kBin + "/tovelin11.so", "-", "1234\n", {{"VELMORIN_DEVICE_DIR", devices}});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.err.find("kmtvxe_demo: no token in " + kBin + "/tovelin11.so: attach one"), std::string::npos)
      << r.err;

  testsupport::SoftHsm hsm;
  hsm.initToken("empty", "87654321", "12345678");
  r = testsupport::runCommand(
      {kBin + "/kmtvxe_demo", kBin + "/kmtvxe.so", testsupport::SoftHsm::kModulePath, "-", "text"},
      "12345678\n", hsm.env());
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  // Proves that the PIN was accepted, so exit code 1 comes from a step after login.
  EXPECT_NE(r.out.find("logged in to slot 0"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("getCerts failed: 530 There are no certificates in the token.\n"), std::string::npos)
      << r.err;
}

}  // namespace
