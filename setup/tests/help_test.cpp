// Every setup tool answers --help with its usage and does nothing else: no event record, no named
// object, no folder or file anywhere its settings point.
#include <filesystem>
#include <set>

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

TEST(SetupToolHelp, UsageAndNothingElse) {
  for (const char* program :
       {"Seedwarden", "binmover64", "Tovelin_Installer", "Tovelin_Unistaller", "signsetpick"}) {
    SCOPED_TRACE(program);
    testsupport::TempDir dir("setuphelp");
    const std::string install = dir.makeDir("install"), home = dir.makeDir("home"), tmp = dir.makeDir("tmp");
    const std::string exe = install + "/" + program;
    std::filesystem::copy_file(std::string(VELMORIN_BIN_DIR) + "/" + program, exe);
    const std::string prefix = testsupport::uniqueIpcPrefix();
    // Settings name folders that do not exist yet: a tool that did its job would make them.
    const std::string absent = dir.file("absent");
    const std::map<std::string, std::string> env = {
        {"VELMORIN_REGISTRY_DIR", absent + "/registry"},
        {"VELMORIN_SYSTEM_DIR", absent + "/system"},
        {"VELMORIN_EVENTLOG_FILE", absent + "/events.log"},
        {"VELMORIN_DIALOG_SCRIPT", absent + "/dialogs"},
        {"VELMORIN_IPC_PREFIX", prefix},
        {"HOME", home},
        {"TMPDIR", tmp},
    };
    const auto before = tree(dir.path());
    for (const char* flag : {"--help", "-h"}) {
      auto r = testsupport::runCommand({exe, flag}, "", env);
      EXPECT_EQ(r.exitCode, 0) << r.describe();
      EXPECT_EQ(r.out.rfind(std::string("Usage: ") + program, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(namedObjects(prefix), std::vector<std::string>{});
  }
}

}  // namespace
