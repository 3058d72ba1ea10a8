// Module logs, version and language, and what pages may ask only when the origin check holds them.
#include <functional>

#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

TEST(PageMethods, FetchLastLogsAndVersion) {
  Program p;
  p.config += "TQ_ORIGIN=\"true\"\n";
  // The third call reports a length whose buffer would be twice the largest int: refused, not wrapped.
  p.fakeScript =
      "fetchLastLogs\tstatus=0\tlogs=line \"one\"\\nline two\n"
      "fetchLastLogs\tstatus=0\tlogs=line \"one\"\\nline two\n"
      "fetchLastLogs\tlength=2147483647\n";
  ASSERT_TRUE(p.start());
  // The port is known only after start(), so the origin is built here. It is the program's own
  // localhost page, which the check accepts without any configured address.
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())};
  // 2147483648 is one more than the largest 32-bit int and gets the same code as an element that
  // is text. None of these four requests may reach the core, or the exact call list below would
  // not match.
  expectCodes(p,
              {
                  {"TQ_FetchLastLogs", "{}", 2005},
                  {"TQ_FetchLastLogs", "nope", 2005},
                  {"TQ_FetchLastLogs", R"({"tq_ipLogConfig": [1, "abc"]})", 2077},
                  {"TQ_FetchLastLogs", R"({"tq_ipLogConfig": [2147483648]})", 2077},
              },
              origin);
  // One request takes two core calls, the first for the length and the second for the text, which
  // is why the script holds the same answer twice.
  auto j = p.post("TQ_FetchLastLogs", R"({"tq_ipLogConfig": [1, -2, 3, 4, 5]})", origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opCryptoModuleLogs"], "line \"one\"\nline two");
  // The length is that of the unescaped text: 10 characters for line "one", 1 for the newline and
  // 8 for line two make 19.
  EXPECT_EQ(j["tq_opCryptoModuleLogsLen"], 19);
  EXPECT_EQ(j["tq_opKMTLogs"], "");
  EXPECT_EQ(j["tq_opKMTLogsLen"], 0);
  // Only the first three numbers reach the core; the first call asks the length only.
  EXPECT_EQ(p.coreCalls("fetchLastLogs"),
            (std::vector<std::string>{"fetchLastLogs\ta1=1\ta2=-2\ta3=3\tbuffer=0",
                                      "fetchLastLogs\ta1=1\ta2=-2\ta3=3\tbuffer=1"}));
  // A single number is enough for the list to be accepted, so this request gets as far as the
  // third scripted answer and its huge length.
  j = p.post("TQ_FetchLastLogs", R"({"tq_ipLogConfig": [0]})", origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2001);
  EXPECT_EQ(j["tq_opCryptoModuleLogsLen"], 0);
  // Two calls from the good request and one length query from this one: after the refusal no call
  // with a buffer follows.
  EXPECT_EQ(p.coreCalls("fetchLastLogs").size(), 3u);
  // This method reads no body, so an empty one is fine.
  j = p.post("TQ_GetMirabexVersion", "", origin).json();
  EXPECT_EQ(j["tq_opVersion"], "1.4.0.0");
  EXPECT_EQ(j["tq_opMinor"], 4);
}

// Sends the same file path to a program without the origin check and then to one with it. Code
// 2029 refuses a whole method, while 2012 refuses only the path given to a method that any page
// may otherwise call.
TEST(PageMethods, FilesAndAdministrationNeedTheOriginCheck) {
  Program p;
  p.fakeScript = "genHash\thex=ab\ngetCertData\tsubject=CN=X\n";
  ASSERT_TRUE(p.start());
  testsupport::TempDir dir("webapi-files");
  // The file really exists, so 2012 cannot be put down to a missing file.
  testsupport::writeFile(dir.file("c.pem"), "x");
  const std::string path = dir.file("c.pem");
  expectCodes(
      p, {
             {"TQ_InitializeToken", R"({"tq_ipSlotId": 0, "tq_ipLabel": "x", "tq_ipSOPIN": "1"})", 2029},
             {"TQ_FetchLastLogs", R"({"tq_ipLogConfig": [1]})", 2029},
             {"TQ_GenHash",
              R"({"tq_ipDataType": 0, "tq_ipHashAlg": 3, "tq_ipDataLen": 0, "tq_ipData": ")" + path + "\"}",
              2012},
             {"TQ_GetCertInfo", R"({"tq_ipCertificate": ")" + path + R"(", "tq_ipSel": 0})", 2012},
             {"TQ_GetInfoCertificate", R"({"tq_ipCertificate": ")" + path + R"(", "tq_ipSel": 0})", 2012},
             {"TQ_Import",
              R"({"tq_ipSlotId": 0, "tq_ipSessionType": 1, "tq_ipObjectType": 3, "tq_ipObject": ")" + path +
                  R"(", "tq_ipPKCS12Pass": "pw"})",
              2012},
             // Certificate text is for any page.
             {"TQ_GetCertInfo", R"({"tq_ipCertificate": "MII", "tq_ipSel": 1})", 0},
         });
  // The codes alone would not show whether the work was done before the refusal; the empty call
  // lists do.
  for (const char* e : {"initializeToken", "fetchLastLogs", "genHash", "getInfoCertificate", "import"})
    EXPECT_TRUE(p.coreCalls(e).empty()) << e;

  // The second program has the same script and gets the same path. Only the setting and the Origin
  // header that goes with it differ, so they alone account for the other result.
  Program held;
  held.config += "TQ_ORIGIN=\"true\"\n";
  held.fakeScript = p.fakeScript;
  ASSERT_TRUE(held.start());
  // Both programs are running now, so the origin must name the port of this one.
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(held.httpPort())};
  auto j =
      held.post("TQ_GenHash",
                R"({"tq_ipDataType": 0, "tq_ipHashAlg": 3, "tq_ipDataLen": 0, "tq_ipData": ")" + path + "\"}",
                origin)
          .json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  // With the check on, the path reaches the core as the page wrote it.
  EXPECT_EQ(held.coreCalls("genHash").back(), "genHash\thash=3\ttype=0\tlen=0\tpath=" + path);
  // The script line reads subject=CN=X: the value starts after the first equals sign and keeps the
  // second.
  EXPECT_EQ(held.post("TQ_GetCertInfo", R"({"tq_ipCertificate": ")" + path + R"(", "tq_ipSel": 0})", origin)
                .json()["tq_opSubject"],
            "CN=X");
}

