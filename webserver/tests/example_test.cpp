// The example program, run as its own process, serves curl over HTTP and HTTPS and stops on SIGTERM.
#include "hs_test_support.h"

#include <signal.h>

using namespace hstest;

namespace {

TEST(ExampleServer, ServesBothProtocolsAndStopsOnSigterm) {
  TempDir dir;
  CertFiles f = makeCert(dir);
  std::string cmd =
      "echo $$; exec " VELMORIN_BIN_DIR "/hs_example --http 0 --https 0 --cert " + f.cert + " --key " + f.key;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  unsigned httpPort = 0, httpsPort = 0;
  ASSERT_EQ(fscanf(p, "%d http %u https %u", &pid, &httpPort, &httpsPort), 3);
  CommandResult r = run("curl -s 'http://127.0.0.1:" + std::to_string(httpPort) + "/x?y=1' 2>&1");
  EXPECT_NE(r.out.find("uri: /x\nquery: y=1\n"), std::string::npos) << r.out;
  r = run("curl -sk 'https://127.0.0.1:" + std::to_string(httpsPort) + "/tls' 2>&1");
  EXPECT_NE(r.out.find("uri: /tls\n"), std::string::npos) << r.out;
  kill(pid, SIGTERM);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
