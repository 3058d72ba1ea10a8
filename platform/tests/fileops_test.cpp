/*
 * Tests replacing a file by copy, detecting that another process holds a file, and reading the
 * version block embedded in a file. Each test works in a scratch folder of its own. The copy tests
 * look at the result on disk as well as the returned error number, since a refused copy must leave
 * the old target as it was.
 */
#include "plat/fileops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "plat/fileversion.h"
#include "scratch.h"

namespace {

using scratch::readFile;
using scratch::writeFile;

TEST(FileOps, CopyReplacesTheTargetWithTheSourcesModeAndNeverWritesThroughALink) {
  scratch::Folder dir;
  writeFile(dir.file("src"), "new");
  // A mode that differs from the usual 0644 shows that the target takes over the source's mode
  // instead of a default one.
  chmod(dir.file("src").c_str(), 0750);
  writeFile(dir.file("dst"), "old old old");
  ASSERT_EQ(plat::copyFileReplace(dir.file("src"), dir.file("dst")), 0);
  EXPECT_EQ(readFile(dir.file("dst")), "new");
  struct stat st;
  ASSERT_EQ(stat(dir.file("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  writeFile(dir.file("outside"), "keep");
  // Writing through the link would change "outside". The copy must put a regular file in the
  // link's place and leave the file it pointed to alone.
  std::filesystem::create_symlink(dir.file("outside"), dir.file("link"));
  ASSERT_EQ(plat::copyFileReplace(dir.file("src"), dir.file("link")), 0);
  EXPECT_EQ(readFile(dir.file("outside")), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link")));

  EXPECT_EQ(plat::copyFileReplace(dir.file("missing"), dir.file("x")), ENOENT);
  // A folder as the source gives EINVAL, while a folder as the target gives EISDIR below.
  EXPECT_EQ(plat::copyFileReplace(dir.path(), dir.file("x")), EINVAL);
  dir.makeDir("folder");
  EXPECT_EQ(plat::copyFileReplace(dir.file("src"), dir.file("folder")), EISDIR);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << e.path();
}

TEST(FileOps, ATargetAnotherProcessHoldsIsInUseAndLeftAlone) {
  scratch::Folder dir;
  writeFile(dir.file("src"), "new");
  writeFile(dir.file("dst"), "old");
  {
    // This process holding it does not count.
    int fd = open(dir.file("dst").c_str(), O_RDONLY);
    EXPECT_FALSE(plat::isFileInUse(dir.file("dst")));
    close(fd);
  }
  {
    // The holder lives until the end of this block; after it the same copy succeeds.
    scratch::Holder holder(dir.file("dst"));
    EXPECT_TRUE(plat::isFileInUse(dir.file("dst")));
    EXPECT_EQ(plat::copyFileReplace(dir.file("src"), dir.file("dst")), plat::kFileInUse);
    EXPECT_EQ(readFile(dir.file("dst")), "old");
  }
  EXPECT_FALSE(plat::isFileInUse(dir.file("dst")));
  EXPECT_EQ(plat::copyFileReplace(dir.file("src"), dir.file("dst")), 0);
}

TEST(FileVersion, ReadsTheFirstBlockAndTellsMissingFromBroken) {
  scratch::Folder dir;
  const plat::FileVersion v{1, 2, 3, 4};
  const std::string block = plat::fileVersionBlock(v);
  // "plain" carries two blocks, and the first must win over 9.9.9.9. Its literal is split so that
  // \x7f does not take in the E as a hex digit, and 9 is its length: 1 byte plus the 8 of "ELF
  // junk". "truncated" ends after 10 bytes of the block, while "badblock" keeps the first 4 bytes
  // and zeroes the next 12, so both have a start but no usable version.
  struct Case {
    const char* name;
    std::string content;
    plat::FileVersionResult result;
  } cases[] = {
      {"plain",
       std::string("\x7f"
                   "ELF junk",
                   9) +
           block + plat::fileVersionBlock({9, 9, 9, 9}),
       plat::FileVersionResult::Ok},
      {"none", "no version here", plat::FileVersionResult::NoVersion},
      {"truncated", "xx" + block.substr(0, 10), plat::FileVersionResult::BadBlock},
      {"badblock", block.substr(0, 4) + std::string(12, '\0'), plat::FileVersionResult::BadBlock},
  };
  for (const auto& c : cases) {
    writeFile(dir.file(c.name), c.content);
    plat::FileVersion got;
    EXPECT_EQ(plat::readFileVersion(dir.file(c.name), got), c.result) << c.name;
    if (c.result == plat::FileVersionResult::Ok) {
      // Neither being less than the other means that all four parts are equal.
      EXPECT_FALSE(got < v || v < got) << c.name;
    }
  }
  plat::FileVersion got;
  EXPECT_EQ(plat::readFileVersion(dir.file("missing"), got), plat::FileVersionResult::NoVersion);
  // Parts compare in order: major, minor, build, revision.
  EXPECT_TRUE((plat::FileVersion{1, 2, 3, 4} < plat::FileVersion{1, 2, 4, 0}));
  // The major part decides before the larger later parts are looked at.
  EXPECT_TRUE((plat::FileVersion{1, 9, 9, 9} < plat::FileVersion{2, 0, 0, 0}));
  EXPECT_FALSE((plat::FileVersion{1, 2, 3, 4} < plat::FileVersion{1, 2, 3, 4}));
}

}  // namespace
