// The module list read from a configuration text.
#include <gtest/gtest.h>

#include "config.h"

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
      {"[Cryptoki]\nLIBRARY_0=/a.so\nLIBRARY_0=/b.so\n", {"/a.so\n/b.so"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so\n  more\n", {"/a.so\nmore"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so ; comment\nLIBRARY_1=/b;c.so\n", {"/a.so", "/b;c.so"}},
      {"[Cryptoki]\nLIBRARY_0=/a.so\nLIBRARY_1=UNKNOWN\nLIBRARY_2=/c.so\n", {"/a.so"}},
      {"\xEF\xBB\xBF[Cryptoki]\nbad line\nLIBRARY_0=/a.so\n", {"/a.so"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readModuleList(*parseConfigText(c.text)), c.modules) << c.text;
}

}  // namespace
