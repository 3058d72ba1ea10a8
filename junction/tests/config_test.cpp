// The configuration reader's line rules, for texts held in memory and for the file.
#include <gtest/gtest.h>

#include "config.h"
#include "testsupport/testsupport.h"

using junction::ConfigReader;
using junction::parseConfigText;
using junction::readModuleList;

namespace {

TEST(JunctionConfig, ModuleListFromText) {
  const struct {
    const char* text;
    std::vector<std::string> modules;
  } cases[] = {
      {"[Cryptoki]\nLIBRARY_0=/a.so\nLIBRARY_1=/b.so\n", {"/a.so", "/b.so"}},
      {"[Cryptoki]\r\nLIBRARY_0=/a.so\r\n\r\nLIBRARY_1=/b.so\r\n", {"/a.so", "/b.so"}},
      {"[cryptoki]\nlibrary_0 = /a.so\n", {"/a.so"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so\nLIBRARY_2=/c.so\n", {"/a.so"}},
      {"[Cryptoki]\nLIBRARY_1=/b.so\n", {}},
      {"", {}},
      // A key given twice, or empty, names no module; the list goes on after it.
      {"[Cryptoki]\nLIBRARY_0=/a.so\nlibrary_0=/b.so\nLIBRARY_1=/c.so\n", {"", "/c.so"}},
      {"[Cryptoki]\nLIBRARY_0=\nLIBRARY_1=/c.so\n", {"", "/c.so"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so\n  more\n", {"/a.so\nmore"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so ; comment\nLIBRARY_1=/b;c.so\n", {"/a.so", "/b;c.so"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so\nLIBRARY_1=UNKNOWN\nLIBRARY_2=/c.so\n", {"/a.so"}},
      {"\xEF\xBB\xBF[Cryptoki]\nbad line\nLIBRARY_0=/a.so\n", {"/a.so"}},
      {"[Cryptoki]\nLIBRARY_0 : /a.so\n", {"/a.so"}},
      {"[Cryptoki ; no close\nLIBRARY_0=/a.so\n", {}},
      // Carriage returns alone do not end lines: the one line is bad, not a header followed by a key.
      {"[Cryptoki]\rLIBRARY_0=/a.so\r", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readModuleList(*parseConfigText(c.text)), c.modules) << c.text;
}

// No line is ever cut: a long path stays whole, and text inside a long comment never becomes a key.
TEST(JunctionConfig, LongLinesAreReadWhole) {
  const std::string longPath = "/" + std::string(300, 'p') + ".so";
  const std::string comment = "; " + std::string(197, 'c') + "LIBRARY_1=/hidden.so";
  const std::string text =
      "[Cryptoki]\nLIBRARY_0=" + longPath + "\n" + comment + "\n[LOG]\nPATH=" + longPath + "\n";
  auto r = parseConfigText(text);
  EXPECT_EQ(r->parseError(), 0);
  EXPECT_EQ(readModuleList(*r), std::vector<std::string>{longPath});
  EXPECT_EQ(r->get("log", "path", ""), longPath);

  testsupport::TempDir d("junction");
  testsupport::writeFile(d.file("j.cfg"), text);
  auto f = ConfigReader::fromFile(d.file("j.cfg"));
  EXPECT_EQ(f->parseError(), 0);
  EXPECT_EQ(readModuleList(*f), std::vector<std::string>{longPath});
  EXPECT_EQ(ConfigReader::fromFile(d.file("missing.cfg"))->parseError(), -1);
}

TEST(JunctionConfig, ValuesBooleansAndBadLineNumbers) {
  auto r = parseConfigText(
      "[LOG]\nACTIVE=maybe\nMULTI_LOG_FILE=YeS\nPATH=/l.log  ; a comment\n\nbad\n[X]\nk=\n k2\na:b=c\n");
  EXPECT_TRUE(r->getBoolean("LOG", "ACTIVE", true));
  EXPECT_FALSE(r->getBoolean("LOG", "ACTIVE", false));
  EXPECT_TRUE(r->getBoolean("log", "multi_log_file", false));
  EXPECT_EQ(r->get("LOG", "PATH", ""), "/l.log");
  // An empty first value takes no line feed; "=" is looked for before ":".
  EXPECT_EQ(r->get("X", "k", "?"), "k2");
  EXPECT_EQ(r->get("X", "a:b", "?"), "c");
  EXPECT_FALSE(r->hasValue("X", "a"));
  // The text skips its empty lines in the count; the file counts every line.
  EXPECT_EQ(r->parseError(), 5);
  EXPECT_EQ(r->badLines(), 1);
  EXPECT_EQ(r->firstBadLine(), "line 5: neither a section header nor a KEY=value pair");
  testsupport::TempDir d("junction");
  testsupport::writeFile(d.file("j.cfg"), "[LOG]\n\n\nbad\n[Cryptoki\nx\ry=1\n");
  auto f = ConfigReader::fromFile(d.file("j.cfg"));
  EXPECT_EQ(f->parseError(), 4);
  EXPECT_EQ(f->badLines(), 3);
  // A key given twice: neither value is used, whatever the letter case of each.
  auto twice = parseConfigText("[LOG]\nPATH=/a.log\nACTIVE=false\n[log]\npath=/b.log\n  more\n");
  EXPECT_TRUE(twice->givenTwice("LOG", "PATH"));
  EXPECT_EQ(twice->get("LOG", "PATH", "default"), "default");
  EXPECT_FALSE(twice->givenTwice("LOG", "ACTIVE"));
  EXPECT_FALSE(twice->getBoolean("LOG", "ACTIVE", true));
  ASSERT_EQ(twice->keys().size(), 2u);
  EXPECT_EQ(twice->keys()[0].name, "PATH");
  EXPECT_EQ(twice->keys()[0].lines, (std::vector<int>{2, 5}));
  EXPECT_EQ(twice->keys()[1].lines, (std::vector<int>{3}));
  // A name is kept to 49 characters for its continuation lines: the cut name gets the line too.
  for (const auto& k : parseConfigText("[X]\n" + std::string(60, 'k') + "=1\n  more\n")->keys())
    EXPECT_FALSE(k.lines.empty()) << k.name;
  // The keys a configuration gives, with the line of each.
  EXPECT_EQ(parseConfigText("[A]\nk=1\n\n[B]\nj=2\n[a]\nK=3\n")->keysOf("a"),
            (std::vector<std::pair<std::string, int>>{{"k", 2}}));
}

}  // namespace
