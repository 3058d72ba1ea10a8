/*
 * Runs signsetpick on an installation folder with two driver sets, old_signing and new_signing,
 * and checks which one it copies up beside itself. The choice follows the Windows version in the
 * test's registry, and both sets are deleted once the copy is done. The failure tests check that a
 * run that cannot list or copy the chosen set leaves the sets in place.
 */
#include "plat/registry.h"
#include "toolfixture.h"

namespace {

using SignSetPick = ToolTest;

// The border lies between 6.1, which takes the old set, and 6.2, which takes the new one; with no
// version recorded the new set is taken.
TEST_F(SignSetPick, CopiesTheSetThatFitsTheVersionAndDeletesBoth) {
  struct Case {
    const char* version;  // nullptr: not recorded
    const char* chosen;
    const char* message;
  } cases[] = {
      {"6.1", "old", "SHA2 is not Supported."}, {"5.2", "old", "SHA2 is not Supported."},
      {"6.2", "new", "SHA2 Supported."},        {"6.3", "new", "SHA2 Supported."},
      {nullptr, "new", "SHA2 Supported."},
  };
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "unset");
    // Clears the version of the round before, so that the last case really has none. The result is
    // not checked because the first round has no key to delete.
    plat::registryDeleteKey(plat::RegistryHive::LocalMachine, key);
    if (c.version) {
      ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
      ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "CurrentVersion", c.version),
                0);
    }
    // Both sets are built anew in each round, since a successful run deletes them.
    for (const char* set : {"old", "new"}) {
      write(install_ + "/" + set + "_signing/TovelinVCR.sys", std::string(set) + " driver");
      write(install_ + "/" + set + "_signing/TovelinVCR.cat", std::string(set) + " catalog");
      std::filesystem::create_directories(install_ + "/" + set + "_signing/sub");
    }
    // The copy has to replace a file that is already there.
    write(install_ + "/TovelinVCR.sys", "installed earlier");
    auto r = run("signsetpick");
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read(install_ + "/TovelinVCR.sys"), std::string(c.chosen) + " driver");
    EXPECT_EQ(read(install_ + "/TovelinVCR.cat"), std::string(c.chosen) + " catalog");
    // A folder inside the set is not copied, but it does not keep the set from being deleted
    // either.
    EXPECT_FALSE(exists(install_ + "/sub"));
    EXPECT_FALSE(exists(install_ + "/old_signing"));
    EXPECT_FALSE(exists(install_ + "/new_signing"));
  }
}

TEST_F(SignSetPick, AMissingChosenSetEndsWithOneAndDeletesNothing) {
  write(install_ + "/old_signing/TovelinVCR.sys", "old driver");
  auto r = run("signsetpick");  // the new set is chosen by default
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.err.find("Movig files failed.\nsignsetpick: cannot list " + install_ +
                       "/new_signing: No such file or directory\n"),
            std::string::npos)
      << r.err;
  // The old set is neither used in place of the missing one nor deleted.
  EXPECT_TRUE(exists(install_ + "/old_signing/TovelinVCR.sys"));
  EXPECT_FALSE(exists(install_ + "/TovelinVCR.sys"));
}

TEST_F(SignSetPick, ACopyThatFailsEndsWithTwoAndNamesTheFile) {
  write(install_ + "/new_signing/TovelinVCR.sys", "new driver");
  // A folder with the driver's name blocks the copy, and it does so for root as well, which a
  // read-only file would not.
  std::filesystem::create_directories(install_ + "/TovelinVCR.sys");
  auto r = run("signsetpick");
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_NE(r.err.find("Can't copy file.\nsignsetpick: cannot copy " + install_ +
                       "/new_signing/TovelinVCR.sys to " + install_ + "/TovelinVCR.sys: Is a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(install_ + "/new_signing/TovelinVCR.sys"));
}

}  // namespace
