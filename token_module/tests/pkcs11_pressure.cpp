// The module when named objects are under pressure: a /dev/shm that another user filled (its bytes or
// its entries) answers the host an error and a log line naming /dev/shm, never SIGBUS; a process of
// the same user stopped while it holds the gate of the object-event block's file costs a new process's
// C_Initialize one wait, not a hundred.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "pkcs11_fixture.h"
#include "plat/objectlife.h"
#include "testsupport/gateholder.h"
#include "testsupport/otheruser.h"
#include "testsupport/privateshm.h"
#include "testsupport/process.h"

namespace {

using testsupport::CommandResult;

class P11Pressure : public p11test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    sim_->attach(token("a"));
    writeConfig("logging.path = " + logPath() + "\nlogging.level = debug\n");
  }
  std::string logPath() { return dir_->file("module.log"); }
  std::string log() { return testsupport::fileExists(logPath()) ? testsupport::readFile(logPath()) : ""; }
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", modulePath_});
    std::map<std::string, std::string> env;
#ifdef VELMORIN_SANITIZER_RUNTIME
    env["LD_PRELOAD"] = VELMORIN_SANITIZER_RUNTIME;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    return testsupport::runCommand(args, "", env);
  }
  testsupport::OtherUser planter_;
};

// A real host in front of the module on a /dev/shm that another user filled: it is told
// CKR_HOST_MEMORY within the wait, and the log says that /dev/shm has no room.
TEST_F(P11Pressure, AFullDevShmIsAnErrorForTheHostNotASignal) {
  VELMORIN_REQUIRE_OTHER_USER(planter_);
  for (bool entries : {false, true}) {
    SCOPED_TRACE(entries ? "no entries left" : "no bytes left");
    std::remove(logPath().c_str());
    VELMORIN_PRIVATE_SHM(
        r, entries ? "size=1m,nr_inodes=48" : "size=64k",
        [&] {
          if (planter_.runInChild([&] { return testsupport::fillDevShm(entries); }) != 0) return 10;
          const auto start = std::chrono::steady_clock::now();
          const CommandResult listed = tool({"-L"});
          const auto took = std::chrono::steady_clock::now() - start;
          if (listed.exitCode >= 128) return std::fprintf(stderr, "%s\n", listed.describe().c_str()), 11;
          if (listed.exitCode == 0 || (listed.out + listed.err).find("CKR_HOST_MEMORY") == std::string::npos)
            return std::fprintf(stderr, "%s\n", listed.describe().c_str()), 12;
          // One wait (5 s) and the host's own start, not a hundred tries 300 ms apart.
          if (took > std::chrono::seconds(15)) return 13;
          return 0;
        },
        120);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(log().find("/dev/shm has no room"), std::string::npos) << log();
  }
}

// Another process of the user holds the gate of the object-event block's file (stopped inside an open
// or a close): a new process's C_Initialize answers CKR_HOST_MEMORY after one wait, with the log
// saying why.
TEST_F(P11Pressure, AStoppedHolderOfAGateCostsOneWait) {
  const std::string path = plat::sharedMemoryPath("OBJCondSTR1");
  ASSERT_FALSE(path.empty());
  auto holder = std::make_unique<testsupport::StoppedGateHolder>(path, O_CREAT);
  ASSERT_TRUE(holder->holds());
  const pid_t host = fork();
  if (host == 0) {
    alarm(30);  // a hundred waits would take minutes
    plat::Library lib;
    if (!lib.open(modulePath_)) _exit(2);
    CK_FUNCTION_LIST_PTR f = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
    if (!get || get(&f) != CKR_OK) _exit(3);
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = f->C_Initialize(nullptr);
    std::fprintf(stderr, "C_Initialize: %lu after %lld ms\n", static_cast<unsigned long>(rv),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
    _exit(rv == CKR_HOST_MEMORY ? 0 : 4);
  }
  int status = 0;
  waitpid(host, &status, 0);
  holder.reset();
  unlink(path.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
  EXPECT_NE(log().find("Can't create shared cond variable final"), std::string::npos) << log();
  EXPECT_NE(log().find("/dev/shm cannot be had"), std::string::npos) << log();
}

}  // namespace
