// The program as a process: editions, ports, start-up records, single instance, dispatch, origin
// check, configuration failures and the core library binding (over the fake core).
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

using webapi_test::httpPost;
using webapi_test::Program;

namespace {

bool listensOnLoopbackOnly(uint16_t port) {
  auto r = testsupport::runCommand({"ss", "-ltnH", "sport = :" + std::to_string(port)});
  return r.out.find("127.0.0.1:" + std::to_string(port)) != std::string::npos &&
         r.out.find("0.0.0.0:" + std::to_string(port)) == std::string::npos &&
         r.out.find("*:" + std::to_string(port)) == std::string::npos;
}

}  // namespace

TEST(Program, EditionsListenOnLoopbackWithTheirRecords) {
  struct Case {
    std::string edition, source;
    bool http, https;
  } cases[] = {
      {"mirabexwebapi_gui", "Mirabex Web API(GUI)", true, true},
      {"mirabexwebapi_gui_http", "HTTP Mirabex Web API(GUI)", true, false},
      {"ketro_capi_mirabexwebapi_gui_https", "Ketro CAPI HTTPS Mirabex Web API(GUI)", false, true},
  };
  for (const auto& c : cases) {
    Program p(c.edition);
    p.config = "TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\nTQ_CAPI_HTTP=\"true\"\nTQ_CAPI_HTTPS=\"true\"\n";
    ASSERT_TRUE(p.start()) << c.edition;
    EXPECT_EQ(p.httpPort() != 0, c.http) << c.edition;
    EXPECT_EQ(p.httpsPort() != 0, c.https) << c.edition;
    if (c.http) {
      EXPECT_TRUE(listensOnLoopbackOnly(p.httpPort())) << c.edition;
    }
    if (c.https) {
      EXPECT_TRUE(listensOnLoopbackOnly(p.httpsPort())) << c.edition;
    }
    auto recs = p.records();
    ASSERT_FALSE(recs.empty());
    if (c.http) {
      EXPECT_TRUE(
          p.hasRecord(4, "Mirabex Web API (HTTP-GUI) is started on port " + std::to_string(p.httpPort())));
    }
    if (c.https) {
      EXPECT_TRUE(
          p.hasRecord(4, "Mirabex Web API (HTTPS-GUI) is started on port " + std::to_string(p.httpsPort())));
      // The pair was made at first start, owner-only, and the program said where.
      struct stat st {};
      ASSERT_EQ(stat(p.file("mirabexwebapi_tls_key.pem").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(
          p.output().find(": made an HTTPS certificate for 127.0.0.1 and localhost, self-signed and valid "
                          "for ten years, and its key: " +
                          p.file("mirabexwebapi_tls_cert.pem") + " and " +
                          p.file("mirabexwebapi_tls_key.pem") + " (readable by this user only)\n"),
          std::string::npos)
          << p.output();
      auto reply = webapi_test::httpsPost(p.httpsPort(), "/", "");
      EXPECT_EQ(reply.json()["tq_opErrorMessage"], "Mirabex Web API is running");
    }
    EXPECT_TRUE(p.hasRecord(4, "getCfgParam is started"));
  }
}

// A program whose folder is not the user's to write (an installed one, in root's folder) makes and reads
// its HTTPS pair in the user's own settings folder, owner-only, and says where.
TEST(Program, AFolderNotTheUsersToWriteKeepsTheHttpsPairInTheUsersOwn) {
  testsupport::TempDir home("webapi-home");
  Program p;
  p.config = "TQ_HTTP=\"false\"\nTQ_HTTPS=\"true\"\n";
  p.env["XDG_CONFIG_HOME"] = home.file("config");
  // Someone else's folder: this user may not count on it, whatever root may do there.
  ASSERT_EQ(chown(p.folder().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(p.start()) << p.errors();
  const std::string own = home.file("config") + "/mirabexwebapi/";
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((own + "mirabexwebapi_tls_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat(p.file("mirabexwebapi_tls_key.pem").c_str(), &st), 0) << "nothing beside the program";
  EXPECT_NE(
      p.output().find("the HTTPS pair is this user's own, as the program's folder is not this user's to "
                      "write: " +
                      own + "mirabexwebapi_tls_cert.pem and " + own + "mirabexwebapi_tls_key.pem\n"),
      std::string::npos)
      << p.output();
  EXPECT_EQ(webapi_test::httpsPost(p.httpsPort(), "/", "").json()["tq_opErrorMessage"],
            "Mirabex Web API is running");
  p.stop();
  ASSERT_EQ(chown(p.folder().c_str(), 0, 0), 0);
}

TEST(Program, SecondInstanceLogs2014AndExits1) {
  Program first;
  ASSERT_TRUE(first.start());
  auto r = testsupport::runCommand(
      {first.programPath()}, "",
      {{"VELMORIN_IPC_PREFIX", first.ipcPrefix()}, {"VELMORIN_EVENTLOG_FILE", first.file("second.log")}});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_EQ(
      r.err.rfind("mirabexwebapi_gui: another instance of this edition runs already (it holds "
                  "Global\\mirabexwebapi_gui_id): end it first, or start this one under another edition's "
                  "name\n",
                  0),
      0u)
      << r.err;
  std::string log = testsupport::readFile(first.file("second.log"));
  EXPECT_NE(log.find("Mirabex Web API instance already exists"), std::string::npos) << log;
  // The first keeps serving.
  EXPECT_EQ(first.post("TQ_Nothing", "{}").json()["tq_opErrorCode"], 2020);
}

// A stop asked for by signal ends the program at once, with a connection open and one served, and its
// named objects (the instance lock) go with it.
TEST(Program, SigtermAndSigintStopItLeavingNoNamedObject) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program p;
    p.config = "TQ_HTTP=\"true\"\nTQ_HTTPS=\"true\"\n";
    ASSERT_TRUE(p.start());
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.httpsPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(httpPost(p.httpPort(), "/", "").json()["tq_opErrorCode"], 0);
    ASSERT_EQ(kill(p.pid(), sig), 0);
    EXPECT_EQ(p.wait(), 0);
    close(idle);
    EXPECT_NE(p.output().find("mirabexwebapi_gui: stopped\n"), std::string::npos) << p.output();
    auto left = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, p.ipcPrefix()});
    EXPECT_EQ(left.exitCode, 0) << left.out;
  }
}

TEST(Program, DispatchLivenessAndUnknownPaths) {
  Program p;
  ASSERT_TRUE(p.start());
  for (const char* path : {"/", "/MirabexWebAPI", "/MirabexWebAPI/", "/MirabexWebAPI/TQ_ServiceConnection"}) {
    auto r = httpPost(p.httpPort(), path, "");
    ASSERT_TRUE(r.ok) << path;
    auto j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], 0) << path;
    EXPECT_EQ(j["tq_opErrorMessage"], "Mirabex Web API is running");
    EXPECT_EQ(r.headers["access-control-allow-origin"], " * ");
  }
  for (const char* path :
       {"/MirabexWebAPI/tq_sign", "/MirabexWebAPI/TQ_Unknown", "/mirabexwebapi/TQ_InitVXE"}) {
    auto j = httpPost(p.httpPort(), path, "{}").json();
    EXPECT_EQ(j["tq_opErrorCode"], 2020) << path;
    EXPECT_EQ(j["tq_opErrorMessage"], "Called method is invalid.");
  }
  // A query string does not change the path (the fake core has no token).
  EXPECT_EQ(httpPost(p.httpPort(), "/MirabexWebAPI/TQ_GetSlotCount?x=1", "").json()["tq_opErrorCode"], 2019);
  // A body over the server's receive limit is refused, not cut: the connection ends without a reply.
  std::string big(17u << 20, 'a');
  EXPECT_FALSE(p.post("TQ_SetConfig", big).ok);
  EXPECT_EQ(p.post("TQ_GetMirabexVersion", "").json()["tq_opVersion"], "1.4.0.0");
}

