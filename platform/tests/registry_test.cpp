/*
 * Exercises a registry that is kept as folders under VELMORIN_REGISTRY_DIR, which the fixture
 * points at a scratch folder. Keys must exist before values can be set in them, names match
 * without regard to case, and the calls that change something return 0 or an errno code. The last
 * test reads the operating system version through the same store.
 */
#include "plat/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "plat/osversion.h"
#include "scratch.h"

namespace {

using plat::RegistryHive;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELMORIN_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELMORIN_REGISTRY_DIR"); }
  scratch::Folder dir_;
};

TEST_F(Registry, ValuesRoundTripAnyBytesAndMatchNamesWithoutCase) {
  const std::string key = "SOFTWARE\\Vendor\\App";
  ASSERT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, key), 0);
  // The explicit length keeps the zero in the middle. It counts ten characters and the literal's
  // closing zero, so tabs, line ends, a backslash and zeros all have to survive storage.
  const std::string bytes("a\tb\nc\\d\0e\r", 11);
  ASSERT_EQ(plat::registrySetValue(RegistryHive::LocalMachine, key, "Path", bytes), 0);
  ASSERT_EQ(plat::registrySetValue(RegistryHive::LocalMachine, key, "multi", std::string("x\0y\0\0", 5)), 0);
  EXPECT_EQ(plat::registryGetValue(RegistryHive::LocalMachine, "software\\VENDOR\\app", "PATH"), bytes);
  EXPECT_EQ(plat::registryGetValue(RegistryHive::LocalMachine, key, "multi"), std::string("x\0y\0\0", 5));
  // Setting again replaces, whatever the case of the name.
  ASSERT_EQ(plat::registrySetValue(RegistryHive::LocalMachine, key, "path", "new"), 0);
  EXPECT_EQ(plat::registryGetValue(RegistryHive::LocalMachine, key, "Path"), "new");
  EXPECT_FALSE(plat::registryGetValue(RegistryHive::LocalMachine, key, "missing"));
  // Hives are apart.
  EXPECT_FALSE(plat::registryKeyExists(RegistryHive::CurrentUser, key));
  // Setting a value does not create its key: in this hive the key is absent, so the call fails.
  EXPECT_EQ(plat::registrySetValue(RegistryHive::CurrentUser, key, "Path", "x"), ENOENT);
}

TEST_F(Registry, SubkeysKeepTheirCaseAndGoWithTheirParent) {
  ASSERT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, "A\\Beta\\x"), 0);
  // Lands in the existing key A instead of making a second one beside it, as the listing below
  // shows.
  ASSERT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, "a\\ALPHA"), 0);
  ASSERT_EQ(plat::registrySetValue(RegistryHive::LocalMachine, "A", "v", "1"), 0);
  // The names come back sorted, not in order of creation, each in the case it was created with;
  // the value v is not listed among them.
  EXPECT_EQ(plat::registrySubkeys(RegistryHive::LocalMachine, "a"),
            (std::vector<std::string>{"ALPHA", "Beta"}));
  // Removes Beta together with its subkey x; a second delete then finds nothing and returns
  // ENOENT.
  ASSERT_EQ(plat::registryDeleteKey(RegistryHive::LocalMachine, "a\\beta"), 0);
  EXPECT_FALSE(plat::registryKeyExists(RegistryHive::LocalMachine, "A\\Beta\\x"));
  EXPECT_EQ(plat::registrySubkeys(RegistryHive::LocalMachine, "A"), (std::vector<std::string>{"ALPHA"}));
  EXPECT_EQ(plat::registryDeleteKey(RegistryHive::LocalMachine, "A\\Beta"), ENOENT);
}

TEST_F(Registry, KeyPathsNeverLeaveTheRoot) {
  // Covers empty parts, dot parts, forward slashes that the file system would follow, and the name
  // .values, which is refused as a key even below an ordinary parent.
  for (const char* bad : {"", "..", "a\\..\\..\\b", ".", "a\\\\b", "\\a", "a\\", "a/../../b", "x\\.values"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, bad), EINVAL);
    EXPECT_FALSE(plat::registryKeyExists(RegistryHive::LocalMachine, bad));
  }
  // Nothing was made beside the hive folders.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("HKEY_", 0), 0u) << e.path();
  // A link inside the tree is not a key, so it cannot lead out.
  ASSERT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, "k"), 0);
  // The link points to a folder that exists, so a check that followed links would report a key
  // here.
  std::filesystem::create_directory_symlink("/tmp", dir_.path() + "/HKEY_LOCAL_MACHINE/k/out");
  EXPECT_FALSE(plat::registryKeyExists(RegistryHive::LocalMachine, "k\\out"));
}

TEST_F(Registry, OsVersionComesFromTheRegistryWithAModernDefault) {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(plat::osVersion().major, 10);
  ASSERT_EQ(plat::registryCreateKey(RegistryHive::LocalMachine, key), 0);
  // Text without both a major and a minor number, such as "junk" or "7", falls back to 10.0 as a
  // whole; "7" does not become 7.0.
  struct Case {
    const char* text;
    int major, minor;
  } cases[] = {{"6.1", 6, 1}, {"6.2", 6, 2}, {"5.1", 5, 1}, {"junk", 10, 0}, {"7", 10, 0}};
  for (const auto& c : cases) {
    // The value changes within one process and each new one must show, so osVersion() cannot keep
    // its first answer.
    ASSERT_EQ(plat::registrySetValue(RegistryHive::LocalMachine, key, "CurrentVersion", c.text), 0);
    EXPECT_EQ(plat::osVersion().major, c.major) << c.text;
    EXPECT_EQ(plat::osVersion().minor, c.minor) << c.text;
  }
}

}  // namespace
