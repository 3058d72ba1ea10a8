// The service program as it runs on a system: its own process hosting the readers, stopped by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "plat/eventlog.h"
#include "plat/ipc.h"
#include "plat/settings.h"
#include "slot_map.h"
#include "testsupport/otheruser.h"
#include "testsupport/privateshm.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"

namespace {

const std::string kProgram = std::string(VELMORIN_BIN_DIR) + "/Tovelin_VCR_Service";

bool waitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string entrySerial(size_t i) {
  rdrsvc::SlotMap map;
  if (!map.openExisting()) return {};
  auto e = map.read(i);
  return std::string(e.serial.begin(), e.serial.end());
}

std::string sectionFile() { return "/dev/shm" + plat::objectName(rdrsvc::kSlotMapName); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every path under a folder, for telling whether a run made anything.
std::set<std::string> tree(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) out.insert(e.path().string());
  return out;
}

// One field of /proc/<pid>/status, in its own units.
long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Threads of the process that carry this name.
long threadsNamed(pid_t pid, const std::string& name) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

long mapCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The program's settings in a folder of the test's own: devices, registry, event log, and a drive folder
// with the trace folder.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::uniqueIpcPrefix();
    devices_ = dir_.file("devices");
    setenv("VELMORIN_DEVICE_DIR", devices_.c_str(), 1);
    setenv("VELMORIN_REGISTRY_DIR", dir_.makeDir("registry").c_str(), 1);
    setenv("VELMORIN_DRIVE_DIR", dir_.makeDir("drive").c_str(), 1);
    dir_.makeDir("drive/tovelin");
    setenv("VELMORIN_EVENTLOG_FILE", dir_.file("events.log").c_str(), 1);
    sim_ = std::make_unique<tovsim::Simulator>(devices_);
  }
  void TearDown() override {
    if (pid_ > 0) stop();
    sim_.reset();
    unlink(sectionFile().c_str());  // whoever made it
  }

  void attach(const std::string& id, const std::string& serial) {
    tovsim::TokenConfig c;
    c.id = id;
    c.serial = serial;
    sim_->attach(c);
  }
  // Starts the program with --foreground; its outputs go to files.
  void start(const std::string& program = kProgram) {
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(dir_.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(dir_.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execl(program.c_str(), program.c_str(), "--foreground", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }
  // Whether the program still runs (it has not ended by itself).
  bool running() {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Stops it with SIGTERM; its exit code.
  int stop() {
    kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WEXITSTATUS(status);
  }
  std::string file(const std::string& name) {
    std::string path = dir_.file(name);
    return testsupport::fileExists(path) ? testsupport::readFile(path) : "";
  }
  std::string out() { return file("out.txt"); }
  std::string err() { return file("err.txt"); }
  std::string trace() { return file("drive/tovelin/seedwardensrv.log"); }

  testsupport::TempDir dir_{"rdrprog"};
  std::string devices_;
  std::unique_ptr<tovsim::Simulator> sim_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, PublishesPluggedTokensTellsWhatItDoesAndStopsOnSigterm) {
  const std::string serial = "TV00000000004242";
  attach("tok1", serial);
  start();
  ASSERT_TRUE(waitFor([&] { return entrySerial(0) == serial; })) << err();
  ASSERT_TRUE(waitFor([&] { return out().find(" bound to ") != std::string::npos; }));
  sim_->unplug("tok1");
  ASSERT_TRUE(waitFor([&] { return entrySerial(0) == std::string(16, '\0'); }));
  ASSERT_TRUE(waitFor([&] { return out().find("removed") != std::string::npos; }));
  struct stat st {};
  ASSERT_EQ(stat(sectionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(stop(), 0);

  // One line a thing done.
  std::string lines = out();
  const std::string unit = lines.substr(lines.find(" bound to reader ") + 17, 1);
  EXPECT_EQ(lines, "started\ntoken " + serial + " bound to reader " + unit + "\ntoken removed from reader " +
                       unit + "\n");
  EXPECT_EQ(err(), "");
  // The trace lies in the drive folder of the settings; the map went with the service.
  EXPECT_NE(trace().find("|          iscertPropSrvRunning|cert prop is not running"), std::string::npos);
  EXPECT_FALSE(testsupport::fileExists(sectionFile()));
}

// Without a token the service says which folder was searched, so that a mistyped or missing folder is
// told from no token at all.
TEST_F(ProgramTest, NoTokenNamesTheFolderSearched) {
  start();
  ASSERT_TRUE(waitFor([&] { return err().find("No token") != std::string::npos; })) << err();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(count(err(), "No token (searched the device folder " + devices_ + ")\n"), 1u) << err();
}

TEST_F(ProgramTest, HelpPrintsTheUsageAndMakesNothing) {
  const auto before = tree(dir_.path());
  const auto objects = plat::globalObjectNames();
  auto r = testsupport::runCommand({kProgram, "--help"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out.rfind("Usage: Tovelin_VCR_Service", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("VELMORIN_DRIVE_DIR"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_EQ(plat::globalObjectNames(), objects);
  EXPECT_FALSE(testsupport::fileExists(sectionFile()));

  r = testsupport::runCommand({kProgram, "--frobnicate"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("unknown argument --frobnicate"), std::string::npos);
}

// The event-log records of the service with this id whose text holds `text`.
int recordsOf(const std::string& log, uint32_t id, const std::string& text) {
  int n = 0;
  std::istringstream events(log);
  for (std::string line; std::getline(events, line);) {
    plat::EventRecord r;
    if (plat::parseEventLine(line, r) && r.source == "Tovelin VCR Service" && r.eventId == id &&
        r.data.find(text) != std::string::npos)
      ++n;
  }
  return n;
}

// A map that another user made before the service (pointing reader 0 at another token): a service run by
// root removes it, says so once, and publishes its own.
TEST_F(ProgramTest, AsRootAPlantedSlotMapIsReplacedAndSaidSo) {
  testsupport::OtherUser planter;
  VELMORIN_REQUIRE_OTHER_USER(planter);
  ASSERT_EQ(planter.runInChild([] {
    static rdrsvc::SlotMap map;  // left in place when the planter ends
    if (!map.create()) return 1;
    rdrsvc::SlotMapEntry e;
    for (size_t i = 0; i < e.serial.size(); ++i) e.serial[i] = 'P';
    map.write(0, e);
    return 0;
  }),
            0);
  const std::string serial = "TV00000000004242";
  attach("tok1", serial);
  start();
  ASSERT_TRUE(waitFor([&] { return entrySerial(0) == serial || !running(); })) << err();
  ASSERT_TRUE(running()) << err();
  struct stat st {};
  ASSERT_EQ(stat(sectionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string said = "the slot map " + sectionFile() + " was made by another user (uid " +
                           std::to_string(planter.uid()) + "); removed it and made this service's own";
  EXPECT_EQ(err(), "Tovelin_VCR_Service: " + said + "\n");
  EXPECT_EQ(recordsOf(file("events.log"), 0x80000103, said), 1) << file("events.log");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(testsupport::fileExists(sectionFile()));
}

// Run by an ordinary user, the service takes no map another user made (here root's): it says so and stops.
TEST_F(ProgramTest, AsAnOrdinaryUserAMapOfAnotherUserStopsTheServiceWithAnError) {
  testsupport::OtherUser user;
  VELMORIN_REQUIRE_OTHER_USER(user);
  rdrsvc::SlotMap rootMap;
  ASSERT_TRUE(rootMap.create());
  // The user reaches the test's folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    chmod(e.path().c_str(), 0777);
  chmod(dir_.path().c_str(), 0777);
  testsupport::writeFile(dir_.file("events.log"), "");
  chmod(dir_.file("events.log").c_str(), 0666);
  attach("tok1", "TV00000000004242");
  auto r = user.run({"timeout", "30", kProgram, "--foreground"});
  EXPECT_EQ(r.exitCode, 5) << r.describe();
  EXPECT_EQ(r.err, "Tovelin_VCR_Service: the slot map " + sectionFile() +
                       " belongs to another user (uid 0); remove it, as only this service may make it, and "
                       "start the service again\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(recordsOf(file("events.log"), 0xC0000101, "belongs to another user (uid 0)"), 1)
      << file("events.log");
  // Left as it was.
  struct stat st {};
  ASSERT_EQ(stat(sectionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Another user filled /dev/shm: the service says that there is no room, never ends by SIGBUS, and keeps
// trying (the token module cannot start without its shared memory) until it is stopped.
TEST_F(ProgramTest, AFullDevShmIsSaidAndEndsTheServiceByNoSignal) {
  testsupport::OtherUser planter;
  VELMORIN_REQUIRE_OTHER_USER(planter);
  attach("tok1", "TV00000000004242");
  VELMORIN_PRIVATE_SHM(result, "size=64k", [&] {
    const int filled = planter.runInChild([] { return testsupport::fillDevShm(false); });
    if (filled != 0) return 10;
    // timeout ends it with SIGTERM (124); a signal of its own gives 128 and up.
    const auto r = testsupport::runCommand({"timeout", "15", kProgram, "--foreground"});
    if (r.exitCode != 124 && (r.exitCode == 0 || r.exitCode >= 128))
      return std::fprintf(stderr, "%s\n", r.describe().c_str()), 11;
    return r.err.find("/dev/shm has no room") != std::string::npos
               ? 0
               : (std::fprintf(stderr, "%s\n", r.describe().c_str()), 12);
  });
  EXPECT_EQ(result.exitCode, 0);
}

// The service runs once: a second start says so and ends, leaving the first one's map alone.
TEST_F(ProgramTest, ASecondStartSaysSoAndLeavesTheFirstAlone) {
  const std::string serial = "TV00000000004242";
  attach("tok1", serial);
  start();
  ASSERT_TRUE(waitFor([&] { return entrySerial(0) == serial; })) << err();
  auto r = testsupport::runCommand({"timeout", "20", kProgram, "--foreground"});
  EXPECT_EQ(r.exitCode, 3) << r.describe();
  EXPECT_EQ(r.err,
            "Tovelin_VCR_Service: the service is running already (in another process of this user); stop it "
            "first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entrySerial(0), serial);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(out().find("started"), 0u);
}

TEST_F(ProgramTest, AMissingTokenModuleIsToldAndWaitedFor) {
  // The program alone in a folder: no token module beside it.
  std::string lonely = dir_.makeDir("lonely") + "/Tovelin_VCR_Service";
  testsupport::writeFile(lonely, testsupport::readFile(kProgram));
  chmod(lonely.c_str(), 0755);
  start(lonely);
  ASSERT_TRUE(waitFor([&] { return err().find("\n") != std::string::npos; }));
  ASSERT_TRUE(waitFor([&] { return file("events.log").find("0xC0000102") != std::string::npos; }));
  // The line names the module and the loader's reason.
  const std::string line = err();
  const std::string start =
      "Tovelin_VCR_Service: the token module " + dir_.path() + "/lonely/tovelin11.so cannot be loaded (";
  EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
  EXPECT_NE(line.find("); install tovelin11.so beside Tovelin_VCR_Service (retrying every second)\n"),
            std::string::npos)
      << line;
  // Still running, waiting for the module, until stopped.
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(out(), "");
}

TEST_F(ProgramTest, FortyPlugCyclesLeaveTheServicesMemoryAndThreadsFlat) {
  const std::string serial = "TV00000000004343";
  attach("tok", serial);
  start();
  struct Sample {
    long vmKb, maps, threads;
  };
  Sample base{};
  for (int cycle = 1; cycle <= 40; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 1) sim_->plug("tok");
    ASSERT_TRUE(waitFor([&] { return entrySerial(0) == serial; })) << err();
    // Each binding runs a certificate copy on a thread of its own; wait until it is over.
    ASSERT_TRUE(waitFor([&] { return count(trace(), "certs found on the token") >= size_t(cycle); }));
    ASSERT_TRUE(waitFor([&] { return threadsNamed(pid_, "vcr-certs") == 0; }));
    sim_->unplug("tok");
    ASSERT_TRUE(waitFor([&] { return entrySerial(0) == std::string(16, '\0'); }));
    if (cycle == 3) base = {statusField(pid_, "VmSize"), mapCount(pid_), statusField(pid_, "Threads")};
  }
  Sample end{statusField(pid_, "VmSize"), mapCount(pid_), statusField(pid_, "Threads")};
  EXPECT_EQ(end.threads, base.threads);
  // Each thread kept would hold its 8 MB stack and two maps: the 37 cycles measured stay far below what
  // keeping them would add (the heap may still grow, more so under a sanitizer's allocator).
  const long keptKb = 37 * 8 * 1024;
  EXPECT_LT(end.vmKb - base.vmKb, keptKb / 4) << base.vmKb << " -> " << end.vmKb;
  EXPECT_LE(end.maps - base.maps, 2) << base.maps << " -> " << end.maps;
  EXPECT_EQ(stop(), 0);
}

}  // namespace
