// The reader installer and uninstaller over the device-installation stand-in.
#include "plat/devinstall.h"
#include "plat/namedmutex.h"
#include "plat/registry.h"
#include "toolfixture.h"

namespace {

// The same class GUID stands in kReaderInf. Devices made from that package are found through
// presentDevices(kReaderGuid), so the two must stay equal.
constexpr const char* kReaderGuid = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
// A list of strings in one value: each entry ends with a NUL and one more NUL ends the list. The
// NULs are appended as characters because a string literal converted to std::string stops at its
// first NUL. Tests compare the whole value, both NULs included.
const std::string kReaderIds = std::string("Tovelin\\TovelinVCR") + '\0' + '\0';
const std::string kOtherVendorIds = std::string("Other\\Reader") + '\0' + '\0';
constexpr const char* kReaderInf =
    "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
    "ClassGuid={50dd5230-ba8a-11d1-bf5d-0000f805f530}\n[Models]\n%Reader%=Install,Tovelin\\TovelinVCR\n";
// The four IDs differ in their last digit, 0 to 3, one for each reader unit. addCardDevice builds
// the same IDs, so a change here has to be made there too.
constexpr const char* kCardInf =
    "[Version]\nSignature=\"$Windows "
    "NT$\"\nClass=SmartCard\nClassGuid={990a2bd7-e738-46c7-b26f-1cf8fb9f1391}\n"
    "[Models]\n"
    "%Card%=Install,SCFILTER\\CID_48546f76656c696e205620522030\n"
    "%Card%=Install,SCFILTER\\CID_48546f76656c696e205620522031\n"
    "%Card%=Install,SCFILTER\\CID_48546f76656c696e205620522032\n"
    "%Card%=Install,SCFILTER\\CID_48546f76656c696e205620522033\n";

// Fixture for both reader tools. The helpers call the plat functions in the test's own process
// while the tools run as programs of their own; the two meet in the registry, the package store
// and the event log, so a test can prepare devices before a run and inspect them after it.
class Readers : public ToolTest {
 protected:
  // The base class has to run first, since it sets up dir_. This copy of the package lies outside
  // the installation folder, so addPresentReader works in tests that leave the installer's own
  // package out.
  void SetUp() override {
    ToolTest::SetUp();
    write(dir_.file("packages/TovelinVCR.inf"), kReaderInf);
  }

  // A registered device with a driver installed, as the installer leaves a reader.
  std::string addPresentReader(const std::optional<std::string>& hardwareIds = kReaderIds,
                               bool inUse = false) {
    // The class comes from the package and the hardware IDs are set before the device is
    // registered. With std::nullopt that step is skipped, which leaves a reader-class device whose
    // IDs cannot be read.
    plat::InfClass cls;
    EXPECT_EQ(plat::infClass(dir_.file("packages/TovelinVCR.inf"), cls), 0);
    plat::NewDevice dev;
    EXPECT_EQ(dev.create(cls), 0);
    if (hardwareIds) {
      EXPECT_EQ(dev.setHardwareIds(*hardwareIds), 0);
    }
    EXPECT_EQ(dev.registerDevice(), 0);
    // The driver name is written straight into the device's key. No package is installed for it,
    // so storedPackages() does not count one for these readers.
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + dev.instanceId();
    EXPECT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "Driver", "oem9.inf"), 0);
    // Removing a device marked this way makes the uninstaller end with 1 instead of 0.
    if (inUse) {
      EXPECT_EQ(plat::setDeviceInUse(dev.instanceId(), true), 0);
    }
    return dev.instanceId();
  }

  // A card device of the smart-card filter for reader unit `unit`.
  std::string addCardDevice(int unit) {
    // For unit 2 the digit completes the third ID of kCardInf, and "\1" is the instance below it.
    // The unit must be 0 to 3 to match an ID of the package.
    const std::string id = "SCFILTER\\CID_48546f76656c696e20562052203" + std::to_string(unit) + "\\1";
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + id;
    const auto hive = plat::RegistryHive::LocalMachine;
    EXPECT_EQ(plat::registryCreateKey(hive, key), 0);
    // Cutting the last two characters drops the "\1" instance part, which leaves the hardware ID
    // the card package lists, here again closed by two NULs.
    EXPECT_EQ(plat::registrySetValue(hive, key, "HardwareID", id.substr(0, id.size() - 2) + '\0' + '\0'), 0);
    EXPECT_EQ(plat::registrySetValue(hive, key, "Registered", "1"), 0);
    return id;
  }

  // Without the reader package the export driver and the card package are still written, so a run
  // gets past the driver copy and fails at the reader package.
  void installPackages(bool withReaderInf = true) {
    write(install_ + "/TovelinVSC64.sys", "export driver");
    if (withReaderInf) write(install_ + "/TovelinVCR.inf", kReaderInf);
    write(install_ + "/TovelinSCM.inf", kCardInf);
  }

  // Texts of the installer's event records, "E:" for errors and "I:" for information.
  std::vector<std::string> eventTexts() const {
    // Source, category and event ID are checked here for each record, so a test that reads the
    // texts also checks how they were logged. A text "VCR Installer Already running." logged as an
    // error comes back as "E:VCR Installer Already running.".
    std::vector<std::string> out;
    for (const auto& r : eventRecords()) {
      EXPECT_EQ(r.source, "Tovelin VCR installer");
      EXPECT_EQ(r.category, 3);
      EXPECT_EQ(r.eventId, r.type == plat::kEventError ? 0xC0020100u : 0x40000103u);
      EXPECT_FALSE(r.data.empty());
      out.push_back((r.type == plat::kEventError ? "E:" : "I:") + r.data);
    }
    return out;
  }

  // Returns the contents of the stored files, not their names, so that a test can look for
  // kCardInf itself. The order is that of the directory and not fixed. A store folder that does
  // not exist yet counts as empty.
  std::vector<std::string> storedPackages() const {
    std::vector<std::string> out;
    if (!exists(plat::infStoreDir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(plat::infStoreDir()))
      out.push_back(read(e.path().string()));
    return out;
  }
};