TEST(Program, OriginCheck) {
  Program p;
  p.config +=
      "TQ_ORIGIN=\"true\"\nTQ_ORIGIN_ADDR_1=\"https://Shop.example\"\nTQ_ORIGIN_ADDR_2=\"http://"
      "bank.example:8443\"\n";
  ASSERT_TRUE(p.start());
  std::string local = "http://127.0.0.1:" + std::to_string(p.httpPort());
  struct Case {
    std::vector<std::string> headers;
    std::string path;
    int code;
    std::string allowOrigin;
  } cases[] = {
      {{"Origin: https://Shop.example"}, "/", 0, " https://Shop.example "},
      {{"Origin: " + local}, "/", 0, " " + local + " "},
      {{"Origin: http://localhost:" + std::to_string(p.httpPort())}, "/", 0, ""},
      {{"Referer: http://bank.example:8443/pay/now?x=1"}, "/", 0, " http://bank.example:8443 "},
      {{"Origin: https://shop.example"}, "/", 2029, " *"},       // case as sent
      {{"Origin: https://Shop.example.evil"}, "/", 2029, " *"},  // no prefix matches
      {{"Origin: https://Shop"}, "/", 2029, " *"},
      {{"Origin: https://evil.example"}, "/", 2029, " *"},
      {{}, "/", 2029, " *"},                                        // neither header
      {{"X-Note: origin: https://Shop.example"}, "/", 2029, " *"},  // a header named otherwise
      {{"Origin: https://evil.example", "Referer: https://Shop.example/"}, "/", 2029, " *"},
      {{}, "/?referer:https://Shop.example/", 2029, " *"},  // query text is no header
  };
  for (const auto& c : cases) {
    auto r = httpPost(p.httpPort(), c.path, "", c.headers);
    ASSERT_TRUE(r.ok);
    auto j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code) << (c.headers.empty() ? c.path : c.headers[0]);
    if (!c.allowOrigin.empty()) {
      EXPECT_EQ(r.headers["access-control-allow-origin"], c.allowOrigin);
    }
  }
  // The bridge request of a refused origin gets one page, answering to its sender's origin.
  auto r =
      httpPost(p.httpPort(), "/MirabexWebAPI/TQ_BrowserCompatible", "", {"Origin: https://evil.example"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.headers["content-type"], " text/html");
  EXPECT_NE(r.body.find("2029"), std::string::npos);
  EXPECT_EQ(r.body.find("\"*\""), std::string::npos);
  EXPECT_EQ(r.body.rfind("<html>"), 0u);
  // An accepted bridge request carries the list of accepted senders.
  r = httpPost(p.httpPort(), "/MirabexWebAPI/TQ_BrowserCompatible", "", {"Origin: https://Shop.example"});
  EXPECT_NE(r.body.find("validOriginsStr = \"https://Shop.example;http://bank.example:8443;"),
            std::string::npos);
}

