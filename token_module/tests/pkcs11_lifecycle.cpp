// The module in a host process from load to exit: every order in which hosts end (with or without
// C_Finalize and dlclose, exit() from another thread, a forked child's exit) lets the process end
// normally. Each order runs in a host process of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pkcs11_fixture.h"
#include "plat/ipc.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

class P11Lifecycle : public ModuleTest {
 protected:
  testsupport::CommandResult host(const std::string& order) {
    return testsupport::runCommand(
        {std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host", modulePath_, order});
  }
  // Named objects and sockets of this test's prefix, by file name.
  std::vector<std::string> namedObjects() {
    std::vector<std::string> names;
    for (const auto& f : namedObjectFiles()) names.push_back(f.substr(f.rfind('/') + 1));
    return names;
  }
};

TEST_F(P11Lifecycle, EveryHostOrderEndsTheProcessNormally) {
  sim_->attach(token("t"));
  for (const char* order : {"exit", "finalize", "dlclose", "thread-exit", "fork-exit", "finalize-close"}) {
    SCOPED_TRACE(order);
    auto r = host(order);
    EXPECT_EQ(r.exitCode, 0) << r.describe();
  }
}

// What a killed process leaves behind (its socket, locks, memory) is gone once the next process
// that uses the module has ended as the last one.
TEST_F(P11Lifecycle, NamedObjectsGoWithTheLastProcess) {
  writeConfig("[caching]\nenable = true\n[logging]\nenable = false\n");
  sim_->attach(token("t"));
  EXPECT_EQ(host("killed").exitCode, 128 + SIGKILL);
  EXPECT_FALSE(namedObjects().empty());
  auto r = host("exit");
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(namedObjects(), std::vector<std::string>());
}

// Two copies of the module (two files, as 32-bit and 64-bit builds are) share a token's locks and the
// object-event block: the last process of one copy leaves them to the processes of the other.
TEST_F(P11Lifecycle, CopiesOfTheModuleShareTheirNamedObjects) {
  writeConfig("[logging]\nenable = false\n");
  sim_->attach(token("t"));
  const std::string copy = dir_->makeDir("copy") + "/tovelin11.so";
  testsupport::writeFile(copy, testsupport::readFile(modulePath_));
  testsupport::writeFile(dir_->file("copy/tovelin11.cfg"), "[logging]\nenable = false\n");

  // A host of the first copy, logged in, that ends when its standard input closes.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string program = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  pid_t first = fork();
  if (first == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execl(program.c_str(), program.c_str(), modulePath_.c_str(), "wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(read(out[0], ready, 5), 5);
  ASSERT_STREQ(ready, "ready");

  auto r = testsupport::runCommand({program, copy, "exit"});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  auto names = namedObjects();
  const std::string own = plat::sharedMemoryPath("OBJCondSTR1");
  const std::string block = own.substr(own.rfind('/') + 1);
  EXPECT_NE(std::find(names.begin(), names.end(), block), names.end());

  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
  EXPECT_EQ(namedObjects(), std::vector<std::string>());
}

}  // namespace
