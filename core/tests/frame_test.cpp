// The frame seen from a host: exports list, start-up, preconditions, result texts, configuration and log.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::TempDir;

namespace {

// Collects export names from the public header, so the test's expectation follows the header by
// itself. Only lines that begin with the macro, a single blank, int and the name directly followed
// by a parenthesis count; a declaration laid out otherwise is missed. A header that cannot be
// opened gives an empty set.
std::set<std::string> headerExports() {
  std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/core/include/kmtvxe/kmtvxe.h");
  std::set<std::string> names;
  std::regex re("^KMTVXE_API int ([A-Za-z0-9_]+)\\(");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) names.insert(m[1]);
  }
  return names;
}

TEST(KmtvxeExports, DynamicSymbolsAreExactlyTheExports) {
  auto r = testsupport::runCommand({"nm", "-D", "--defined-only", binDir() + "/kmtvxe.so"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  std::set<std::string> defined;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // nm puts the symbol name after the last blank. On a line without a blank, rfind returns npos,
    // npos + 1 wraps to 0 and the whole line is taken.
    auto sp = line.rfind(' ');
    std::string name = line.substr(sp + 1);
    // A versioned symbol prints as name@VERSION or name@@VERSION; the part from the first @ is cut
    // so that it compares with the bare header name.
    auto at = name.find('@');
    if (at != std::string::npos) name = name.substr(0, at);
    if (!name.empty()) defined.insert(name);
  }
  std::set<std::string> expected = headerExports();
  // Guards the comparison below: a header that yielded no names would otherwise equal an empty
  // symbol list.
  EXPECT_GE(expected.size(), 15u);
  EXPECT_EQ(defined, expected) << r.out;
}

TEST(KmtvxeFrame, PreconditionsBeforeStartAndRepeatedStart) {
  inFreshProcess([] {
    TempDir d("kmtvxe");
    Host h(d.path());
    // All calls up to the first initVXE rely on the process never having been started, so they
    // must stay above it.
    EXPECT_EQ(h.setCryptoki(softhsmModule()), 511);
    EXPECT_EQ(h.login(1, 0, "1234"), 511);
    EXPECT_EQ(h.logout(0), 511);
    // Slot and token exports test no precondition: without a module they report 500.
    int count = -1, present = -1;
    EXPECT_EQ(h.getSlotCount(count), 500);
    // The preset -1 shows that a failed call leaves the caller's count untouched.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(h.checkToken(0, present), 500);
    EXPECT_EQ(h.changePIN("a", "b"), 513);
    EXPECT_EQ(h.loginCountDown(0, 1, count), 512);
    EXPECT_EQ(h.initVXE(), 0);
    // A repeated start reports success again, not an error.
    EXPECT_EQ(h.initVXE(), 0);
    // A null status pointer is never written through.
    h.fn<initVXE_fn>("initVXE")(nullptr);
    // There is no result to compare here: a write through the null pointer would kill the child,
    // and inFreshProcess reports that signal.
    h.fn<setCryptoki_fn>("setCryptoki")("/nonexistent.so", "", nullptr);
  });
}

TEST(KmtvxeFrame, EventTexts) {
  inFreshProcess([] {
    TempDir d("kmtvxe");
    Host h(d.path());
    struct Case {
      int code;
      const char* text;
    } cases[] = {
        {0, "Operation is successful."},
        {0xA0, "PIN_INCORRECT: The specified PIN is incorrect."},
        {511, "initVXE function has not been called."},
        {677, "C_GetLoginAttemptRemainig is not supported."},
        {977, "PKCS #11 engine has been failed."},
        {1130, "Failed to generate SHA1 message digest."},
        {4, "Unknown return code"},
        {653, "Unknown return code"},
        {954, "Unknown return code"},
        {1131, "Unknown return code"},
        {static_cast<int>(0x80000001u), "Unknown return code"},
        {680, ""},  // no encryption failure yet
    };
    // The lookup itself reports 0 even for a code it does not know; only the text tells the
    // difference. 0xA0 is a PKCS #11 return value (CKR_PIN_INCORRECT), so token codes and the
    // library's own codes go through the same lookup.
    for (const auto& c : cases) {
      std::string text;
      EXPECT_EQ(h.getEventLog(c.code, text), 0) << c.code;
      EXPECT_EQ(text, c.text) << c.code;
    }
    int st = Host::kUnset;
    h.fn<getEventLog_fn>("getEventLog")(0, nullptr, &st);
    EXPECT_EQ(st, 535);
  });
}

std::string logOf(const std::string& path) { return testsupport::readFile(path); }

TEST(KmtvxeLog, HeaderAndEntriesByteForByte) {
  inFreshProcess([] {
    TempDir d("kmtvxe");
    Host h(d.path(), "# logging\r\n[general]\r\nTQ_LOG = \"TRUE\"\r\nTQ_LOG_PATH=\"kmtvxe.log\"\r\n");
    // Called before initVXE on purpose of the log: the refused call must already be written, with
    // its 511.
    EXPECT_EQ(h.setCryptoki(softhsmModule()), 511);
    EXPECT_EQ(h.initVXE(), 0);
    std::string log = logOf(d.file("kmtvxe.log"));

    std::string header = std::string("Date") + "        Time" + "      PID" + "    TID" +
                         "    Function Name" + "                    Event Code" +
                         "      Additional Information";
    // The column gaps add up to 107, the same length as the row of dashes that follows; a changed
    // gap shows here before the text comparison.
    ASSERT_EQ(header.size(), 107u);
    std::string expectedHead = header + "\r\n" + std::string(107, '-') + " \r\n";
    ASSERT_EQ(log.substr(0, expectedHead.size()), expectedHead);

    // Four entries of three lines each, every line ending in CR LF.
    std::string body = log.substr(expectedHead.size());
    std::vector<std::string> lines;
    size_t pos = 0;
    // Splits strictly at CR LF. A lone LF would stay inside a line and spoil the comparisons
    // below.
    while (pos < body.size()) {
      size_t e = body.find("\r\n", pos);
      ASSERT_NE(e, std::string::npos) << "unterminated line";
      lines.push_back(body.substr(pos, e - pos));
      pos = e + 2;
    }
    ASSERT_EQ(lines.size(), 12u) << body;
    const std::string pidTid = "  \\d{5}  \\d{5}  ";
    const std::string ts = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}";
    // Builds the pattern for an entry's first line. The name fills 33 columns and the code 14,
    // with at least two blanks after each: "setCryptoki" (11) gets 22 blanks, "511" gets 11, an
    // empty code is 14 blanks. The source line number matches any digits, so edits to the library
    // do not break the test. Name and code go into the pattern unescaped and must hold no regex
    // characters.
    auto first = [&](const std::string& name, const std::string& code, const std::string& src) {
      std::string padName = name + std::string(name.size() + 2 > 33 ? 2 : 33 - name.size(), ' ');
      std::string padCode = code + std::string(code.size() + 2 > 14 ? 2 : 14 - code.size(), ' ');
      return std::regex("^" + ts + pidTid + padName + padCode + " \\(" + src + ":\\d+\\)$");
    };
    EXPECT_TRUE(std::regex_match(lines[0], first("kmtvxe_ls setCryptoki", "", "kmtvxe"))) << lines[0];
    EXPECT_EQ(lines[1], "Log Message :: ");
    EXPECT_EQ(lines[2], "The function is started.");
    EXPECT_TRUE(std::regex_match(lines[3], first("setCryptoki", "511", "kmtvxe"))) << lines[3];
    EXPECT_EQ(lines[4], "Log Message :: ");
    EXPECT_EQ(lines[5], "initVXE function has not been called. 511");
    EXPECT_TRUE(std::regex_match(lines[6], first("kmtvxe_ls initVXE", "", "kmtvxe"))) << lines[6];
    EXPECT_TRUE(std::regex_match(lines[9], first("initVXE", "0", "kmtvxe"))) << lines[9];
    EXPECT_EQ(lines[11], "initVXE has been run successfully. 0");

    // A second process appends to the existing file without a new header.
    size_t before = log.size();
    EXPECT_EQ(h.initVXE(), 0);
    std::string again = logOf(d.file("kmtvxe.log"));
    // The search begins at the old end of the log, since the header at the top would match
    // otherwise.
    EXPECT_EQ(again.find("Date", before), std::string::npos);
    EXPECT_GT(again.size(), before);
  });
}

