// The program itself, run as a process from a script, with its token module beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "manager_fixture.h"
#include "testsupport/process.h"

namespace {

using tokman_test::ManagerTest;

class ProgramTest : public ManagerTest {
 protected:
  // The program copied beside the module, as it is installed.
  std::string install() {
    std::string exe = dir_->file("Tovelin_Token_Manager");
    testsupport::writeFile(exe,
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/Tovelin_Token_Manager"));
    chmod(exe.c_str(), 0755);
    return exe;
  }
  testsupport::CommandResult run(const std::string& exe, const std::string& script,
                                 const std::string& arg = "") {
    std::string path = dir_->file("script.txt");
    testsupport::writeFile(path, script);
    std::vector<std::string> argv = {exe};
    if (!arg.empty()) argv.push_back(arg);
    return testsupport::runCommand(argv, "", {{"VELMORIN_DIALOG_SCRIPT", path}});
  }
  std::string transcript() { return testsupport::readFile(dir_->file("script.txt.log")); }
};

TEST_F(ProgramTest, LogsInFromAScriptAndShowsTheWindowState) {
  sim_->attach(token("a", "Scripted"));
  std::string exe = install();
  auto r = run(exe,
               "form ok 1003=123\n"
               "form ok 1003=12345678\n"
               "command 101\n"
               "dump\n",
               "1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string t = transcript();
  EXPECT_NE(t.find("message Login error: The entered pincode is too short\\r\\n"), std::string::npos) << t;
  EXPECT_NE(t.find("token 0 Scripted | Logged in"), std::string::npos) << t;
  EXPECT_NE(t.find("button 101 on Log out"), std::string::npos) << t;
  // Every button with its label, the admin tools' too.
  EXPECT_NE(t.find("button 104 on Display objects"), std::string::npos) << t;
  EXPECT_NE(t.find("button 201 on Clear token"), std::string::npos) << t;
  EXPECT_NE(t.find("button 203 on Change SO pincode"), std::string::npos) << t;
  EXPECT_EQ(t.find("12345678"), std::string::npos);  // no PIN in the transcript
}

// A script line the program cannot follow is named on standard error with the reason, and the program
// ends with 4: every bad line is found before anything runs, so such a script does nothing.
TEST_F(ProgramTest, BadScriptLinesAreEachNamedAndNothingRuns) {
  sim_->attach(token("a", "Checked"));
  std::string exe = install();
  auto r = run(exe,
               "# a comment and a blank line are fine\n"
               "\n"
               "frobnicate now\n"
               "command 999\n"
               "select 7\n"
               "answer maybe\n"
               "form ok 1003\n"
               "command 201\n"
               "wait-events many\n"
               "dump extra\n"
               "form ok 1003=12345678\n"
               "command 101\n"
               "dump\n");
  EXPECT_EQ(r.exitCode, 4) << r.describe();
  const std::string at = "Tovelin_Token_Manager: " + dir_->file("script.txt") + ":";
  for (const std::string& line : {
           at + "3: frobnicate now: no such command (answer, file, form, select, objects, command, "
                "open-object, wait-events, dump)\n",
           at + "4: command 999: no button 999 (101 to 108; 201 to 203 with the argument 1)\n",
           at + "5: select 7: no token row 7 (rows 0 to 3, or -1 for none)\n",
           at + "6: answer maybe: give yes or no\n",
           at + "7: form ok 1003: the field 1003 is neither <id>=<text> nor +<id>\n",
           at + "8: command 201: button 201 is an admin tool: start the program with the argument 1\n",
           at + "9: wait-events many: give a number of events\n",
           at + "10: dump extra: too many words after dump\n",
       })
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 8) << r.err;
  // Nothing ran: no login, no dump.
  EXPECT_EQ(transcript().find("token 0"), std::string::npos) << transcript();
}

// While the script runs, a line the window would not let a user do ends it, named with the reason.
TEST_F(ProgramTest, AScriptStopsAtWhatTheWindowWouldNotDo) {
  sim_->attach(token("a", "Stopped"));
  std::string exe = install();
  struct Case {
    std::string script, said;
  } cases[] = {
      {"command 105\ndump\n",
       "1: command 105: the button \"Delete\" is off; the lines after it were not run\n"},
      {"objects 0\ndump\n", "1: objects 0: no object row 0 (0 shown); the lines after it were not run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    unlink(dir_->file("script.txt.log").c_str());
    auto r = run(exe, c.script);
    EXPECT_EQ(r.exitCode, 4) << r.describe();
    EXPECT_NE(r.err.find("Tovelin_Token_Manager: " + dir_->file("script.txt") + ":" + c.said),
              std::string::npos)
        << r.err;
    EXPECT_EQ(transcript().find("token 0"), std::string::npos) << transcript();
  }
}

// The core library is looked for beside the program: when it is not there, the request's message names
// the file and the cause under its fixed text.
TEST_F(ProgramTest, ARequestWithoutTheCoreLibraryNamesTheFile) {
  sim_->attach(token("a", "Requested"));
  std::string exe = install();
  auto r = run(exe, "form ok 1004=Someone 1024=12345678\ncommand 108\n");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(
      transcript().find("message CSR Generation Error: Can not load VXE dll\\r\\n" + dir_->file("kmtvxe.so") +
                        ": cannot open shared object file: No such file or directory\n"),
      std::string::npos)
      << transcript();
}

TEST_F(ProgramTest, WithoutItsModuleTheProgramEndsWithOne) {
  std::string exe = install();
  unlink(modulePath_.c_str());
  auto r = run(exe, "dump\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(transcript().find("message PKCS#11 loading Failed: Error in loading PKCS#11 module\\r\\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("cannot load the token module " + modulePath_ + ": put tovelin11.so beside"),
            std::string::npos)
      << r.err;
}

TEST_F(ProgramTest, HelpPrintsTheUsageAndDoesNothingElse) {
  sim_->attach(token("a", "Helped"));
  std::string exe = install();
  for (const char* flag : {"--help", "-h"}) {
    auto r = run(exe, "command 101\ndump\n", flag);
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out.rfind("Usage: Tovelin_Token_Manager", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("VELMORIN_DIALOG_SCRIPT"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(dir_->file("script.txt.log")));  // the script never ran
  }
}

// A mistyped argument is named with the usage on standard error and ends the program with 2 before
// the script runs; any argument holding the character 1 still turns the admin tools on.
TEST_F(ProgramTest, UnknownArgumentsAreNamedAndNothingRuns) {
  sim_->attach(token("a", "Argued"));
  std::string exe = install();
  for (const char* arg : {"--bogus", "admin", "-platform"}) {
    SCOPED_TRACE(arg);
    auto r = run(exe, "dump\n", arg);
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_EQ(r.err.rfind(std::string("Tovelin_Token_Manager: unknown argument ") + arg +
                              "\nUsage: Tovelin_Token_Manager",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testsupport::fileExists(dir_->file("script.txt.log")));  // the script never ran
  }
  auto r = run(exe, "dump\n", "/admin=1");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(transcript().find("button 201 on Clear token"), std::string::npos) << transcript();
}

// Start-up failures that leave the user no window or transcript say on standard error what is
// missing and how to mend it.
TEST_F(ProgramTest, StartUpFailuresNameTheCauseAndTheFix) {
  std::string exe = install();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> said;
  } cases[] = {
      {"no display and no script",
       {{"VELMORIN_DIALOG_SCRIPT", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       {"no display", "QT_QPA_PLATFORM=offscreen", "VELMORIN_DIALOG_SCRIPT"}},
      {"script missing",
       {{"VELMORIN_DIALOG_SCRIPT", dir_->file("missing.txt")}},
       {"cannot read the script " + dir_->file("missing.txt"), "VELMORIN_DIALOG_SCRIPT"}},
      {"script is a folder",
       {{"VELMORIN_DIALOG_SCRIPT", dir_->path()}},
       {"not a regular file", "VELMORIN_DIALOG_SCRIPT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = testsupport::runCommand({exe}, "", c.env);
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  }
}

// The transcript beside the script is opened before any token work, and only as a regular file of this
// user's: a folder, a link or a pipe in its place is named and nothing runs.
TEST_F(ProgramTest, ATranscriptThatCannotBeWrittenStopsTheRunFirst) {
  sim_->attach(token("a", "Unwritten"));
  std::string exe = install();
  const std::string log = dir_->file("script.txt.log"), target = dir_->file("elsewhere.txt");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a folder", [&] { ASSERT_EQ(mkdir(log.c_str(), 0755), 0); }, "Is a directory"},
      {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0); }, "it is a link"},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = run(exe, "form ok 1003=12345678\ncommand 101\n");
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_NE(r.err.find("Tovelin_Token_Manager: cannot write the transcript " + log + " (" + c.why + ")"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::fileExists(target));
    std::filesystem::remove(log);
  }
  // With the place free again the transcript is written, for this user only.
  auto r = run(exe, "dump\n");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(transcript().find("token 0 Unwritten"), std::string::npos) << transcript();
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
