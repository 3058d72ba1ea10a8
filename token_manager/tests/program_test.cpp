// The program itself, run as a process from a script, with its token module beside it.
#include <sys/stat.h>

#include <algorithm>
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

}  // namespace