// Without usable port keys the "http" edition serves on its default port, which no test may count
// on having: a case whose program finds the port taken is skipped.
TEST(Program, ConfigurationFailuresFailClosedOrKeepDefaults) {
  // Up when it says it serves; false when it ended because the default port was taken.
  auto serving = [](Program& p) {
    if (p.start()) return true;
    EXPECT_TRUE(p.hasRecord(1, "Failed to start mirabex web server")) << p.errors();
    return false;
  };
  {
    Program bad("mirabexwebapi_gui_http");
    bad.writePorts = false;
    bad.config = "TQ_HTTP=\"true\"\nTQ_ORIGIN=false\n";  // an unquoted value: the file cannot be used
    if (!serving(bad)) GTEST_SKIP() << "port 58185 is taken on this machine";
    ASSERT_EQ(bad.httpPort(), 58185);
    EXPECT_EQ(httpPost(58185, "/", "", {"Origin: https://anything.example"}).json()["tq_opErrorCode"], 2029);
    EXPECT_EQ(httpPost(58185, "/", "", {"Origin: http://localhost:58185"}).json()["tq_opErrorCode"], 0);
    EXPECT_TRUE(bad.hasRecord(1, "One of the parameters is not started by quotation."));
    EXPECT_TRUE(bad.hasRecord(1, "mirabexwebapi.cfg line 2: the value of TQ_ORIGIN is not in double quotes"));
    EXPECT_NE(bad.errors().find("mirabexwebapi_gui_http: " + bad.file("mirabexwebapi.cfg") +
                                " line 2: the value of TQ_ORIGIN is not in double quotes: write "
                                "TQ_ORIGIN=\"false\": no setting of the file is used until it is mended, and "
                                "only the program's own localhost pages are accepted\n"),
              std::string::npos)
        << bad.errors();
  }
  {
    Program none("mirabexwebapi_gui_http");
    none.writeConfig = false;
    if (!serving(none)) GTEST_SKIP() << "port 58185 is taken on this machine";
    ASSERT_EQ(none.httpPort(), 58185);
    EXPECT_EQ(httpPost(58185, "/", "", {"Origin: https://anything.example"}).json()["tq_opErrorCode"], 0);
  }
}

