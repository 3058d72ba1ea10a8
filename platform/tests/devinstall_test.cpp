/*
 * Tests that devices created from an INF package get numbered instance IDs, turn up as present
 * after a driver update, and can be removed again. The fixture points the registry and system
 * folders at scratch folders through two environment variables, so each test starts with an empty
 * device list and driver store. The main test is one long sequence: later checks rely on the
 * devices, stored packages and in-use mark that earlier steps left behind.
 */
#include "plat/devinstall.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plat/registry.h"
#include "scratch.h"

namespace {

using scratch::writeFile;

// Lower case on purpose of the lookups: the INF below spells the same GUID in capitals, and
// presentDevices must still match the two.
constexpr const char* kReaderGuid = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

class DevInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMORIN_REGISTRY_DIR", dir_.makeDir("registry").c_str(), 1);
    setenv("VELMORIN_SYSTEM_DIR", dir_.makeDir("system32").c_str(), 1);
    inf_ = dir_.file("reader.inf");
    // The key is written "class" and its value has a trailing comment, so reading
    // "SmartCardReader" from it needs a case-blind key match and comment stripping.
    writeFile(
        inf_,
        "; reader package\n[Version]\nSignature=\"$Windows NT$\"\nclass = SmartCardReader ; the class\n"
        "ClassGUID={50DD5230-BA8A-11D1-BF5D-0000F805F530}\n[Models]\n%Name%=Install, Tovelin\\TovelinVCR\n");
  }
  void TearDown() override {
    unsetenv("VELMORIN_REGISTRY_DIR");
    unsetenv("VELMORIN_SYSTEM_DIR");
  }
  // A registered reader device with the hardware ID; returns its instance ID.
  std::string addDevice(const std::string& hardwareIds) {
    plat::InfClass cls;
    EXPECT_EQ(plat::infClass(inf_, cls), 0);
    plat::NewDevice dev;
    EXPECT_EQ(dev.create(cls), 0);
    EXPECT_EQ(dev.setHardwareIds(hardwareIds), 0);
    EXPECT_EQ(dev.registerDevice(), 0);
    // The NewDevice object ends here, but a registered device outlives it; the caller keeps just
    // the ID.
    return dev.instanceId();
  }
  scratch::Folder dir_;
  std::string inf_;
};

TEST_F(DevInstall, InfClassIsReadFromTheVersionSection) {
  plat::InfClass cls;
  ASSERT_EQ(plat::infClass(inf_, cls), 0);
  EXPECT_EQ(cls.name, "SmartCardReader");
  EXPECT_EQ(cls.guid, "{50DD5230-BA8A-11D1-BF5D-0000F805F530}");
  EXPECT_EQ(plat::infClass(dir_.file("missing.inf"), cls), ENOENT);
  // The Class line in [Version] is commented out and the real keys stand in another section, so
  // neither counts and the result is EINVAL.
  writeFile(dir_.file("noclass.inf"), "[Version]\n;Class=X\n[Other]\nClass=Y\nClassGuid={1}\n");
  EXPECT_EQ(plat::infClass(dir_.file("noclass.inf"), cls), EINVAL);
}

TEST_F(DevInstall, DevicesArePresentOnceTheirDriverIsInstalled) {
  plat::InfClass cls;
  ASSERT_EQ(plat::infClass(inf_, cls), 0);
  {
    // Dropped at the end of this block without being registered, so it leaves no device and its
    // number 0000 is free for the first addDevice below.
    plat::NewDevice unregistered;
    ASSERT_EQ(unregistered.create(cls), 0);
    EXPECT_EQ(unregistered.instanceId(), "ROOT\\SMARTCARDREADER\\0000");
  }
  EXPECT_TRUE(plat::allDevices().empty());

  // Starts true so that the false expected after the first install has to come from a call.
  bool restart = true;
  EXPECT_EQ(plat::updateDriverForDevices("Tovelin\\TovelinVCR", inf_, restart), plat::kNoMatchingDevice);
  // The ID list closes each ID with a zero and the list with one more. The zeros are appended one
  // by one because a string built from a literal stops at its first zero.
  const std::string hw = std::string("Tovelin\\TovelinVCR") + '\0' + '\0';
  const std::string a = addDevice(hw), b = addDevice(hw);
  EXPECT_EQ(a, "ROOT\\SMARTCARDREADER\\0000");
  EXPECT_EQ(b, "ROOT\\SMARTCARDREADER\\0001");
  addDevice(std::string("Other\\Device") + '\0' + '\0');
  EXPECT_TRUE(plat::presentDevices(kReaderGuid).empty());

  // The ID is absent from the INF's models, which is told apart from an ID the INF serves but no
  // device has.
  EXPECT_EQ(plat::updateDriverForDevices("Not\\Served", inf_, restart), plat::kNoDriverForDevice);
  EXPECT_EQ(plat::updateDriverForDevices("Tovelin\\TovelinVCR", dir_.file("missing.inf"), restart), ENOENT);
  ASSERT_EQ(plat::updateDriverForDevices("tovelin\\tovelinvcr", inf_, restart), 0);
  EXPECT_FALSE(restart);
  auto present = plat::presentDevices(kReaderGuid);
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].instanceId, a);
  EXPECT_EQ(present[0].driver, "oem0.inf");
  EXPECT_EQ(present[0].hardwareIds, hw);
  EXPECT_TRUE(plat::presentDevices("{00000000-0000-0000-0000-000000000000}").empty());

  // The same package is stored once; a device in use needs a restart to update or remove.
  ASSERT_EQ(plat::setDeviceInUse(b, true), 0);
  ASSERT_EQ(plat::updateDriverForDevices("Tovelin\\TovelinVCR", inf_, restart), 0);
  EXPECT_TRUE(restart);
  std::string stored;
  ASSERT_EQ(plat::copyOemInf(inf_, &stored), 0);
  EXPECT_EQ(stored, "oem0.inf");
  writeFile(dir_.file("other.inf"), "[Version]\nClass=X\nClassGuid={1}\n");
  ASSERT_EQ(plat::copyOemInf(dir_.file("other.inf"), &stored), 0);
  EXPECT_EQ(stored, "oem1.inf");

  ASSERT_EQ(plat::removeDevice(a, restart), 0);
  EXPECT_FALSE(restart);
  ASSERT_EQ(plat::removeDevice(b, restart), 0);
  EXPECT_TRUE(restart);
  EXPECT_EQ(plat::removeDevice(b, restart), ENOENT);
  EXPECT_TRUE(plat::presentDevices(kReaderGuid).empty());
  // The Other\Device entry is left: registered, though no driver was installed for it.
  EXPECT_EQ(plat::allDevices().size(), 1u);
}

}  // namespace