// A full first installation. One card device, for unit 0, exists before the run; units 1 to 3 have
// none, which gives the three "Update SCM failed" records counted at the end while the exit code
// stays 0.
TEST_F(Readers, InstallerCreatesFourReadersAndBindsTheMinidriver) {
  installPackages();
  const std::string card = addCardDevice(0);
  auto r = run("Tovelin_Installer");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // The driver changes its name on the way: TovelinVSC64.sys is stored as TovelinVSC.sys.
  EXPECT_EQ(read(system_ + "/drivers/TovelinVSC.sys"), "export driver");

  auto readers = plat::presentDevices(kReaderGuid);
  ASSERT_EQ(readers.size(), 4u);
  // Relies on presentDevices listing the devices by rising instance number, 0000 to 0003. The
  // assertion on the size before it keeps the index within the list.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(readers[i].instanceId, "ROOT\\SMARTCARDREADER\\000" + std::to_string(i));
    EXPECT_EQ(readers[i].hardwareIds, kReaderIds);
  }
  // The card package reached the store and the card device that was there.
  auto packages = storedPackages();
  // One reader package and one card package: the reader package is stored once although four
  // readers use it.
  EXPECT_EQ(packages.size(), 2u);
  EXPECT_NE(std::find(packages.begin(), packages.end(), kCardInf), packages.end());
  auto cardDriver = plat::registryGetValue(plat::RegistryHive::LocalMachine,
                                           "SYSTEM\\CurrentControlSet\\Enum\\" + card, "Driver");
  EXPECT_TRUE(cardDriver && !cardDriver->empty());

  auto texts = eventTexts();
  for (const char* want : {"I: Starting to install VCR driver....", "I:VCR Driver Insatlled successfully",
                           "I: Starting to install SCM driver....", "I:SCM Driver Insatlled successfully"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
  // Card IDs without a device yet are tried twice each and are no failure.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("E:Update SCM failed", 0) == 0; }),
            3);
}

// Two readers are there and two get added, which makes four. The next run finds four and ends with
// 4 before it adds a device or a package.
TEST_F(Readers, InstallerAddsOnlyTheMissingReadersAndStopsAtFour) {
  installPackages();
  addPresentReader();
  addPresentReader();
  auto r = run("Tovelin_Installer");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(plat::presentDevices(kReaderGuid).size(), 4u);
  EXPECT_EQ(plat::allDevices().size(), 4u);

  const size_t packages = storedPackages().size();
  // Without this the records of the first run would still be in the log and the comparison of the
  // whole list below would fail.
  std::filesystem::remove(events());
  r = run("Tovelin_Installer");
  EXPECT_EQ(r.exitCode, 4) << r.describe();
  EXPECT_EQ(plat::allDevices().size(), 4u);
  EXPECT_EQ(storedPackages().size(), packages);
  auto texts = eventTexts();
  EXPECT_EQ(texts, (std::vector<std::string>{"I: Starting to install VCR driver...."}));
}

