// The benchmark's two web API programs end with it, however it ends (interrupted, or killed outright),
// and take their named objects with them; interrupted, it also takes their users' folders. The benchmark
// itself is only started, never run through.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "plat/process.h"
#include "testsupport/testsupport.h"

namespace {

bool waitUntil(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (condition()) return true;
  return condition();
}

std::string procText(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The running web API programs whose parent is pid.
std::vector<int> programsOf(int pid) {
  std::vector<int> found;
  DIR* d = opendir("/proc");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    int child = std::atoi(e->d_name);
    if (child <= 0 || !plat::isProcessRunning(child)) continue;
    std::string stat = procText(child, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != pid) continue;
    if (plat::processImagePath(child).find("/mirabexwebapi_gui") != std::string::npos) found.push_back(child);
  }
  if (d) closedir(d);
  return found;
}

// What the program wrote on its standard output (a file of the benchmark's folder).
std::string output(int pid) {
  char path[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), path, sizeof path - 1);
  if (n <= 0) return {};
  return testsupport::fileExists(std::string(path, static_cast<size_t>(n)))
             ? testsupport::readFile(std::string(path, static_cast<size_t>(n)))
             : std::string();
}

std::string ipcPrefixOf(int pid) {
  const std::string env = procText(pid, "environ"), key = std::string("VELMORIN_IPC_PREFIX=");
  for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
    if (env.compare(at, key.size(), key) == 0)
      return env.substr(at + key.size(), env.find('\0', at) - at - key.size());
    if (env.find('\0', at) == std::string::npos) break;
  }
  return {};
}

// Names in /dev/shm that begin with start.
std::vector<std::string> shmEntries(const std::string& start) {
  std::vector<std::string> found;
  DIR* d = opendir("/dev/shm");
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name).rfind(start, 0) == 0) found.push_back(e->d_name);
  if (d) closedir(d);
  return found;
}

}  // namespace

TEST(WebApiBench, ItsProgramsEndWithItHoweverItEnds) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    testsupport::TempDir tmp("bench-stop");  // the benchmark's folders go here, even when it is killed
    int bench = fork();
    if (bench == 0) {
      setenv("TMPDIR", tmp.path().c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(open(tmp.file("bench.out").c_str(), O_WRONLY | O_CREAT, 0644), 1);
      dup2(open(tmp.file("bench.err").c_str(), O_WRONLY | O_CREAT, 0644), 2);
      execl(WEBAPI_BENCH, WEBAPI_BENCH, "--rounds", "100000000", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(bench, 0);
    std::vector<int> programs;
    bool serving = waitUntil([&] {
      programs = programsOf(bench);
      if (programs.size() != 2) return false;
      for (int p : programs)
        if (output(p).find(": serving with ") == std::string::npos) return false;
      return true;
    });
    std::vector<std::string> prefixes;
    for (int p : programs) prefixes.push_back(ipcPrefixOf(p));
    kill(bench, sig);
    int status = 0;
    waitpid(bench, &status, 0);
    ASSERT_TRUE(serving) << testsupport::readFile(tmp.file("bench.err"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(waitUntil([&] {
      for (int p : programs)
        if (plat::isProcessRunning(p)) return false;
      return true;
    })) << "a web API program of the benchmark is left running";
    for (const std::string& prefix : prefixes) {
      ASSERT_FALSE(prefix.empty());
      // Interrupted, it ends its programs before it goes, and their users' folders go with it (looked at
      // first: the check below removes empty folders).
      // Braced: the check expands to an if-else of its own.
      if (sig == SIGINT) {
        EXPECT_EQ(shmEntries("velmorin." + prefix), std::vector<std::string>{});
      }
      auto left = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix});
      EXPECT_EQ(left.exitCode, 0) << left.out;
    }
  }
}
