// The scripted dialogs: lines used in order across dialogs, sorted lists, questions and the end of
// the script.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "plat/dialog.h"
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

plat::DialogSpec spec(bool sorted) {
  plat::DialogSpec s;
  s.title = "Panel";
  s.controls = {{1, sorted ? plat::ControlKind::SortedDropDown : plat::ControlKind::DropDown, "", ""},
                {2, plat::ControlKind::PasswordEdit, "", ""},
                {3, plat::ControlKind::Button, "OK", "ok"},
                {4, plat::ControlKind::Button, "Close", "close"}};
  return s;
}

}  // namespace

TEST(ScriptedDialogs, AnswerFromTheScriptInOrder) {
  char folder[] = "/tmp/plat-dialog-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/s";
  std::ofstream(script)
      << ("# two dialogs\nchoose-data 7\npin 1234\npress ok\nchoose 0\npress close\n"
          "answer no\npress 4\nanswer yes\n");
  setenv("VELMORIN_DIALOG_SCRIPT", script.c_str(), 1);
  std::vector<std::string> seen;
  plat::DialogHandlers h;
  h.onInit = [](plat::DialogView& v) {
    v.addItem(1, "b line", 7);
    v.addItem(1, "A line", 3);
    v.addItem(1, "...prompt", -1);
  };
  h.onCommand = [&](plat::DialogView& v, int id) {
    seen.push_back(std::to_string(id) + ":" + v.text(2) + ":" + std::to_string(v.selectedData(1)) + ":" +
                   v.itemText(1, 0));
    if (id == 3 || v.question("Close", "Sure?")) v.close();
  };
  ASSERT_TRUE(plat::runDialog(spec(true), h));
  ASSERT_TRUE(plat::runDialog(spec(false), h));
  // Sorted: "...prompt", "A line", "b line"; unsorted keeps the order of adding.
  EXPECT_EQ(seen, (std::vector<std::string>{"3:1234:7:...prompt", "4::7:b line", "4::7:b line"}));
  std::string t = slurp(script + ".log");
  EXPECT_NE(t.find("question Close: Sure? -> no"), std::string::npos) << t;
  EXPECT_NE(t.find("question Close: Sure? -> yes"), std::string::npos) << t;

  // A script that has run out closes the dialog, its questions answered yes.
  bool asked = false;
  h.onCloseRequest = [&](plat::DialogView& v) {
    asked = v.question("Close", "Sure?");
    if (asked) v.close();
  };
  ASSERT_TRUE(plat::runDialog(spec(true), h));
  EXPECT_TRUE(asked);
  unsetenv("VELMORIN_DIALOG_SCRIPT");
  // No script and no window backend: no dialog can be shown.
  EXPECT_FALSE(plat::runDialog(spec(true), h));
  EXPECT_EQ(plat::sortedPosition({"a", "C"}, "b"), 1);
  std::remove(script.c_str());
  std::remove((script + ".log").c_str());
  rmdir(folder);
}

TEST(ScriptedDialogs, AWarningBoxIsRecordedAndTakesNoScriptLine) {
  char folder[] = "/tmp/plat-dialog-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/s";
  std::ofstream(script) << "press ok\n";
  setenv("VELMORIN_DIALOG_SCRIPT", script.c_str(), 1);
  EXPECT_TRUE(plat::showWarningBox("", "Reboot soon. "));
  bool pressed = false;
  plat::DialogHandlers h;
  h.onCommand = [&](plat::DialogView& v, int id) {
    pressed = id == 3;
    v.close();
  };
  ASSERT_TRUE(plat::runDialog(spec(false), h));
  EXPECT_TRUE(pressed);
  EXPECT_EQ(slurp(script + ".log").rfind("message : Reboot soon. \n", 0), 0u);
  unsetenv("VELMORIN_DIALOG_SCRIPT");
  // Without a script or a window backend nothing can be shown.
  EXPECT_FALSE(plat::showWarningBox("", "x"));
  std::remove((script + ".log").c_str());
  std::remove(script.c_str());
  rmdir(folder);
}

// A person who named a script that cannot be read, or who runs without windows, reads why on standard
// error; the dialog itself closes unanswered, or cannot be shown.
TEST(ScriptedDialogs, AnUnreadableScriptOrNoWindowsIsSaid) {
  const std::string missing = "/nonexistent-velmorin/answers";
  setenv("VELMORIN_DIALOG_SCRIPT", missing.c_str(), 1);
  testing::internal::CaptureStderr();
  bool closedAsked = false;
  plat::DialogHandlers h;
  h.onCloseRequest = [&](plat::DialogView& v) {
    closedAsked = true;
    v.close();
  };
  EXPECT_TRUE(plat::runDialog(spec(false), h));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closedAsked);
  EXPECT_NE(said.find(": the dialog script " + missing +
                      " (VELMORIN_DIALOG_SCRIPT) cannot be read (No such file or directory): every dialog is "
                      "closed unanswered\n"),
            std::string::npos)
      << said;
  unsetenv("VELMORIN_DIALOG_SCRIPT");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(plat::runDialog(spec(false), h));
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(": no dialog can be shown: this program has no windows; set VELMORIN_DIALOG_SCRIPT"),
            std::string::npos)
      << said;
}
