// Draws each panel offscreen in English and Persian and saves it as PNG under the build folder, with
// the lists filled as a walk over two tokens leaves them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app.h"
#include "plat/dialog_qt.h"
#include "testsupport/tempdir.h"
#include "testsupport/testsupport.h"
#include "tq_dialogs.h"

using namespace webapi;

// Font and toolkit caches of the system libraries live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libQt6\nleak:libfreetype\n";
}

namespace {

void fillTable() {
  App& a = app();
  const char* rows[][3] = {{"cert:Alice", "AA01", "0)Token A::SN0001"},
                           {"cert:Bob", "BB02", "1)Token A::SN0001"},
                           {"cert:Carol", "CC03", "1)Token B::SN0002"}};
  const char* names[] = {"Alice Example", "Bob Example", "کارول نمونه"};
  for (int i = 0; i < 3; ++i) {
    a.entries[i] = CertificateEntry();
    a.entries[i].certificate = rows[i][0];
    a.entries[i].keyId = rows[i][1];
    a.entries[i].tokenText = rows[i][2];
    a.entries[i].displayText =
        std::to_string(i) + ")" + names[i] + "-Token " + (i < 2 ? "A::SN0001" : "B::SN0002");
    a.entries[i].slotId = i < 2 ? 0 : 1;
  }
  a.entryCount = 3;
  a.tokenCount = 2;
}

}  // namespace

TEST(DialogPictures, EveryPanelInBothLanguages) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Pictures of the test's own: a folder of the build tree would outlive the run.
  testsupport::TempDir pictures("webapi-dialogs");
  const std::string dir = pictures.path();
  fillTable();
  const std::string display =
      " Message Digest Algorithm: SHA256\n ---------------------------------------- \n Hash OID: "
      "3031300D060960864801650304020105000420 \n ---------------------------------------- \n TBS Digest: "
      "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n "
      "---------------------------------------- "
      "\n TBS: hello";
  struct {
    Panel panel;
    const char* name;
  } panels[] = {{Panel::Login, "login"},
                {Panel::SelectCertificate, "select"},
                {Panel::Signature, "signature"},
                {Panel::Wait, "wait"}};
  for (bool english : {true, false}) {
    app().dialogLanguage = english ? "en" : "fa";
    for (const auto& p : panels) {
      std::string png = dir + "/" + p.name + (english ? "-en" : "-fa") + ".png";
      auto spec = panelSpec(p.panel, english);
      auto handlers = panelHandlers(p.panel, "", display);
      ASSERT_TRUE(plat::renderDialogPng(spec, handlers, png)) << png;
      struct stat st {};
      ASSERT_EQ(stat(png.c_str(), &st), 0);
      EXPECT_GT(st.st_size, 1000) << png;
    }
  }
}
