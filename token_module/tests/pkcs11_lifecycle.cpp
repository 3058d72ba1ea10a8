// The module in a host process from load to exit: every order in which hosts end (with or without
// C_Finalize and dlclose, exit() from another thread, a forked child's exit) lets the process end
// normally. Each order runs in a host process of its own.
#include <signal.h>

#include <vector>

#include "pkcs11_fixture.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

class P11Lifecycle : public ModuleTest {
 protected:
  testsupport::CommandResult host(const std::string& order) {
    return testsupport::runCommand(
        {std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host", modulePath_, order});
  }
  // Named objects and sockets of this test's prefix.
  std::vector<std::string> namedObjects() {
    std::vector<std::string> names;
    std::string mark = "velmorin." + prefix_;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, mark.c_str(), mark.size()) == 0) names.push_back(e->d_name);
      closedir(d);
    }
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

}  // namespace
