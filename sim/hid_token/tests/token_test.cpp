// The simulator on its own: its program, and its detection of interleaved chunks.
#include <gtest/gtest.h>

#include <plat/device.h>
#include <sys/stat.h>

#include <filesystem>

#include "hidsim/simulator.h"
#include "testsupport/testsupport.h"

namespace {

TEST(HidTokenSim, NotesChunksOfTwoConnectionsThatInterleave) {
  testsupport::TempDir dir("hidsim");
  setenv("VELMORIN_DEVICE_DIR", dir.path().c_str(), 1);
  hidsim::Simulator sim(dir.path());
  sim.attach({"t", hidsim::Transport::Report65, "", "", "", 0, nullptr});
  auto a = plat::openDevice(sim.interfacePath("t"), plat::DeviceAccess::ReadWrite);
  auto b = plat::openDevice(sim.interfacePath("t"), plat::DeviceAccess::ReadWrite);
  ASSERT_TRUE(a && b);

  // A frame of two chunks from a, with a first chunk of b between them.
  uint8_t first[65] = {0, 0x80 | 63, 0xFE, 0x01}, last[65] = {0, 0x40 | 1};
  first[2 + 16] = 3 + 41;
  first[2 + 20] = 0x12;
  first[2 + 22] = 41;
  // Each connection's packets are taken in order: a get-feature answer shows the report before it was.
  std::vector<uint8_t> report, seen;
  ASSERT_TRUE(a->writeReport(first, sizeof first) && a->getFeature(0, 65, seen));
  ASSERT_TRUE(b->writeReport(first, sizeof first) && b->getFeature(0, 65, seen));
  ASSERT_TRUE(a->writeReport(last, sizeof last));
  // b's chunk restarted the frame, which a's last chunk then completed.
  ASSERT_EQ(a->readReport(report, 5000), plat::ReadStatus::Ok);
  EXPECT_TRUE(sim.interleavingSeen("t"));
  ASSERT_EQ(sim.requests("t").size(), 1u);
  EXPECT_TRUE(sim.requests("t")[0].interleaved);
}

TEST(HidTokenSim, ProgramAttachesEveryKind) {
  testsupport::TempDir dir("hidsim");
  auto r = testsupport::runCommand(
      {std::string(VELMORIN_BIN_DIR) + "/hid-token-sim", "--dir", dir.path(), "--token",
       "id=a,transport=hid1093", "--token", "id=b,transport=hid65,vid=1234,pid=ABCD", "--token",
       "id=c,transport=feature", "--token", "id=d,transport=cdrom,drive=S"},
      "unplug b\nplug b\nunplug x\nquit\n", {{"VELMORIN_HID_SETTINGS", dir.file("none.conf")}});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("attached a hid1093 \\\\?\\hid#vid_055c&pid_db08#"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("attached b hid65 \\\\?\\hid#vid_1234&pid_abcd#"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("attached c feature \\\\?\\hid#vid_e854&pid_1250#"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("attached d cdrom \\\\?\\usbstor#cdrom&ven_tovelin&prod_tr5400&rev_1.00#"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ready " + dir.path() + "\nunplugged b\nplugged b\nerror "), std::string::npos)
      << r.out;
  EXPECT_FALSE(testsupport::fileExists(dir.file("a.dev")));  // unplugged when the program ends

  auto bad = testsupport::runCommand(
      {std::string(VELMORIN_BIN_DIR) + "/hid-token-sim", "--dir", dir.path(), "--token", "transport=usb"});
  EXPECT_EQ(bad.exitCode, 2);
}

TEST(HidTokenSim, HelpPrintsTheUsageAndMakesNothing) {
  testsupport::TempDir dir("hidsim");
  const std::string prefix = testsupport::uniqueIpcPrefix();
  auto r = testsupport::runCommand(
      {std::string(VELMORIN_BIN_DIR) + "/hid-token-sim", "--token", "id=a", "--help"}, "",
      {{"VELMORIN_DEVICE_DIR", dir.file("devices")},
       {"VELMORIN_HID_SETTINGS", dir.file("hid.conf")},
       {"VELMORIN_IPC_PREFIX", prefix},
       {"XDG_RUNTIME_DIR", dir.path()},
       {"HOME", dir.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("usage: hid-token-sim", 0), 0u) << r.out;
  // The transports, what a new token holds, and how the module reaches the HID ones.
  for (const char* part :
       {"hid1093", "vid_055c&pid_e618", "cdrom", "\"HID token \"", "kwelt", "1234567812345678", "chmod 600",
        "device_filter = tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_EQ(e.path().filename().string().find(prefix), std::string::npos) << e.path();
}

TEST(HidTokenSim, ProgramRefusesSettingsOthersCanRead) {
  testsupport::TempDir dir("hidsim");
  const std::string settings = dir.file("hid.conf");
  testsupport::writeFile(settings, "[hid_token]\ndevice_auth_key = 99887766554433221100ffeeddccbbaa\n");
  chmod(settings.c_str(), 0644);
  auto r = testsupport::runCommand(
      {std::string(VELMORIN_BIN_DIR) + "/hid-token-sim", "--dir", dir.path(), "--token", "id=a"}, "quit\n",
      {{"VELMORIN_HID_SETTINGS", settings}});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  // One line that names the file and the fix.
  EXPECT_NE(r.err.find(settings + ": group or others may read or change it, so it is not used; chmod 600 " +
                       settings + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("99887766"), std::string::npos) << r.err;
  // The echo firmware needs no settings.
  r = testsupport::runCommand({std::string(VELMORIN_BIN_DIR) + "/hid-token-sim", "--dir", dir.path(),
                               "--token", "id=a,firmware=echo"},
                              "quit\n", {{"VELMORIN_HID_SETTINGS", settings}});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
}

}  // namespace
