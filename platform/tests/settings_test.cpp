#include "plat/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Scopes map to "g." and "l."; what a file name cannot hold, and the escape itself, is escaped, so
// that distinct names stay distinct files.
TEST(ObjectName, MapsScopesAndEscapesSeparators) {
  unsetenv("VELMORIN_IPC_PREFIX");
  EXPECT_EQ(plat::objectName("Global\\Tovelin_VCR_Driver_SS"), "/velmorin.g.Tovelin_VCR_Driver_SS");
  EXPECT_EQ(plat::objectName("Local\\a/b\\c"), "/velmorin.l.a%2Fb%5Cc");
  EXPECT_EQ(plat::objectName("Global\\a_b%\n"), "/velmorin.g.a_b%25%0A");
  EXPECT_EQ(plat::objectName("Bare"), "/velmorin.g.Bare");
  setenv("VELMORIN_IPC_PREFIX", "t42-", 1);
  EXPECT_EQ(plat::objectName("Global\\X"), "/velmorin.t42-g.X");
  setenv("VELMORIN_IPC_PREFIX", "../t", 1);
  EXPECT_EQ(plat::objectName("Global\\X"), "/velmorin...%2Ftg.X");
  EXPECT_EQ(plat::objectPrefix(), "..%2Ft");
  unsetenv("VELMORIN_IPC_PREFIX");
}

TEST(ObjectName, LongNamesStayShortAndDistinct) {
  std::string a(400, 'a'), b = a;
  b.back() = 'b';
  auto na = plat::objectName(a), nb = plat::objectName(b);
  EXPECT_LE(na.size(), 200u);
  EXPECT_NE(na, nb);
  EXPECT_EQ(na.find('/', 1), std::string::npos);
  // A shortened name ends in "%~" and its digest, which no name that was not shortened holds.
  EXPECT_EQ(na.find("%~"), na.size() - 26);
  unsetenv("VELMORIN_IPC_PREFIX");
  const std::string fits(200 - std::string("/velmorin.g.%25~").size() - 24, 'a');
  const std::string kept = plat::objectName("Global\\" + fits + "%~00112233445566778899aabb");
  EXPECT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.find("%~"), std::string::npos);
}

TEST(Settings, DefaultsAndOverrides) {
  unsetenv("VELMORIN_REGISTRY_DIR");
  EXPECT_EQ(plat::registryDir(), "/var/lib/velmorin/registry");
  setenv("VELMORIN_REGISTRY_DIR", "/tmp/r", 1);
  EXPECT_EQ(plat::registryDir(), "/tmp/r");
  // The system folder is this system's own by default, never another package's.
  unsetenv("VELMORIN_SYSTEM_DIR");
  EXPECT_EQ(plat::systemDir(), "/var/lib/velmorin/system");
  setenv("VELMORIN_SYSTEM_DIR", "/tmp/s", 1);
  EXPECT_EQ(plat::systemDir(), "/tmp/s");
  unsetenv("VELMORIN_SYSTEM_DIR");
  EXPECT_EQ(plat::opensslEnginesDir().rfind('/', 0), 0u);
  EXPECT_EQ(plat::opensslEnginesDir().find('"'), std::string::npos);
}