// A FIFO in the place of the file neither holds the start up nor opens the service to every page.
TEST(Program, AConfigurationThatIsNoRegularFileIsRefusedWithoutWaiting) {
  Program p;
  p.writeConfig = false;
  ASSERT_EQ(mkfifo(p.file("mirabexwebapi.cfg").c_str(), 0644), 0);
  p.start(false);
  // It says why and goes on with the start values, which open no listener for this file name.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.errors().rfind("mirabexwebapi_gui: " + p.file("mirabexwebapi.cfg") +
                                 " is not a regular file: no setting of the file is used until it is mended, "
                                 "and only the program's own localhost pages are accepted\n",
                             0),
            0u)
      << p.errors();
}

// A misspelt key is named with its line on standard error and in the event log; the rest is used.
TEST(Program, AnUnknownKeyIsNamedWithItsLine) {
  Program p;
  p.config += "TQ_HTPP=\"true\"\n";
  ASSERT_TRUE(p.start()) << p.errors();
  const std::string said =
      "mirabexwebapi.cfg line 4: TQ_HTPP is no key of these programs (misspelt?): it is not used";
  EXPECT_NE(p.errors().find(said), std::string::npos) << p.errors();
  EXPECT_TRUE(p.hasRecord(2, said));
  EXPECT_NE(p.httpPort(), 0);
}

TEST(Program, KeepSessionWithoutOriginCheckWarns) {
  Program p;
  p.config += "TQ_KEEP_SESSION=\"true\"\n";
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.hasRecord(2, "TQ_KEEP_SESSION is on while TQ_ORIGIN is off"));
}

TEST(Program, ListenerThatCannotOpenEndsWith2026) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = std::to_string(ntohs(a.sin_port));
  Program p;
  p.writePorts = false;
  p.config += "TQ_HTTP_PORT=\"" + taken + "\"\n";
  ASSERT_TRUE(p.start(false));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(p.hasRecord(1, "Failed to start mirabex web server"));
  EXPECT_NE(p.errors().find("cannot listen on 127.0.0.1:" + taken +
                            " (Address already in use): set "
                            "TQ_HTTP_PORT in " +
                            p.file("mirabexwebapi.cfg")),
            std::string::npos)
      << p.errors();
  close(s);
}

// A person who starts the program without its configuration reads why nothing serves, and the fix.
TEST(Program, WithoutConfigurationSaysWhatToSet) {
  Program p;
  p.writeConfig = false;
  ASSERT_TRUE(p.start(false));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.errors(),
            "mirabexwebapi_gui: no listener is configured: set TQ_HTTP=\"true\" or "
            "TQ_HTTPS=\"true\" in " +
                p.file("mirabexwebapi.cfg") +
                " (the file is missing), or name the program with http or https\n");
  EXPECT_TRUE(p.hasRecord(1, "No listener is configured"));
}

