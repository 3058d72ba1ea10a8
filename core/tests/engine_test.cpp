// Engine loading through OpenSSL's dynamic engine, and the folders it may come from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

bool engineBuilt() { return testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so"); }

void copyEngineTo(const std::string& dir) {
  testsupport::writeFile(dir + "/kmtvxe_p11engine.so",
                         testsupport::readFile(binDir() + "/kmtvxe_p11engine.so"));
}

TEST(KmtvxeEngine, FoldersOutsideTheAllowedOnesAreRefused) {
  if (!engineBuilt()) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    TempDir elsewhere("kmtvxe-other");
    copyEngineTo(elsewhere.path());
    TempDir d("kmtvxe");
    Host h(d.path());
    ASSERT_EQ(h.initVXE(), 0);
    // A readable engine file in a folder nobody named.
    EXPECT_EQ(h.initENG((elsewhere.path() + "/").c_str()), 527);
    // The same folder reached by a detour.
    EXPECT_EQ(
        h.initENG(
            (d.path() + "/../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/").c_str()),
        527);
    // Without the trailing separator the file name is glued to the folder's name: no such file.
    EXPECT_EQ(h.initENG(d.path().c_str()), 527);
    // The library's own folder holds the engine, but no module is bound: nothing to point it at.
    EXPECT_EQ(h.initENG((d.path() + "/").c_str()), 691);
  });
}

TEST(KmtvxeEngine, LoadsOnceFromTheLibraryFolder) {
  if (!engineBuilt()) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("alpha", "so-alpha", "1111");
    TempDir d("kmtvxe");
    Host h(d.path(), "TQ_LOG \"true\"\nTQ_LOG_PATH \"kmtvxe.log\"\n");
    ASSERT_EQ(h.initVXE(), 0);
    ASSERT_EQ(h.setCryptoki(SoftHsm::kModulePath), 0);
    ASSERT_EQ(h.initENG((d.path() + "/").c_str()), 0);
    std::string before = testsupport::readFile(d.file("kmtvxe.log"));
    EXPECT_NE(before.find("initENG has been run successfully. 0"), std::string::npos);
    // A second call is a no-op that writes its start entry only.
    EXPECT_EQ(h.initENG("/anything/at/all/"), 0);
    std::string after = testsupport::readFile(d.file("kmtvxe.log"));
    std::string added = after.substr(before.size());
    EXPECT_NE(added.find("kmtvxe_ls initENG"), std::string::npos);
    EXPECT_EQ(added.find("Log Message :: \r\ninitENG"), std::string::npos) << added;
    EXPECT_EQ(added.find("\r\ninitENG  "), std::string::npos) << added;
  });
}

TEST(KmtvxeEngine, SystemFolderAndConfiguredFolder) {
  if (!engineBuilt()) GTEST_SKIP() << "engine not built";
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("alpha", "so-alpha", "1111");
    TempDir sys("kmtvxe-sys");
    copyEngineTo(sys.path());
    setenv("VELMORIN_SYSTEM_DIR", sys.path().c_str(), 1);
    TempDir d("kmtvxe");
    Host h(d.path());
    ASSERT_EQ(h.initVXE(), 0);
    ASSERT_EQ(h.setCryptoki(SoftHsm::kModulePath), 0);
    // An absolute module path is used as it is, not glued to the system folder.
    EXPECT_EQ(h.initENG(""), 0);
  });
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("alpha", "so-alpha", "1111");
    TempDir other("kmtvxe-cfg");
    copyEngineTo(other.path());
    TempDir d("kmtvxe");
    Host h(d.path(), "TQ_ENGINE_DIR \"" + other.path() + "\"\n");
    ASSERT_EQ(h.initVXE(), 0);
    ASSERT_EQ(h.setCryptoki(SoftHsm::kModulePath), 0);
    EXPECT_EQ(h.initENG((other.path() + "/").c_str()), 0);
  });
}

}  // namespace
