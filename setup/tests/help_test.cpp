// Every setup tool answers --help with its usage and refuses an unknown argument with the usage on
// standard error and exit code 2; either way it does nothing else: no event record, no named object,
// no folder or file anywhere its settings point, and its installation folder (holding the inputs its
// job would take) stays as it was. The same folder run without arguments is changed, so that the
// check would see a tool that did its job.
#include <filesystem>
#include <set>

#include "../../platform/tests/testcerts.h"
#include "toolfixture.h"

namespace {

// Every entry below a folder, as paths relative to it. Lexical: an entry of another test's that goes
// while the folder is read must not fail the walk.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// Entries of /dev/shm (and the lock folders inside it) that carry the prefix.
std::vector<std::string> namedObjects(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : tree("/dev/shm"))
    if (entry.find(prefix) != std::string::npos) out.push_back(entry);
  return out;
}

struct Tool {
  const char* program;
  std::vector<std::pair<std::string, std::string>> inputs;  // files of its job, beside it
  bool jobShows;  // whether a run without arguments changes the folders (the uninstaller finds nothing)
};

TEST(SetupToolArguments, HelpAndUnknownArgumentsDoNothing) {
  const std::string cert = testcerts::selfSigned("Root CA", 1);
  const Tool tools[] = {
      {"Seedwarden", {{"Root/root.der", cert}}, true},
      {"binmover64", {{"x64Bins/firefox/prefs.js", "pref"}, {"x64Bins/readme.txt", "text"}}, true},
      {"Tovelin_Installer", {{"TovelinVSC64.sys", "export driver"}}, true},
      {"Tovelin_Unistaller", {}, false},
      {"signsetpick", {{"new_signing/TovelinVCR.sys", "new"}, {"old_signing/TovelinVCR.sys", "old"}}, true},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.program);
    testsupport::TempDir dir("setupargs");
    const std::string install = dir.makeDir("install"), home = dir.makeDir("home"), tmp = dir.makeDir("tmp"),
                      system = dir.makeDir("system");
    const std::string exe = install + "/" + tool.program;
    std::filesystem::copy_file(std::string(VELMORIN_BIN_DIR) + "/" + tool.program, exe);
    for (const auto& [name, data] : tool.inputs) {
      std::filesystem::create_directories(std::filesystem::path(install + "/" + name).parent_path());
      testsupport::writeFile(install + "/" + name, data);
    }
    const std::string prefix = testsupport::uniqueIpcPrefix();
    // Settings name folders that do not exist yet, and an empty system folder: a tool that did its job
    // would make them or fill it.
    const std::string absent = dir.file("absent");
    const std::map<std::string, std::string> env = {
        {"VELMORIN_REGISTRY_DIR", absent + "/registry"},
        {"VELMORIN_SYSTEM_DIR", system},
        {"VELMORIN_EVENTLOG_FILE", absent + "/events.log"},
        {"VELMORIN_DIALOG_SCRIPT", absent + "/dialogs"},
        {"VELMORIN_IPC_PREFIX", prefix},
        {"HOME", home},
        {"TMPDIR", tmp},
    };
    const auto before = tree(dir.path());
    const std::string usage = std::string("Usage: ") + tool.program + " [--help]\n";
    for (const char* flag : {"--help", "-h"}) {
      auto r = testsupport::runCommand({exe, flag}, "", env);
      EXPECT_EQ(r.exitCode, 0) << r.describe();
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    // A mistyped flag, a stray word, a flag after a good one, bytes that would drive a terminal.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--hepl"}, {"install"}, {"-x", "--help"}, {"--bogus\x1b[2J"}}) {
      SCOPED_TRACE(args[0]);
      const std::string shown = args[0] == "--bogus\x1b[2J" ? "--bogus\\x1b[2J" : args[0];
      args.insert(args.begin(), exe);
      auto r = testsupport::runCommand(args, "", env);
      EXPECT_EQ(r.exitCode, 2) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(std::string(tool.program) + ": unknown argument " + shown + "\n" + usage, 0), 0u)
          << r.err;
    }
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(namedObjects(prefix), std::vector<std::string>{});

    if (tool.jobShows) {
      testsupport::runCommand({exe}, "", env);
      EXPECT_NE(tree(dir.path()), before) << "the folders were not set up for the job to show";
    }
    testsupport::removeNamedObjects(prefix);
  }
}

}  // namespace
