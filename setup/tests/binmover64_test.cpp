#include "plat/fileversion.h"
#include "plat/registry.h"
#include "toolfixture.h"

namespace {

const char* kFirefoxKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe";
// The blank at the end belongs to the text, because the transcript is compared exactly.
const char* kReboot =
    "message : You should reboot the system when installation is complete for changes to make effect. ";

// Module bytes that carry a file version.
std::string module(const std::string& name, plat::FileVersion v) {
  // The literal is split because "E" is a hex digit: written in one piece, the escape would run on
  // as \x7fE.
  return "\x7f"
         "ELF " +
         name + " " + plat::fileVersionBlock(v);
}

class BinMover : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    bins_ = install_ + "/x64Bins";
    firefox_ = dir_.makeDir("firefox");
    pref_ = dir_.makeDir("firefox/defaults/pref");
  }
  // Kept out of SetUp so that a test can run with the folders present but Firefox unregistered.
  void registerFirefox() {
    ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, kFirefoxKey), 0);
    ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, kFirefoxKey, "Path", firefox_), 0);
  }
  std::vector<std::string> backups(const std::string& folder, const std::string& name) {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the name, so this finds the renamed
    // copies and not the file itself.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().rfind(name + "_bak", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string bins_, firefox_, pref_;
};

TEST_F(BinMover, ModulesReplaceOnlyOlderVersionsAndOtherFilesAlways) {
  registerFirefox();
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> installed;
    bool copied;
  } cases[] = {
      {"newer.so", module("new", {1, 0, 0, 2}), module("old", {1, 0, 0, 1}), true},
      {"equal.dll", module("new", {1, 0, 0, 1}), module("old", {1, 0, 0, 1}), false},
      {"older.so", module("new", {1, 9, 9, 9}), module("old", {2, 0, 0, 0}), false},
      {"unversioned.so", "no version", module("old", {9, 0, 0, 0}), true},
      {"absent.so", module("new", {1, 0, 0, 0}), std::nullopt, true},
      {"readme.txt", "new text", std::string("old text"), true},
  };
  for (const auto& c : cases) {
    write(bins_ + "/" + c.name, c.source);
    if (c.installed) write(system_ + "/" + c.name, *c.installed);
  }
  write(bins_ + "/firefox/tovelin.js", "pref");
  write(bins_ + "/.hidden", "skipped");

  auto r = run("binmover64");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // installed is dereferenced only where copied is false, and those rows all have a value;
  // absent.so has none but is copied.
  for (const auto& c : cases)
    EXPECT_EQ(read(system_ + "/" + c.name), c.copied ? c.source : *c.installed) << c.name;
  EXPECT_NE(r.err.find("equal.dll Exiting file version is newer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GetFIleVersion Failed."), std::string::npos);
  EXPECT_EQ(read(pref_ + "/tovelin.js"), "pref");
  EXPECT_FALSE(exists(system_ + "/.hidden"));
  EXPECT_FALSE(exists(system_ + "/tovelin.js"));
  EXPECT_FALSE(exists(bins_));
  // No target was in use, so no reboot notice is expected.
  EXPECT_EQ(transcript(), "");
  EXPECT_NE(r.err.find("Copy files done successfully."), std::string::npos);
}

TEST_F(BinMover, TargetsInUseAreRenamedAsideAndOneRebootNoticeFollows) {
  registerFirefox();
  write(bins_ + "/tovelin11.so", "new module");
  write(bins_ + "/firefox/tovelin.js", "new pref");
  write(system_ + "/tovelin11.so", "old module");
  write(pref_ + "/tovelin.js", "old pref");
  {
    // Both holders live until the block ends, so the targets are held for the whole run and
    // released before the checks.
    scratch::Holder module(system_ + "/tovelin11.so"), pref(pref_ + "/tovelin.js");
    auto r = run("binmover64");
    EXPECT_EQ(r.exitCode, 0) << r.describe();
  }
  EXPECT_EQ(read(system_ + "/tovelin11.so"), "new module");
  EXPECT_EQ(read(pref_ + "/tovelin.js"), "new pref");
  auto moduleBak = backups(system_, "tovelin11.so"), prefBak = backups(pref_, "tovelin.js");
  // ASSERT rather than EXPECT, because element 0 is read below and an empty list must stop the
  // test.
  ASSERT_EQ(moduleBak.size(), 1u);
  ASSERT_EQ(prefBak.size(), 1u);
  EXPECT_EQ(read(moduleBak[0]), "old module");
  EXPECT_EQ(read(prefBak[0]), "old pref");
  // The 4 skips "_bak" itself: a name ending in "_bak1f" leaves "1f".
  const std::string suffix = moduleBak[0].substr(moduleBak[0].rfind("_bak") + 4);
  EXPECT_FALSE(suffix.empty());
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  // Two files were renamed aside, but the notice must appear once.
  EXPECT_EQ(transcript(), std::string(kReboot) + "\n");
}

TEST_F(BinMover, WithoutFirefoxItsFilesGoWithTheFolder) {
  write(bins_ + "/firefox/tovelin.js", "pref");
  write(bins_ + "/notes.txt", "notes");
  auto r = run("binmover64");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  // The pref folder does exist, so it is the absent registry key that keeps the file from being
  // copied.
  EXPECT_FALSE(exists(pref_ + "/tovelin.js"));
  EXPECT_EQ(read(system_ + "/notes.txt"), "notes");
  EXPECT_FALSE(exists(bins_));
}

TEST_F(BinMover, FailuresEndWithTheirCodes) {
  {
    SCOPED_TRACE("no firefox folder to list");
    // This file stays in place after the failed run and serves as the source in the second block.
    write(bins_ + "/notes.txt", "notes");
    auto r = run("binmover64");
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_NE(r.err.find("Movig files failed.\nbinmover64: cannot list " + bins_ +
                         "/firefox: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // The listing fails before any copying, so even the files of the upper folder must not have
    // arrived.
    EXPECT_FALSE(exists(system_ + "/notes.txt"));
  }
  {
    SCOPED_TRACE("a copy that fails for another reason than use");
    std::filesystem::create_directories(bins_ + "/firefox");
    // A folder in the target's place makes the copy fail with EISDIR, which must end the run
    // instead of leading to a rename.
    std::filesystem::create_directories(system_ + "/notes.txt");
    auto r = run("binmover64");
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_NE(r.err.find("Can't copy file " + std::to_string(EISDIR) + " " + bins_ +
                         "/notes.txt \nbinmover64: " + "cannot copy " + bins_ + "/notes.txt to " + system_ +
                         "/notes.txt: Is a directory\n"),
              std::string::npos)
        << r.err;
    // After a failed copy the sources must still be there.
    EXPECT_TRUE(exists(bins_));
  }
}

}  // namespace