// Every method that reads a body answers one that is not JSON with 2005 and its outputs at their
// defaults: empty texts, zeros, or -1 where a number means "none".
TEST(PageMethods, NonJsonBodiesGetFullShapedDefaults) {
  Program p;
  // With the check off, methods such as TQ_FetchLastLogs would answer 2029 before the body
  // mattered.
  p.config += "TQ_ORIGIN=\"true\"\n";
  ASSERT_TRUE(p.start());
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())};
  // Held in a std::function because the lambda calls itself by name, which a lambda stored in an
  // auto variable cannot do.
  std::function<bool(const nlohmann::json&)> isDefault = [&](const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>().empty();
    if (v.is_number()) return v == 0 || v == -1;
    // Containers are judged by their elements, for an object by its member values. An empty one
    // passes, and so does an array such as [0, "", -1].
    if (v.is_array() || v.is_object()) {
      for (const auto& e : v)
        if (!isDefault(e)) return false;
      return true;
    }
    // Booleans and null end here and count as no default, even false.
    return false;
  };
  // The list is kept by hand, so a new method that reads a body is covered only once its name is
  // added.
  for (const char* m : {"TQ_InitENG",
                        "TQ_SetCryptoki",
                        "TQ_InitializeToken",
                        "TQ_InitializeUserPIN",
                        "TQ_Login",
                        "TQ_Logout",
                        "TQ_CheckToken",
                        "TQ_GetSlotInfo",
                        "TQ_GetTokenCertsInfo",
                        "TQ_GetPubKeys",
                        "TQ_GetCertById",
                        "TQ_GetPublicObject",
                        "TQ_CheckCertUsage",
                        "TQ_GenRandom",
                        "TQ_GetRandom",
                        "TQ_GenHash",
                        "TQ_GenHashByToken",
                        "TQ_GetCertInfo",
                        "TQ_GetCN",
                        "TQ_InjectCert",
                        "TQ_GetKeyPairs",
                        "TQ_GetKeysID",
                        "TQ_GenCSR",
                        "TQ_GenCertIssueReq",
                        "TQ_GenCertReReq",
                        "TQ_GetTokenPubkeys",
                        "TQ_ChangePIN",
                        "TQ_GetInfoCertificate",
                        "TQ_Import",
                        "TQ_DeleteObject",
                        "TQ_GenSymmetricKey",
                        "TQ_GenKeyPair",
                        "TQ_SetCryptMech",
                        "TQ_DoCrypt",
                        "TQ_SelectCertificate",
                        "TQ_SetSignMech",
                        "TQ_Sign",
                        "TQ_GetTokenSessionInfo",
                        "TQ_GetCerts",
                        "TQ_SetConfig",
                        "TQ_FetchLastLogs"}) {
    auto r = p.post(m, "{not json", origin);
    ASSERT_TRUE(r.ok) << m;
    auto j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], 2005) << m;
    EXPECT_EQ(j["tq_opErrorMessage"], "Input JSON string is invalid") << m;
    // The code and the message are left out because they carry the error itself. Every other
    // member is checked under whatever name it has, so a new output needs no change here.
    for (const auto& [name, value] : j.items())
      if (name != "tq_opErrorCode" && name != "tq_opErrorMessage") {
        EXPECT_TRUE(isDefault(value)) << m << " " << name << " " << value.dump();
      }
  }
}
