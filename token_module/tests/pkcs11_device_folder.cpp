// The device folder as the module meets it: it makes none, and a module that shows no token says once
// which folder it searched and what lies there.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "pkcs11_fixture.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class P11DeviceFolder : public ModuleTest {
 protected:
  // Initialises, lists the slots and finalises, twice; what the module wrote on standard error.
  std::string twoRounds() {
    testing::internal::CaptureStderr();
    load();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
      CK_ULONG count = 9;
      EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(P11DeviceFolder, AFolderWithoutTokenIsNamedOnce) {
  ASSERT_EQ(mkdir(deviceDir_.c_str(), 0700), 0);
  const std::string said = twoRounds();
  EXPECT_EQ(countOf(said, "tovelin11: no token: the device folder " + deviceDir_ + " holds no device\n"), 1u)
      << said;
}

TEST_F(P11DeviceFolder, AMissingFolderIsNamedOnceAndNotMade) {
  const std::string missing = dir_->file("run/velmorin/devices");
  setenv("VELMORIN_DEVICE_DIR", missing.c_str(), 1);
  const std::string said = twoRounds();
  EXPECT_EQ(countOf(said, "tovelin11: no token: the device folder " + missing + " does not exist"), 1u)
      << said;
  struct stat st {};
  EXPECT_NE(stat(dir_->file("run").c_str(), &st), 0);
}

// As a host run by root uses it, with the system's folder: in a mount namespace of its own with an empty
// /run, loading the module leaves /run empty.
TEST_F(P11DeviceFolder, AHostRunByRootMakesNoSystemFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's folder is root's";
#ifdef VELMORIN_SANITIZER_RUNTIME
  // pkcs11-tool is not built with the sanitizer: it gets the runtime the sanitized module needs.
  const std::string host = "LD_PRELOAD=" VELMORIN_SANITIZER_RUNTIME " ASAN_OPTIONS=detect_leaks=0 ";
#else
  const std::string host;
#endif
  const std::string script = "mount -t tmpfs tmpfs /run && env -u VELMORIN_DEVICE_DIR -u XDG_RUNTIME_DIR " +
                             host + "pkcs11-tool --module '" + modulePath_ +
                             "' -L && echo \"run holds: $(ls -A /run)\"";
  const auto r = testsupport::runCommand({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
  if (r.exitCode != 0 && r.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << r.describe();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("run holds: \n"), std::string::npos) << r.describe();
  EXPECT_EQ(countOf(r.err, "tovelin11: no token: the device folder /run/velmorin/devices does not exist"), 1u)
      << r.describe();
}

}  // namespace