TEST(Program, CoreLibraryBinding) {
  {
    Program p("mirabexwebapi_gui", Program::Core::None);
    ASSERT_TRUE(p.start(false));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(p.hasRecord(1, "No such file or directory (0x2)"));
    EXPECT_NE(p.errors().find("cannot load the core library " + p.file("kmtvxe.so")), std::string::npos)
        << p.errors();
  }
  {
    // A core without initVXE (and setSignMech): the program serves on and those methods answer 2000.
    Program p("mirabexwebapi_gui", Program::Core::FakeWithoutInit);
    ASSERT_TRUE(p.start());
    auto j = p.post("TQ_InitVXE", "").json();
    EXPECT_EQ(j["tq_opErrorCode"], 2000);
    EXPECT_EQ(j["tq_opErrorMessage"],
              "The function is not in KMTVXE library or KMTVXE library is not loaded correctly");
  }
  {
    Program p;
    p.fakeScript = "initVXE\tstatus=0\ngetEventLog\ttext.513=login function has not been called.\n";
    ASSERT_TRUE(p.start());
    auto j = p.post("TQ_InitVXE", "").json();
    EXPECT_EQ(j["tq_opErrorCode"], 0);
    EXPECT_EQ(j["tq_opErrorMessage"], "Operation is done successfully.");
    EXPECT_EQ(p.coreCalls("initVXE").size(), 2u);
  }
}

TEST(SetupMethods, MembersToCodes) {
  Program p;
  testsupport::writeFile(p.file("tovelin11.so"), "module");
  p.fakeScript = "setCryptoki\tstatus=0\ninitENG\tstatus=0\n";
  ASSERT_TRUE(p.start());
  const std::string listed = p.file("tovelin11.so");
  struct Case {
    std::string method, body;
    int code;
  } cases[] = {
      {"TQ_SetCryptoki", "", 2005},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": 0}", 2005},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": 2, \"tq_ipCryptoki\": \"x\"}", 2009},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": \"x\", \"tq_ipCryptoki\": \"x\"}", 2009},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"/usr/lib/softhsm/libsofthsm2.so\"}",
       2009},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"" + std::string(1024, 'a') + "\"}",
       2005},
      {"TQ_SetCryptoki", "{\"tq_ipCryptokiType\": \"0\", \"tq_ipCryptoki\": \"" + listed + "\"}", 0},
      {"TQ_SetCryptoki",
       "{\"tq_ipCryptokiType\": 1, \"tq_ipCryptoki\": \"[Cryptoki]\\nLIBRARY_0=" + listed + "\"}", 0},
      {"TQ_SetCryptoki",
       "{\"tq_ipCryptokiType\": 1, \"tq_ipCryptoki\": \"[Cryptoki]\\nLIBRARY_0=/tmp/x.so\"}", 2009},
      {"TQ_InitENG", "{}", 2005},
      {"TQ_InitENG", "{\"tq_ipEngPath\": \"/tmp/\"}", 2012},
      {"TQ_InitENG", "{\"tq_ipEngPath\": \"\"}", 0},
      {"TQ_InitENG", "{\"tq_ipEngPath\": \"" + p.folder() + "\"}", 0},
  };
  for (const auto& c : cases) {
    auto j = p.post(c.method, c.body).json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code) << c.method << " " << c.body.substr(0, 100);
  }
  // A module the allow-list does not name keeps its code. The page learns the key and the refusal, no
  // path of this machine; the event log and standard error name the module and the file.
  for (const char* module : {"/usr/lib/softhsm/libsofthsm2.so", "kmtvxe.so"}) {
    auto refused = p.post("TQ_SetCryptoki",
                          std::string(R"({"tq_ipCryptokiType": 0, "tq_ipCryptoki": ")") + module + "\"}")
                       .json();
    EXPECT_EQ(refused["tq_opErrorCode"], 2009);
    EXPECT_EQ(refused["tq_opErrorMessage"],
              "The PKCS#11 module may not be bound: it is not in TQ_CRYPTOKI_ALLOW");
    const std::string path = module[0] == '/' ? std::string(module) : p.file(module);
    const std::string refusal = "The PKCS#11 module " + path +
                                " may not be bound: it is not in TQ_CRYPTOKI_ALLOW of " +
                                p.file("mirabexwebapi.cfg");
    EXPECT_TRUE(p.hasRecord(1, refusal)) << refusal;
    EXPECT_NE(p.errors().find("mirabexwebapi_gui: " + refusal + " (add it there to let pages bind it)\n"),
              std::string::npos)
        << p.errors();
  }
  // What a page sent is told on one line, as a terminal shows it: a C1 control and bytes of no UTF-8
  // character are escaped; a control byte behind such a byte is no JSON text.
  const std::string odd =
      "/tmp/a\xc2\x9b"
      "31m\xff\xfe.so";
  EXPECT_EQ(p.post("TQ_SetCryptoki", R"({"tq_ipCryptokiType": 0, "tq_ipCryptoki": ")" + odd + "\"}")
                .json()["tq_opErrorCode"],
            2009);
  EXPECT_NE(p.errors().find("mirabexwebapi_gui: The PKCS#11 module /tmp/a\\xc2\\x9b31m\\xff\\xfe.so may "
                            "not be bound"),
            std::string::npos)
      << p.errors();
  EXPECT_EQ(
      p.post("TQ_SetCryptoki",
             "{\"tq_ipCryptokiType\": 0, \"tq_ipCryptoki\": \"/tmp/b\xff\nmirabexwebapi_gui: forged.so\"}")
          .json()["tq_opErrorCode"],
      2005);
  EXPECT_EQ(p.errors().find("\nmirabexwebapi_gui: forged"), std::string::npos) << p.errors();
  auto calls = p.coreCalls("setCryptoki");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "setCryptoki\tmodule=" + listed + "\tconfig=");
  // Type 1 binds the junction beside the program with the text unescaped.
  EXPECT_EQ(calls[1], "setCryptoki\tmodule=" + p.file("kmtvxe_p11junction.so") +
                          "\tconfig=[Cryptoki]\\nLIBRARY_0=" + listed);
  auto eng = p.coreCalls("initENG");
  ASSERT_EQ(eng.size(), 2u);
  EXPECT_EQ(eng[1], "initENG\tdir=" + p.folder() + "/");
}

