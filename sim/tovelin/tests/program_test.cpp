// The tovelin-sim program: tokens from the command line, several host processes at once, plug and
// unplug from standard input.
#include "host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace wire;

namespace {

class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::string bin = std::string(VELMORIN_BIN_DIR) + "/tovelin-sim";
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = ::fdopen(in[1], "w");
    fromChild_ = ::fdopen(out[0], "r");
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (toChild_) std::fclose(toChild_);
    if (fromChild_) std::fclose(fromChild_);
  }
  std::string line() {
    char buf[1024];
    if (!std::fgets(buf, sizeof(buf), fromChild_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string command(const std::string& text) {
    std::fputs((text + "\n").c_str(), toChild_);
    std::fflush(toChild_);
    return line();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

TEST(TovelinSimProgram, ServesHostsAndTakesPlugCommands) {
  TempDir dir;
  Program sim({"--dir", dir.path(), "--token", "id=a,transport=hid,fw=3.93,serial=HIDSERIAL,free-memory=4000",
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
  Program sim({"--dir", devices, "--token", "id=a", "--help"});
  std::string text;
  for (std::string l = sim.line(); !l.empty(); l = sim.line()) text += l + "\n";
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_EQ(text.rfind("usage: tovelin-sim", 0), 0u) << text;
  for (const char* shown : {"so-pin=87654321", "user-pin=12345678", "vendor2-pin=22222222", "label=Tovelin",
                            "serial=TV00000000000001", "fw=5.120"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  EXPECT_FALSE(fileExists(devices));
}

TEST(TovelinSimProgram, RejectsBadTokenOptions) {
  TempDir dir;
  Program sim({"--dir", dir.path(), "--token", "transport=usb"});
  EXPECT_EQ(sim.wait(), 2);
}

}  // namespace
