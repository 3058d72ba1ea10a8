/*
 * Tests loading the HID token settings: defaults when the file is missing, values read from it,
 * and refusal of unsuitable files or values with a message that names the problem. The fixture
 * points VELMORIN_HID_SETTINGS at a scratch file, which each test writes with the text and mode it
 * needs. Error messages get as much attention as results: they must be one line, start with the
 * file's path and leave out the refused secret values.
 */
#include "plat/hidsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace {

class HidSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hidsetXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/hid_token.conf";
    setenv("VELMORIN_HID_SETTINGS", file_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORIN_HID_SETTINGS");
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }
  // The mode is set on every write, since the umask shapes a new file's mode and an existing file
  // keeps its old one. The default 0600 is the mode the loader accepts.
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(file_) << text;
    chmod(file_.c_str(), mode);
  }
  std::string dir_, file_;
};

TEST_F(HidSettings, MissingFileGivesTheBuiltInValues) {
  plat::HidTokenSettings s;
  std::string error;
  ASSERT_TRUE(plat::loadHidTokenSettings(s, error)) << error;
  EXPECT_EQ(s.initialUserPin, "kwelt");
  EXPECT_EQ(std::string(s.devAuthKey.begin(), s.devAuthKey.end()), "1234567812345678");
  // An empty path tells the caller that the values are the built-in ones and came from no file.
  EXPECT_TRUE(s.file.empty());
  // The file was named and is not there: a mistyped path is said.
  EXPECT_NE(s.note.find(file_ + ": no such file (VELMORIN_HID_SETTINGS names it)"), std::string::npos)
      << s.note;
  unsetenv("VELMORIN_HID_SETTINGS");
  // With HOME in the empty scratch folder and no XDG_CONFIG_HOME, the default path of an ordinary
  // user leads to no file. Nobody named that path, so its absence gives no note.
  setenv("HOME", dir_.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  plat::HidTokenSettings unnamed;
  if (geteuid() != 0) {  // root's default file is a system one, which may exist
    ASSERT_TRUE(plat::loadHidTokenSettings(unnamed, error)) << error;
    EXPECT_EQ(unnamed.note, "");
  }
}

TEST_F(HidSettings, ReadsBothValuesAndKeepsDefaultsForMissingKeys) {
  write("[hid_token]\ninitial_user_pin = 0000abcd\ndevice_auth_key = 00112233445566778899AABBCCDDEEFF\n");
  plat::HidTokenSettings s;
  std::string error;
  ASSERT_TRUE(plat::loadHidTokenSettings(s, error)) << error;
  EXPECT_EQ(s.initialUserPin, "0000abcd");
  EXPECT_EQ(s.devAuthKey[0], 0x00);
  // 32 hex digits make 16 bytes, so index 15 is the last one; FF in the text must become 0xFF.
  EXPECT_EQ(s.devAuthKey[15], 0xFF);
  EXPECT_EQ(s.file, file_);

  EXPECT_TRUE(s.deviceFilter.empty());

  write("[hid_token]\ninitial_user_pin = 12345\ndevice_filter = tr5400,x,vid_055c&pid_db08\n");
  ASSERT_TRUE(plat::loadHidTokenSettings(s, error)) << error;
  EXPECT_EQ(s.initialUserPin, "12345");
  // The same object was filled by the load above, so a key missing from the new file must return
  // to its default rather than keep the earlier value.
  EXPECT_EQ(s.devAuthKey, plat::kDefaultDevAuthKey);
  // The filter is kept as one string: commas and the ampersand are not split or changed here.
  EXPECT_EQ(s.deviceFilter, "tr5400,x,vid_055c&pid_db08");
}

TEST_F(HidSettings, RefusesFilesOthersCanReachAndBadValuesWithoutQuotingThem) {
  // The first two are refused for their mode: 0640 lets the group read, 0602 lets others write.
  // Then come a PIN of 3 characters and one of 17, a key of 4 digits, a key of the right length
  // with letters that are not hex, an unknown key name, an empty filter and an unknown section.
  struct Case {
    const char* text;
    mode_t mode;
  } cases[] = {
      {"[hid_token]\ninitial_user_pin = secret99\n", 0640},
      {"[hid_token]\ninitial_user_pin = secret99\n", 0602},
      {"[hid_token]\ninitial_user_pin = 123\n", 0600},
      {"[hid_token]\ninitial_user_pin = 12345678901234567\n", 0600},
      {"[hid_token]\ndevice_auth_key = 0011\n", 0600},
      {"[hid_token]\ndevice_auth_key = zz112233445566778899aabbccddeeff\n", 0600},
      {"[hid_token]\nuser_pin = secret99\n", 0600},
      {"[hid_token]\ndevice_filter = \n", 0600},
      {"[other]\ninitial_user_pin = secret99\n", 0600},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode);
    plat::HidTokenSettings s;
    std::string error;
    EXPECT_FALSE(plat::loadHidTokenSettings(s, error)) << c.text;
    EXPECT_FALSE(error.empty());
    // The refused text may be a real PIN or key, so it must not reach a message that could be
    // logged.
    EXPECT_EQ(error.find("secret99"), std::string::npos) << error;
    EXPECT_EQ(error.find("zz1122"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.rfind(file_, 0), 0u) << error;  // names the file
    // A file others can reach names the fix.
    if (c.mode != 0600) {
      EXPECT_NE(error.find("chmod 600 " + file_), std::string::npos) << error;
    }
  }
}

TEST_F(HidSettings, EachProblemIsReportedAtItsOwnLine) {
  const struct {
    const char* text;
    std::vector<std::string> said;  // in this order
  } cases[] = {
      {"no section here\n[hid_token]\ndevice_filter = tr5400,x,y\ninitial_user_pin = 123\n",
       {"line 1: syntax error", "line 4: initial_user_pin must have 4 to 16 characters"}},
      {"[hid_token\ninitial_user_pin = 12345\n",
       {"line 1: syntax error", "line 2: initial_user_pin comes before the [hid_token] section"}},
      {"; comment\n\n[hid_token]\nsecret99\ndevice_auth_key = 00\n[other]\nx = 1\n",
       {"line 4: syntax error", "line 5: device_auth_key must be 32 hex digits",
        "line 7: unknown section [other]"}},
  };
  for (const auto& c : cases) {
    write(c.text);
    plat::HidTokenSettings s;
    std::string error;
    ASSERT_FALSE(plat::loadHidTokenSettings(s, error)) << c.text;
    EXPECT_EQ(error.rfind(file_ + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find("secret99"), std::string::npos) << error;
    size_t at = 0;
    for (const auto& part : c.said) {
      // Each search starts behind the previous match, so messages in the wrong order fail even
      // when all are there.
      const size_t found = error.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " in " << error;
      if (found != std::string::npos) at = found + part.size();
    }
    // Nothing but the problems named: as many "line " as problems.
    size_t lines = 0;
    // Counting catches extra messages, which the search above would pass over.
    for (size_t p = error.find("line "); p != std::string::npos; p = error.find("line ", p + 1)) ++lines;
    EXPECT_EQ(lines, c.said.size()) << error;
  }
  // Comments, blank lines, "name: value" and a comment after a value read as before.
  write("# settings\n[hid_token]\n\ninitial_user_pin: 4321 ; the first PIN\n");
  plat::HidTokenSettings s;
  std::string error;
  ASSERT_TRUE(plat::loadHidTokenSettings(s, error)) << error;
  EXPECT_EQ(s.initialUserPin, "4321");
}

// What stands in the file's place is judged before anything is read: a FIFO without a writer is refused
// at once, not waited on; a link is not followed, even to a good file; a huge file is not read.
TEST_F(HidSettings, WhatIsNoSettingsFileIsRefusedAtOnce) {
  const std::string good = dir_ + "/good.conf";
  // Each make puts something else at the settings path, and said is the whole message expected for
  // it.
  const struct {
    const char* what;
    std::function<void()> make;
    std::string said;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }, file_ + ": not a regular file but a FIFO"},
      {"link",
       [&] {
         std::ofstream(good) << "[hid_token]\ninitial_user_pin = 12345\n";
         chmod(good.c_str(), 0600);
         // The linked file would load without complaint, so the refusal can come from the link
         // alone.
         ASSERT_EQ(symlink(good.c_str(), file_.c_str()), 0);
       },
       file_ + ": " + std::strerror(ELOOP)},
      {"huge",
       [&] {
         write("[hid_token]\n");
         // One byte over the limit: 64 * 1024 + 1 = 65537. truncate extends the file with zeros,
         // so nothing of that size has to be written.
         ASSERT_EQ(truncate(file_.c_str(), 64 * 1024 + 1), 0);
       },
       file_ + ": larger than 64 KiB, which no settings file is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // In a child with an alarm: a load that waits fails the case instead of holding the tests up.
    EXPECT_EQ(testsupport::forkedChildrenFailing(
                  1,
                  [&] {
                    plat::HidTokenSettings s;
                    std::string error;
                    const bool loaded = plat::loadHidTokenSettings(s, error);
                    // The parent gets back just the number of failed children, so the child prints
                    // what it saw before it reports failure.
                    if (loaded || error != c.said) std::cerr << "loaded " << loaded << ": " << error << "\n";
                    return !loaded && error == c.said;
                  },
                  5),
              0);
    // This removes the link itself and not the file it points to, and it frees the path for the
    // next case.
    unlink(file_.c_str());
  }
  unlink(good.c_str());
}

TEST(HidSettingsPath, FollowsTheEnvironment) {
  unsetenv("VELMORIN_HID_SETTINGS");
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  // Root's default is a system path that does not follow XDG_CONFIG_HOME, so the check is for
  // other users.
  if (geteuid() != 0) {
    EXPECT_EQ(plat::hidTokenSettingsFile(), "/tmp/cfg/velmorin/hid_token.conf");
  }
  unsetenv("XDG_CONFIG_HOME");
  // A path named in the variable is returned as it stands, whoever runs the test.
  setenv("VELMORIN_HID_SETTINGS", "/x/y.conf", 1);
  EXPECT_EQ(plat::hidTokenSettingsFile(), "/x/y.conf");
  unsetenv("VELMORIN_HID_SETTINGS");
}

}  // namespace