TEST(Program, RepliesEscapeEveryText) {
  Program p;
  // Core texts with a quote, a backslash, control bytes and bytes that are not UTF-8.
  p.fakeScript = std::string("setSignMech\tstatus=555\ngetEventLog\ttext.555=say \"hi\" \\\\ now\x01\x1f\r") +
                 "\xff\xfe end\n";
  ASSERT_TRUE(p.start());
  auto r = p.post("TQ_SetSignMech",
                  "{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 0, \"tq_ipSignMechanism\": 1, "
                  "\"tq_ipSaltLen\": 0, \"tq_ipMgf\": 0}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::stoul(r.headers["content-length"]), r.body.size());
  auto j = r.json();
  EXPECT_EQ(j["tq_opErrorCode"], 555);
  EXPECT_EQ(j["tq_opErrorMessage"], "say \"hi\" \\ now\x01\x1f\r\xc3\xbf\xc3\xbe end");
}

// Without a display a dialog cannot be shown: the method answers 2002 and a person reads what to set.
TEST(Program, NoDisplayForADialogIsSaid) {
  Program p;
  p.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.post("TQ_SelectCertificate", R"({"tq_ipUsage": ""})").json()["tq_opErrorCode"], 2002);
  EXPECT_NE(
      p.errors().find("mirabexwebapi_gui: no display for a dialog: set DISPLAY, or VELMORIN_DIALOG_SCRIPT "
                      "to a file of prepared answers, or QT_QPA_PLATFORM=offscreen"),
      std::string::npos)
      << p.errors();
}
