// The frame's internals linked in directly: configuration grammar, result texts, event records, the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "frame/config.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "plat/eventlog.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe;
using testsupport::TempDir;

namespace {

// One configuration text with the code its reading returns and the key and value pairs it leaves,
// in file order and with repeated keys kept.
struct GrammarCase {
  const char* name;
  const char* text;
  int result;
  std::vector<std::pair<std::string, std::string>> entries;  // key, value of non-comment entries
};

TEST(KmtvxeConfigFile, Grammar) {
  // Line breaks inside a value come out as CR LF although the files here use LF. An opening quote
  // at the end of its line adds no break when more lines follow, yet the break is kept when the
  // very next line closes the value. A line without an opening quote stops the reading with 674: A
  // stays, and C is not reached.
  const GrammarCase cases[] = {
      {"separators",
       "A \"1\"\nB=\"2\"\n  C = \"3\"\nD=  = \"4\"\n",
       0,
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
      {"text after the closing quote stays", "K \"v\" b\n", 0, {{"K", "v b"}}},
      {"comments, sections, empty lines and bare keys", "#c\n[s]\n\nBARE\nK \"v\"\n", 0, {{"K", "v"}}},
      {"continued value", "K \"one\ntwo\nthree\"\n", 0, {{"K", "one\r\ntwo\r\nthree"}}},
      {"continuation from an empty start", "K \"\nfirst\nlast\"\n", 0, {{"K", "first\r\nlast"}}},
      {"closing line right after an empty start", "K \"\nend\"\n", 0, {{"K", "\r\nend"}}},
      {"unclosed value runs to the end", "K \"a\nb\n", 0, {{"K", "a\r\nb"}}},
      {"missing opening quote", "A \"1\"\nB 2\nC \"3\"\n", 674, {{"A", "1"}}},
      {"CR LF lines", "A \"1\"\r\nB \"2\"\r\n", 0, {{"A", "1"}, {"B", "2"}}},
      {"repeated keys", "A \"1\"\nA \"2\"\n", 0, {{"A", "1"}, {"A", "2"}}},
  };
  TempDir d("kmtvxe-cfg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so a match also shows that a new read drops the entries
    // of the one before.
    testsupport::writeFile(d.file("k.cfg"), c.text);
    EXPECT_EQ(readConfigFile(d.file("k.cfg")), c.result);
    std::vector<std::pair<std::string, std::string>> got;
    // Comments and sections are entries too, told apart by their flags, and have to be skipped
    // before comparing.
    for (const auto& e : configEntries())
      if (!e.comment && !e.section) got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, c.entries);
  }
}

TEST(KmtvxeConfigFile, OverlongLineEndsReading) {
  TempDir d("kmtvxe-cfg");
  // The line for B is over 10,000 characters long. Reading ends there without an error code, so
  // the lost C shows only in the number of entries.
  testsupport::writeFile(d.file("k.cfg"), "A \"1\"\nB \"" + std::string(10000, 'x') + "\"\nC \"3\"\n");
  EXPECT_EQ(readConfigFile(d.file("k.cfg")), 0);
  ASSERT_EQ(configEntries().size(), 1u);
  EXPECT_EQ(configEntries()[0].key, "A");
}

TEST(KmtvxeConfigFile, MissingFileAndRememberedPath) {
  TempDir d("kmtvxe-cfg");
  // This failed read is the one that sets the path: the file is created afterwards, and the empty
  // path below then finds it.
  EXPECT_EQ(readConfigFile(d.file("none.cfg")), 672);
  testsupport::writeFile(d.file("none.cfg"), "A \"1\"\n");
  EXPECT_EQ(readConfigFile(""), 0);  // the remembered path
  EXPECT_EQ(configEntries().size(), 1u);
}

TEST(KmtvxeConfigFile, ExactAndPartialLookups) {
  TempDir d("kmtvxe-cfg");
  testsupport::writeFile(d.file("k.cfg"),
                         "#TQ_LOG \"no\"\nTQ_LOG_PATH \"p\"\nX_TQ_LOG \"q\"\nTQ_LOG \"true\"\n");
  ASSERT_EQ(readConfigFile(d.file("k.cfg")), 0);
  std::string out;
  // An exact match wins even though TQ_LOG_PATH, which also contains the key, comes earlier in the
  // file.
  EXPECT_EQ(getConfigValue("TQ_LOG", out), 0);
  EXPECT_EQ(out, "true");
  // With no key equal to "LOG", the values of the keys that contain it are joined with ";" in file
  // order, and 673 marks the partial result. The commented line adds nothing, so "no" is absent.
  EXPECT_EQ(getConfigValue("LOG", out), 673);
  EXPECT_EQ(out, "p;q;true");
  EXPECT_EQ(getConfigValue("", out), 673);
  EXPECT_EQ(getConfigValue("NONE", out), 673);
  EXPECT_EQ(out, "");
}

TEST(KmtvxeConfigFile, PathBesideTheModule) {
  // The name is cut at its first dot, so "kmtvxe.x.so" becomes "kmtvxe.cfg", while a dot in the
  // folder name is left alone.
  EXPECT_EQ(configPathFor("/opt/lib/kmtvxe.so"), "/opt/lib/kmtvxe.cfg");
  EXPECT_EQ(configPathFor("/opt/lib.d/kmtvxe.x.so"), "/opt/lib.d/kmtvxe.cfg");
}

// Generated from the same table as the enum and the texts: every name has its value, every text is the
// one its code answers with, no value has two rows, and an alias names its target's value.
TEST(ResultCodes, TableNamesValuesAndTexts) {
  // Filled by the row macro below; emplace refuses a value it already holds, which is how a
  // duplicate is found.
  std::map<int, std::string> rows;
// Codes from kSoftwareRsaPkcs1Failed to kSoftwareRsaRawFailed skip the text check, as their
// message depends on the last failure detail. A row with a null text expects the unknown-code
// text.
#define KMTVXE_RESULT_ROW(name, value, text)                                                    \
  {                                                                                             \
    SCOPED_TRACE(#name);                                                                        \
    EXPECT_EQ(static_cast<int>(name), value);                                                   \
    EXPECT_TRUE(rows.emplace(value, #name).second) << "value " << value << " twice";            \
    if ((value) < kSoftwareRsaPkcs1Failed || (value) > kSoftwareRsaRawFailed) {                 \
      EXPECT_EQ(errorMessage(value), text ? std::string(text) : std::string(kUnknownCodeText)); \
    }                                                                                           \
  }
// Aliases stay out of rows, where their shared value would count as a duplicate.
#define KMTVXE_RESULT_ALIAS_ROW(name, target) \
  EXPECT_EQ(static_cast<int>(name), static_cast<int>(target)) << #name;
  KMTVXE_RESULT_CODES(KMTVXE_RESULT_ROW, KMTVXE_RESULT_ALIAS_ROW)
#undef KMTVXE_RESULT_ROW
#undef KMTVXE_RESULT_ALIAS_ROW
  EXPECT_EQ(errorMessage(4), kUnknownCodeText);
}

TEST(ResultCodes, DsoReasons) {
  // Reasons from 100 to 117 fit reason + 860, so 105 gives 965. Those outside, here 0, 99 and 118,
  // fall back to 977, which is also what 117 gives.
  struct {
    unsigned long reason;
    int code;
  } cases[] = {{99, 977}, {100, 960}, {105, 965}, {117, 977}, {118, 977}, {0, 977}};
  for (const auto& c : cases) EXPECT_EQ(dsoReasonToCode(c.reason), c.code) << c.reason;
}

TEST(ResultCodes, EncryptionFailureText) {
  // Has to come before the first setCryptFailureDetail: the text is empty only while no detail is
  // set.
  EXPECT_EQ(errorMessage(681), "");
  setCryptFailureDetail("bad padding");
  EXPECT_EQ(errorMessage(680), "Encryption is fialed due to:: bad padding");
  EXPECT_EQ(errorMessage(682), errorMessage(680));

  // The export hands out at most what the caller's 4,096 bytes hold, terminator included.
  setCryptFailureDetail(std::string(5000, 'x'));
  // Eight guard bytes follow the 4,096. The detail alone is 5,000 long, so the text is cut to
  // 4,095 characters with the terminator at index 4095, and the guards must survive.
  std::string room(4096 + 8, '#');
  int st = -1;
  getEventLog(681, &room[0], &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(room.find('\0'), 4095u);
  EXPECT_EQ(room.substr(4096), std::string(8, '#'));
}

}  // namespace

namespace {

TEST(EventLogRecord, LibrarySourceTypeCategoryIdAndText) {
  TempDir d("kmtvxe-ev");
  // Set just around the one write, so that later events in this process do not go to a file in
  // this test's folder.
  setenv("VELMORIN_EVENTLOG_FILE", d.file("events").c_str(), 1);
  writeEventLog("token 1234 removed");
  unsetenv("VELMORIN_EVENTLOG_FILE");
  std::string line = testsupport::readFile(d.file("events"));
  ASSERT_FALSE(line.empty());
  line.pop_back();
  plat::EventRecord r;
  ASSERT_TRUE(plat::parseEventLine(line, r)) << line;
  EXPECT_EQ(r.source, "KMTVXE LS DLL");
  EXPECT_EQ(r.type, 4);
  EXPECT_EQ(r.category, 3);
  EXPECT_EQ(r.eventId, 0x40000103u);
  EXPECT_EQ(r.data, "token 1234 removed");
}

}  // namespace

namespace {

// Exports wait for a lock held by another thread, and the holder itself can call them (recursive lock).
TEST(ApiMutex, SerialisesExportsAndIsRecursive) {
  // This flag and the thread are declared outside the block so that the join comes after both
  // locks are released. Joining inside it would deadlock, with the worker waiting for the lock and
  // the holder for the worker.
  std::atomic<bool> done{false};
  std::thread other;
  {
    ApiLock held;
    ApiLock again;  // the same thread takes it once more
    int st = -1;
    char text[4096];
    getEventLog(0, text, &st);
    EXPECT_EQ(st, 0);
    // The worker sets done after its export has returned, so the flag turning true means the
    // export got through the lock.
    other = std::thread([&] {
      int s = -1;
      char t[4096];
      getEventLog(511, t, &s);
      done = true;
    });
    // Gives the worker time to reach the lock. A worker that starts late also leaves done false,
    // so slow scheduling cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // cannot finish while the lock is held, however long it waits
  }
  other.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
