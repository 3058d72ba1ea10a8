// The program itself, run as a process from a script, with its token module beside it.
#include <sys/stat.h>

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
  EXPECT_NE(t.find("button 201 on"), std::string::npos) << t;
  EXPECT_EQ(t.find("12345678"), std::string::npos);  // no PIN in the transcript
}

TEST_F(ProgramTest, WithoutItsModuleTheProgramEndsWithOne) {
  std::string exe = install();
  unlink(modulePath_.c_str());
  auto r = run(exe, "dump\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(transcript().find("message PKCS#11 loading Failed: Error in loading PKCS#11 module\\r\\n"),
            std::string::npos);
}

}  // namespace
