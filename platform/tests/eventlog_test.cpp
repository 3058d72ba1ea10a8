/*
 * Tests the event log by writing records through reportEvent into a scratch file and reading the
 * lines back with parseEventLine. A record is one line of tab-separated fields with the data last,
 * so the tests check both the written form and that parsing restores the original bytes. The
 * fixture names the file through VELMORIN_EVENTLOG_FILE; the tests outside it clear that variable
 * or just parse.
 */
#include "plat/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/events.log";
    setenv("VELMORIN_EVENTLOG_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORIN_EVENTLOG_FILE");
    // The file goes first, since rmdir removes an empty folder only.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  std::string dir_, path_;
};

TEST_F(EventLogFile, RecordsAppendOneLineEachAndRoundTrip) {
  const char text[] = "token removed\tnow\n";  // tabs and newlines must not break the line format
  // sizeof counts the closing zero of the text; the parsed data below must come back without it.
  ASSERT_TRUE(plat::reportEvent("KMTVXE LS DLL", plat::kEventInformation, 3, 0x40000103, text, sizeof text));
  unsigned char bin[] = {0x00, 0xff, 0x10};
  ASSERT_TRUE(plat::reportEvent("other", plat::kEventError, 0, 7, bin, sizeof bin));
  // A null pointer with a length of 5 still makes a record, with empty data.
  ASSERT_TRUE(plat::reportEvent("empty", plat::kEventWarning, 1, 1, nullptr, 5));

  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  plat::EventRecord r;
  ASSERT_TRUE(plat::parseEventLine(l[0], r));
  EXPECT_EQ(r.source, "KMTVXE LS DLL");
  EXPECT_EQ(r.type, 4);
  EXPECT_EQ(r.category, 3);
  EXPECT_EQ(r.eventId, 0x40000103u);
  EXPECT_EQ(r.pid, static_cast<long>(getpid()));
  EXPECT_EQ(r.data, "token removed\tnow\n");  // the text, without its closing zero
  EXPECT_NE(l[0].find("\t0x40000103\t"), std::string::npos);

  ASSERT_TRUE(plat::parseEventLine(l[1], r));
  // The length is given because the data begins with a zero byte, where a plain literal would end.
  EXPECT_EQ(r.data, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(r.type, 1);

  ASSERT_TRUE(plat::parseEventLine(l[2], r));
  EXPECT_EQ(r.data, "");
}

// A person reads the file with cat or tail -f: each record's text stands as text on its own line, and
// only what a terminal would not show plainly (or what would break the line) is escaped.
TEST_F(EventLogFile, TextIsReadableAsTextAndOnlyTheUnprintableIsEscaped) {
  struct Case {
    std::string data, written;
  } cases[] = {
      {"Mirabex Web API instance already exists", "Mirabex Web API instance already exists"},
      {"line 3: TQ_HTTP=true", "line 3: TQ_HTTP=true"},
      {"two\r\nlines\tand a tab", "two\\r\\nlines\\tand a tab"},
      {"C:\\path", "C:\\\\path"},
      {"bell \x07 esc \x1b[31m del \x7f", "bell \\x07 esc \\x1b[31m del \\x7f"},
      {"caf\xc3\xa9 \xd8\xaa\xd9\x88\xda\xa9\xd9\x86",
       "caf\xc3\xa9 \xd8\xaa\xd9\x88\xda\xa9\xd9\x86"},  // UTF-8 as is
      {"bad \xc3 utf8 \xff", "bad \\xc3 utf8 \\xff"},
      {"C1 \xc2\x9b", "C1 \\xc2\\x9b"},  // a control in UTF-8 form
      {std::string("inner\0zero", 10), "inner\\x00zero"},
  };
  for (const Case& c : cases) {
    // One closing zero is added to each text and must be dropped on writing. A zero inside is
    // kept: "inner", zero, "zero" is written as inner\x00zero.
    std::string withZero = c.data + std::string(1, '\0');
    ASSERT_TRUE(plat::reportEvent("src", plat::kEventInformation, 3, 1, withZero.data(), withZero.size()));
  }
  auto l = lines();
  ASSERT_EQ(l.size(), std::size(cases));
  for (size_t i = 0; i < l.size(); ++i) {
    SCOPED_TRACE(cases[i].written);
    ASSERT_NE(l[i].rfind('\t'), std::string::npos);
    // Tabs in the data are written as \t, so the last real tab of a line is the one before the
    // data field.
    EXPECT_EQ(l[i].substr(l[i].rfind('\t') + 1), cases[i].written);
    plat::EventRecord r;
    ASSERT_TRUE(plat::parseEventLine(l[i], r));
    EXPECT_EQ(r.data, cases[i].data);
  }
}

TEST_F(EventLogFile, UnwritableFileIsReported) {
  // The parent folders do not exist, so the file cannot be created and the call must return false.
  setenv("VELMORIN_EVENTLOG_FILE", (dir_ + "/missing/dir/x.log").c_str(), 1);
  EXPECT_FALSE(plat::reportEvent("src", plat::kEventInformation, 0, 0, "x", 2));
}

TEST(EventLog, SyslogOnlyWhenNoFileIsSet) {
  unsetenv("VELMORIN_EVENTLOG_FILE");
  EXPECT_TRUE(plat::reportEvent("src", plat::kEventInformation, 0, 0, "x", 2));
}

TEST(EventLog, MalformedLinesAreRejected) {
  plat::EventRecord r;
  // In order: an empty line, too few fields, a lone backslash at the end, \x with digits that are
  // not hex, \x with one digit, an unknown escape, a process ID that is no number, and a tab that
  // starts an extra field.
  for (const char* bad :
       {"", "a\tb", "t\t1\ts\t4\t3\t0x1\tab\\", "t\t1\ts\t4\t3\t0x1\t\\xzz", "t\t1\ts\t4\t3\t0x1\t\\x1",
        "t\t1\ts\t4\t3\t0x1\t\\q", "t\tx\ts\t4\t3\t0x1\t", "t\t1\ts\t4\t3\t0x1\t00\textra"}) {
    EXPECT_FALSE(plat::parseEventLine(bad, r)) << bad;
  }
  EXPECT_TRUE(plat::parseEventLine("t\t1\ts\t4\t3\t0x1\t", r));
  EXPECT_TRUE(plat::parseEventLine("t\t1\ts\t4\t3\t0x1\tplain text", r));
  EXPECT_EQ(r.data, "plain text");
}

}  // namespace
