// The simulator on its own: its program with its commands and control FIFO, and its detection of
// interleaved chunks.
#include <gtest/gtest.h>

#include <plat/device.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "hidsim/simulator.h"
#include "simdev/program_under_test.h"
#include "testsupport/testsupport.h"

namespace {

const std::string kProgram = std::string(VELMORIN_BIN_DIR) + "/hid-token-sim";

using Program = simdev::ProgramUnderTest;

// With standard input ended, the control FIFO takes the commands; "list" shows each token's transport,
// serial, label and whether it is plugged (the echo firmware has no serial or label).
TEST(HidTokenSim, ListsItsTokensThroughTheControlFifo) {
  testsupport::TempDir dir("hidsim");
  const std::string fifo = dir.file("control");
  Program sim(kProgram,
              {"--dir", dir.path(), "--control", fifo, "--token",
               "id=a,transport=cdrom,serial=0123456789ABCDEF,label=Mine", "--token", "id=b,firmware=echo"},
              Program::Input::DevNull, {{"VELMORIN_HID_SETTINGS", dir.file("none.conf")}});
  EXPECT_EQ(sim.line().rfind("attached a cdrom ", 0), 0u);
  EXPECT_EQ(sim.line().rfind("attached b hid65 ", 0), 0u);
  EXPECT_EQ(sim.line(), "ready " + dir.path());
  ASSERT_TRUE(simdev::sendToFifo(fifo, "unplug b"));
  EXPECT_EQ(sim.line(), "unplugged b");
  ASSERT_TRUE(simdev::sendToFifo(fifo, "list"));
  EXPECT_EQ(sim.line(), "token a cdrom plugged serial=0123456789ABCDEF label=Mine");
  EXPECT_EQ(sim.line(), "token b hid65 unplugged serial=- label=-");
  EXPECT_EQ(sim.line(), "listed 2");
  ASSERT_TRUE(simdev::sendToFifo(fifo, "quit"));
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(testsupport::fileExists(fifo));
}

// The control FIFO is the program's own channel: a path that is not a FIFO, a link, a FIFO that others
// may write to or that another user owns, or one another program serves, is refused with its cause and
// left as it was; a FIFO of this user that a killed program left is taken.
TEST(HidTokenSim, TakesOnlyAControlFifoOfItsOwn) {
  testsupport::TempDir dir("hidsim");
  testsupport::OtherUser other;
  const std::string served = dir.file("served");
  Program first(kProgram, {"--dir", dir.path(), "--control", served, "--token", "id=first,firmware=echo"},
                Program::Input::DevNull);
  ASSERT_EQ(first.line().rfind("attached first", 0), 0u);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path
    const char* cause;                  // empty: taken
  } cases[] = {
      {"a file",
       [&] {
         testsupport::writeFile(dir.file("file"), "kept");
         return dir.file("file");
       },
       "it exists and is not a FIFO; give a new path"},
      {"a link to a FIFO",
       [&] {
         ::mkfifo(dir.file("target").c_str(), 0600);
         ::symlink(dir.file("target").c_str(), dir.file("link").c_str());
         return dir.file("link");
       },
       "it is a symbolic link; give the path of the FIFO itself"},
      {"a FIFO others may write to",
       [&] {
         ::mkfifo(dir.file("open").c_str(), 0600);
         ::chmod(dir.file("open").c_str(), 0622);
         return dir.file("open");
       },
       "others may write commands to it (mode 0622); chmod 600 it or give a new path"},
      {"a FIFO another program serves", [&] { return served; }, "another running program serves it"},
      {"a FIFO a killed program left",
       [&] {
         ::mkfifo(dir.file("stale").c_str(), 0600);
         return dir.file("stale");
       },
       ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.make();
    auto r = testsupport::runCommand(
        {kProgram, "--dir", dir.path(), "--control", path, "--token", "id=a,firmware=echo"}, "quit\n");
    if (*c.cause) {
      EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.describe();
      EXPECT_NE(r.err.find("control FIFO " + path + ": " + c.cause), std::string::npos)
          << c.name << ": " << r.err;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.name;
      EXPECT_FALSE(testsupport::fileExists(dir.file("a.dev"))) << c.name;
    } else {
      EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.describe();
      EXPECT_FALSE(testsupport::fileExists(path)) << c.name;
    }
  }
  EXPECT_EQ(testsupport::readFile(dir.file("file")), "kept");

  // Another user's FIFO, in a folder both may use.
  VELMORIN_REQUIRE_OTHER_USER(other);
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(::mkfifo(theirs.c_str(), 0600), 0);
  ASSERT_EQ(::chown(theirs.c_str(), other.uid(), other.gid()), 0);
  auto r = testsupport::runCommand(
      {kProgram, "--dir", dir.path(), "--control", theirs, "--token", "id=a,firmware=echo"}, "quit\n");
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.err.find("control FIFO " + theirs + ": it belongs to another user; give a path of your own"),
            std::string::npos)
      << r.err;
}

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
  // A device folder that does not exist is refused, unless --make-dir asks for it.
  bad = testsupport::runCommand({kProgram, "--dir", dir.file("no/such"), "--token", "id=a"}, "quit\n");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("the device folder " + dir.file("no/such") + " does not exist"), std::string::npos)
      << bad.err;
  EXPECT_FALSE(testsupport::fileExists(dir.file("no")));
  r = testsupport::runCommand({kProgram, "--dir", dir.file("no/such"), "--make-dir", "--token", "id=a"},
                              "quit\n", {{"VELMORIN_HID_SETTINGS", dir.file("none.conf")}});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("no/such")));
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
