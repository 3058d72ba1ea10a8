// The token simulator program as the demo and the module's users start it.
#include <gtest/gtest.h>

#include "testsupport/process.h"

namespace {

TEST(SimProgramUsage, WithoutATokenPrintsItsUsage) {
  auto r = testsupport::runCommand({std::string(VELMORIN_BIN_DIR) + "/tovelin-sim"});
  EXPECT_EQ(r.exitCode, 2) << r.describe();
  EXPECT_NE(r.err.find("usage: tovelin-sim"), std::string::npos) << r.describe();
  EXPECT_NE(r.err.find("--token"), std::string::npos);
}

}  // namespace