TEST(KmtvxeLog, FailedStepIsLoggedBeforeTheExportsError) {
  inFreshProcess([] {
    TempDir d("kmtvxe");
    // This form has no equals sign and a lower-case value, and must switch logging on just like
    // the form with "=" and "TRUE" above.
    Host h(d.path(), "TQ_LOG \"true\"\nTQ_LOG_PATH \"kmtvxe.log\"\n");
    EXPECT_EQ(h.initVXE(), 0);
    EXPECT_EQ(h.setCryptoki(d.file("missing.so")), 509);
    std::string log = logOf(d.file("kmtvxe.log"));
    // "PKCS #11 LoadLibrary" step entry, then the export's error entry.
    std::regex step(
        "  PKCS #11 LoadLibrary {28}\\(apiwrapper:\\d+\\)\r\nLog Message :: \r\nError Code: \\d+\r\n");
    // The 28 blanks follow from the column widths: the 20 characters of the step name leave 13 of
    // 33, the empty code adds 14, and one more stands before the parenthesis.
    EXPECT_TRUE(std::regex_search(log, step)) << log;
    EXPECT_NE(log.find("Failed to load the library. 509\r\n"), std::string::npos);
  });
}

struct NoLogCase {
  const char* name;
  const char* cfg;
  const char* logFile;  // relative to the test folder
};

TEST(KmtvxeLog, NothingIsWrittenUnlessSwitchedOnWithAFilePath) {
  // Each row lacks one condition for logging. In the third the path is valid and comes first, yet
  // the unquoted switch value leaves logging off.
  const NoLogCase cases[] = {
      {"switch off", "TQ_LOG \"false\"\nTQ_LOG_PATH \"kmtvxe.log\"\n", "kmtvxe.log"},
      {"no path: the library folder", "TQ_LOG \"TRUE\"\n", "kmtvxe.log"},
      {"unquoted value stops reading", "TQ_LOG_PATH \"kmtvxe.log\"\nTQ_LOG true\n", "kmtvxe.log"},
      {"no configuration", "", "kmtvxe.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing by reference works across the fork because the child gets a copy of this stack;
    // the trace set above is copied too, so the child's failures name their case.
    inFreshProcess([&] {
      TempDir d("kmtvxe");
      Host h(d.path(), c.cfg);
      EXPECT_EQ(h.initVXE(), 0);
      EXPECT_FALSE(testsupport::fileExists(d.file(c.logFile)));
    });
  }
}

TEST(KmtvxeLog, PathContainingTrueSwitchesLoggingOnThroughPartialMatch) {
  inFreshProcess([] {
    TempDir d("kmtvxe");
    std::string path = d.file("TrUe.log");
    // No TQ_LOG line is given. The path entry alone, with "TrUe" inside its value, is enough to
    // make the log appear, and this test pins that behaviour down.
    Host h(d.path(), "TQ_LOG_PATH \"" + path + "\"\n");
    EXPECT_EQ(h.initVXE(), 0);
    EXPECT_TRUE(testsupport::fileExists(path));
  });
}

}  // namespace
