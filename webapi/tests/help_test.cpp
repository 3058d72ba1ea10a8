// Every program of the web API, its benchmarks and demos answers --help with its usage and does
// nothing else: no file, folder or shared object is made anywhere it could write.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "testsupport/testsupport.h"

namespace {

std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Shared objects whose names hold the prefix.
std::set<std::string> sharedObjects(const std::string& prefix) {
  std::set<std::string> found;
  for (const std::string& name : listing("/dev/shm"))
    if (name.find(prefix) != std::string::npos) found.insert(name);
  return found;
}

}  // namespace

TEST(HelpOfPrograms, EachAnswersWithItsUsageAndTouchesNothing) {
  const char* programs[] = {
      "mirabexwebapi_gui",       "mirabexwebapi_srv", "mirabexwebapi_sw", "webapi_bench", "bench_core",
      "bench_webserver_compare", "trivial_server",    "hs_example",       "kmtvxe_demo",  "pki_demo"};
  testsupport::TempDir work("help-cwd"), tmp("help-tmp"), home("help-home");
  const std::string prefix = "helpcheck" + std::to_string(getpid()) + "-";
  int ran = 0;
  for (const char* name : programs) {
    SCOPED_TRACE(name);
    const std::string path = std::string(VELMORIN_BIN_DIR) + "/" + name;
    if (!testsupport::fileExists(path)) continue;  // not built in this configuration
    ++ran;
    auto r =
        testsupport::runCommand({"sh", "-c", "cd '" + work.path() + "' && exec '" + path + "' --help"}, "",
                                {{"TMPDIR", tmp.path()},
                                 {"HOME", home.path()},
                                 {"VELMORIN_IPC_PREFIX", prefix},
                                 {"VELMORIN_EVENTLOG_FILE", work.file("events.log")}});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.describe();
    EXPECT_TRUE(listing(work.path()).empty()) << "the folder it runs in";
    EXPECT_TRUE(listing(tmp.path()).empty()) << "its temporary folder";
    EXPECT_TRUE(listing(home.path()).empty()) << "its home folder";
    EXPECT_TRUE(sharedObjects(prefix).empty());
  }
  EXPECT_GE(ran, 3);
}

// One rule for the arguments of the three programs: anything they do not know ends them with 2, the
// argument named and the usage shown on standard error, before they do anything else.
TEST(HelpOfPrograms, TheThreeProgramsRefuseAnUnknownArgumentAlike) {
  testsupport::TempDir work("args-cwd");
  for (const char* name : {"mirabexwebapi_gui", "mirabexwebapi_srv", "mirabexwebapi_sw"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"-x", "--help"}, {"extra"}}) {
      SCOPED_TRACE(std::string(name) + " " + args[0]);
      std::vector<std::string> argv{std::string(VELMORIN_BIN_DIR) + "/" + name};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testsupport::runCommand(argv, "",
                                       {{"VELMORIN_IPC_PREFIX", "argscheck" + std::to_string(getpid()) + "-"},
                                        {"VELMORIN_EVENTLOG_FILE", work.file("events.log")}});
      EXPECT_EQ(r.exitCode, 2) << r.describe();
      EXPECT_EQ(r.err.rfind(std::string(name) + ": unknown argument " + args[0] + "\nusage: " + name, 0), 0u)
          << r.describe();
      EXPECT_EQ(r.out, "");
    }
  }
}
