// The module in a host process from load to exit: every order in which hosts end (with or without
// C_Finalize and dlclose, exit() from another thread, a forked child's exit) lets the process end
// normally. Each order runs in a host process of its own.
#include "pkcs11_fixture.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

class P11Lifecycle : public ModuleTest {};

TEST_F(P11Lifecycle, EveryHostOrderEndsTheProcessNormally) {
  sim_->attach(token("t"));
  const std::string host = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  for (const char* order : {"exit", "finalize", "dlclose", "thread-exit", "fork-exit", "finalize-close"}) {
    SCOPED_TRACE(order);
    auto r = testsupport::runCommand({host, modulePath_, order});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
  }
}

}  // namespace
