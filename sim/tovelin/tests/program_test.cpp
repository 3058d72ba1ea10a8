// The tovelin-sim program: tokens from the command line, several host processes at once, plug, unplug
// and list from standard input or a control FIFO, and the device folder it serves.
#include "host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "simdev/program_under_test.h"
#include "testsupport/otheruser.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

using namespace wire;

namespace {

const std::string kProgram = std::string(VELMORIN_BIN_DIR) + "/tovelin-sim";

using Program = simdev::ProgramUnderTest;

TEST(TovelinSimProgram, ServesHostsAndTakesPlugCommands) {
  TempDir dir;
  Program sim(kProgram,
              {"--dir", dir.path(), "--token", "id=a,transport=hid,fw=3.93,serial=HIDSERIAL,free-memory=4000",
               "--token", "id=b,transport=msd,drive=F,device-number=3,label=Disk token,curves=named"});
  EXPECT_EQ(sim.line().rfind("attached a hid \\\\?\\hid#vid_e854&pid_1230#", 0), 0u);
  EXPECT_EQ(sim.line().rfind("attached b msd \\\\?\\usbstor#", 0), 0u);
  EXPECT_EQ(sim.line(), "ready " + dir.path());
  EXPECT_NE(readFile(dir.path() + "/b.dev").find("device_number=3\ndrive=F\n"), std::string::npos);

  // Several host processes at once, each on its own handles. A mass-storage token has one reply
  // window, so its exchanges are serialised the way the module's device lock does it.
  std::vector<pid_t> hosts;
  for (int h = 0; h < 3; ++h) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 20 && ok; ++i) {
        try {
          Bytes v = exchange(dir.path(), "a", true, request(21));
          int lock = ::open((dir.path() + "/b.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
          ::flock(lock, LOCK_EX);
          Bytes l = exchange(dir.path(), "b", false, request(2));
          ::close(lock);
          ok = v.size() == 9 && v[5] == 3 && v[6] == 93 && l.size() == 37 && l[5] == 'D';
        } catch (...) {
          ok = false;
        }
      }
      // Each host leaves a token object and a session object on token a (32-bit requester field).
      for (bool onToken : {true, false}) {
        Bytes create = le({static_cast<uint32_t>(::getpid()), 2});
        Bytes t = serialize({{CKA_CLASS, u32Value(CKO_DATA)}, {CKA_TOKEN, boolValue(onToken)}});
        create.insert(create.end(), t.begin(), t.end());
        try {
          ok = ok && status(exchange(dir.path(), "a", true, request(6, create))) == 0;
        } catch (...) {
          ok = false;
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    hosts.push_back(pid);
  }
  for (pid_t pid : hosts) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Another process sees the three token objects, not the others' session objects; memory was charged.
  Bytes find = le({static_cast<uint32_t>(::getpid()), 10, 0, 0});
  EXPECT_EQ(le32(exchange(dir.path(), "a", true, request(11, find)).data() + 5), 3u);
  EXPECT_LT(le32(exchange(dir.path(), "a", true, request(32)).data() + 9), 4000u);
  // Token b asks for a curve's identifier alone.
  Bytes curve{32, 10, 0, 0, 0, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  EXPECT_EQ(exchange(dir.path(), "b", false, request(104, curve)).at(5), 23);

  EXPECT_EQ(sim.command("unplug a"), "unplugged a");
  EXPECT_FALSE(fileExists(dir.path() + "/a.dev"));
  EXPECT_THROW(exchange(dir.path(), "a", true, request(21)), std::runtime_error);
  EXPECT_EQ(sim.command("plug a"), "plugged a");
  EXPECT_TRUE(fileExists(dir.path() + "/a.dev"));
  EXPECT_EQ(exchange(dir.path(), "a", true, request(1))[5], 'H');
  EXPECT_EQ(sim.command("unplug nobody").rfind("error ", 0), 0u);

  sim.command("quit");
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(fileExists(dir.path() + "/a.dev"));
  EXPECT_FALSE(fileExists(dir.path() + "/b.sock"));
}

// --help tells a user what a token is made with, and does nothing else: not even the device folder.
TEST(TovelinSimProgram, HelpShowsTheDefaultsAndServesNothing) {
  TempDir dir;
  const std::string devices = dir.path() + "/devices";
  Program sim(kProgram, {"--dir", devices, "--token", "id=a", "--help"});
  std::string text;
  for (std::string l = sim.line(); !l.empty(); l = sim.line()) text += l + "\n";
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_EQ(text.rfind("usage: tovelin-sim", 0), 0u) << text;
  for (const char* shown : {"so-pin=87654321", "user-pin=12345678", "vendor2-pin=22222222", "label=Tovelin",
                            "serial=TV00000000000001", "fw=5.120"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  EXPECT_FALSE(fileExists(devices));
}

// In the background of a script standard input has ended at once: the control FIFO takes every
// writer's commands, "list" shows each token with its transport, serial, label and whether it is
// plugged, and "quit" ends the program, which removes its FIFO.
TEST(TovelinSimProgram, TakesCommandsThroughItsControlFifoOnceStandardInputEnded) {
  TempDir dir;
  const std::string fifo = dir.path() + "/control";
  Program sim(kProgram,
              {"--dir", dir.path(), "--control", fifo, "--token", "id=a,serial=SERIAL-A,label=My token",
               "--token", "id=b,transport=msd"},
              Program::Input::DevNull);
  EXPECT_EQ(sim.line().rfind("attached a hid ", 0), 0u);
  EXPECT_EQ(sim.line().rfind("attached b msd ", 0), 0u);
  EXPECT_EQ(sim.line(), "ready " + dir.path());
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(simdev::sendToFifo(fifo, "list"));
  EXPECT_EQ(sim.line(), "token a hid plugged serial=SERIAL-A label=My token");
  EXPECT_EQ(sim.line(), "token b msd plugged serial=TV00000000000001 label=Tovelin");
  EXPECT_EQ(sim.line(), "listed 2");
  ASSERT_TRUE(simdev::sendToFifo(fifo, "unplug a"));
  EXPECT_EQ(sim.line(), "unplugged a");
  EXPECT_FALSE(fileExists(dir.path() + "/a.dev"));
  ASSERT_TRUE(simdev::sendToFifo(fifo, "list"));
  EXPECT_EQ(sim.line(), "token a hid unplugged serial=SERIAL-A label=My token");
  sim.line();
  EXPECT_EQ(sim.line(), "listed 2");
  ASSERT_TRUE(simdev::sendToFifo(fifo, "plug c"));
  EXPECT_EQ(sim.line().rfind("error ", 0), 0u);
  ASSERT_TRUE(simdev::sendToFifo(fifo, "quit"));
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(fileExists(fifo));
}

// A mistyped folder would serve tokens that no host looks for: one that does not exist is refused,
// whether --dir or VELMORIN_DEVICE_DIR names it, unless --make-dir asks for it.
TEST(TovelinSimProgram, RefusesADeviceFolderThatDoesNotExistUnlessAskedToMakeIt) {
  testsupport::TempDir dir("tovsim");
  const std::string missing = dir.file("no/such");
  auto r = testsupport::runCommand({kProgram, "--dir", missing, "--token", "id=a"}, "quit\n");
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_NE(r.err.find("the device folder " + missing + " does not exist; make it (mkdir -p " + missing +
                       ") or give --make-dir"),
            std::string::npos)
      << r.err;
  r = testsupport::runCommand({kProgram, "--token", "id=a"}, "quit\n", {{"VELMORIN_DEVICE_DIR", missing}});
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_FALSE(fileExists(dir.file("no")));
  testsupport::writeFile(dir.file("file"), "");
  r = testsupport::runCommand({kProgram, "--dir", dir.file("file"), "--token", "id=a"}, "quit\n");
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_NE(r.err.find("the device folder " + dir.file("file") + " is not a folder"), std::string::npos)
      << r.err;

  r = testsupport::runCommand({kProgram, "--dir", missing, "--make-dir", "--token", "id=a"}, "quit\n");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("ready " + missing + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

// A user who may not publish in the folder (root's /run/velmorin/devices, the default without
// XDG_RUNTIME_DIR) is shown the way out before any token starts.
TEST(TovelinSimProgram, AFolderThisUserCannotServeNamesTheWayOut) {
  testsupport::OtherUser user;
  VELMORIN_REQUIRE_OTHER_USER(user);
  testsupport::TempDir dir("tovsim");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string devices = dir.makeDir("devices");
  ASSERT_EQ(chmod(devices.c_str(), 0755), 0);
  const std::string way = "give a folder of your own with --dir or VELMORIN_DEVICE_DIR";
  for (const auto& r :
       {user.run({kProgram, "--dir", devices, "--token", "id=t1"}, "quit\n"),
        user.run({kProgram, "--token", "id=t1"}, "quit\n", {{"VELMORIN_DEVICE_DIR", devices}})}) {
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_NE(r.err.find("tovelin-sim: cannot publish tokens in the device folder " + devices +
                         " (Permission denied); " + way),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(devices));
}

// A second simulator started on the same folder with a token id the first serves would take the token
// from under it in silence: it is refused, and the first one goes on.
TEST(TovelinSimProgram, RefusesATokenIdThatAnotherRunningSimulatorServes) {
  TempDir dir;
  Program first(kProgram, {"--dir", dir.path(), "--token", "id=a,label=First"});
  EXPECT_EQ(first.line().rfind("attached a hid ", 0), 0u);
  EXPECT_EQ(first.line(), "ready " + dir.path());
  auto r = testsupport::runCommand({kProgram, "--dir", dir.path(), "--token", "id=a,label=Second"}, "quit\n");
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.err.find("tovelin-sim: " + dir.path() + "/a.sock is served by a running process"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(first.command("list"), "token a hid plugged serial=TV00000000000001 label=First");
  EXPECT_EQ(first.line(), "listed 1");
  EXPECT_TRUE(fileExists(dir.path() + "/a.sock"));
  EXPECT_TRUE(fileExists(dir.path() + "/a.dev"));
  first.command("quit");
  EXPECT_EQ(first.wait(), 0);
}

TEST(TovelinSimProgram, RejectsBadTokenOptions) {
  TempDir dir;
  Program sim(kProgram, {"--dir", dir.path(), "--token", "transport=usb"});
  EXPECT_EQ(sim.wait(), 2);
}

}  // namespace