// The blocks share one fixture and build on each other, so their order matters: files and devices
// left by one are there for the next. Each block first puts right what the one before it took
// away.
TEST_F(Readers, InstallerFailures) {
  {
    SCOPED_TRACE("reader package missing");
    installPackages(false);
    auto r = run("Tovelin_Installer");
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    auto texts = eventTexts();
    // Exactly two records, the start and the failure, so the card driver's installation was not
    // begun.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].rfind("E:Setup INF FAILED error 2, path: " + install_ + "/TovelinVCR.inf", 0), 0u)
        << texts[1];
    EXPECT_TRUE(plat::allDevices().empty());
    EXPECT_TRUE(storedPackages().empty());
  }
  {
    SCOPED_TRACE("export driver missing: nothing is installed and the run fails");
    std::filesystem::remove(events());
    std::filesystem::remove(install_ + "/TovelinVSC64.sys");
    write(install_ + "/TovelinVCR.inf", kReaderInf);
    // A system folder not made yet stays unmade.
    extraEnv_["VELMORIN_SYSTEM_DIR"] = dir_.file("absent/system32");
    auto r = run("Tovelin_Installer");
    // The override has to go before the next block, which expects the tool to work on system_
    // again.
    extraEnv_.clear();
    EXPECT_FALSE(exists(dir_.file("absent")));
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    // No "Starting to install" record appears: the export driver is copied before the readers are
    // begun, and a failed copy ends the run.
    EXPECT_EQ(eventTexts(),
              (std::vector<std::string>{"E:Copy file failed ,path: " + install_ + "/TovelinVSC64.sys",
                                        "E:CopyVSC Failed retval 2"}));
    EXPECT_NE(r.err.find("cannot copy " + install_ + "/TovelinVSC64.sys"), std::string::npos) << r.err;
    EXPECT_TRUE(plat::allDevices().empty());
  }
  {
    SCOPED_TRACE("second instance");
    std::filesystem::remove(events());
    // A driver left by an earlier block would make the last check of this block fail.
    std::filesystem::remove(system_ + "/drivers/TovelinVSC.sys");
    installPackages();
    // The lock's name depends on this prefix. The test's process must use the one the tool runs
    // with, or the two would take different locks.
    setenv("VELMORIN_IPC_PREFIX", prefix_.c_str(), 1);
    plat::NamedMutex running;
    ASSERT_TRUE(running.open("TovelinDriverLock"));
    ASSERT_EQ(running.lock(0), plat::NamedMutex::Wait::Acquired);
    auto r = run("Tovelin_Installer");
    // Finding another run is no failure: the exit code is 0, and the missing driver file shows
    // that nothing was done.
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"E:VCR Installer Already running."}));
    EXPECT_NE(r.err.find("another run holds TovelinDriverLock"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(system_ + "/drivers/TovelinVSC.sys"));
    // The lock must be held until the run is over; released earlier, it would let the installer do
    // its job.
    running.close();
  }
}

// Two of our readers, a reader-class device whose hardware IDs cannot be read and another vendor's
// reader: only the first two are ours, to count and to remove.
TEST_F(Readers, InstallerCountsOnlyOurReaders) {
  // Four reader-class devices exist but two are ours. Counting all four would end the run with 4
  // and add nothing; counting two adds two, which gives 4 of ours and 6 in all.
  installPackages();
  addPresentReader();
  addPresentReader();
  addPresentReader(std::nullopt);
  addPresentReader(kOtherVendorIds);
  auto r = run("Tovelin_Installer");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  size_t ours = 0;
  for (const auto& d : plat::presentDevices(kReaderGuid)) ours += d.hardwareIds == kReaderIds;
  EXPECT_EQ(ours, 4u);
  EXPECT_EQ(plat::allDevices().size(), 6u);
  EXPECT_EQ(r.err.find("error code"), std::string::npos) << r.err;
}

TEST_F(Readers, UninstallerRemovesOnlyOurReadersAndReportsARestart) {
  // With no reader present there is nothing to remove, and that is a success.
  auto r = run("Tovelin_Unistaller");
  EXPECT_EQ(r.exitCode, 0) << r.describe();

  addPresentReader();
  addPresentReader(kReaderIds, true);
  // After the reader that needs a restart, so that taking its result would hide the restart.
  const std::string unreadable = addPresentReader(std::nullopt);
  const std::string other = addPresentReader(kOtherVendorIds);
  r = run("Tovelin_Unistaller");
  // The reader in use is gone from the list below as well; the 1 reports that a restart is needed,
  // not that the removal failed.
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  std::vector<std::string> left;
  for (const auto& d : plat::allDevices()) left.push_back(d.instanceId);
  EXPECT_EQ(left, (std::vector<std::string>{unreadable, other}));
}

}  // namespace
