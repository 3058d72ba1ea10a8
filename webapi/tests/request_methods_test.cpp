// Certificate request and order methods over the fake core, with the dialogs answered by script.
#include <dirent.h>

#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

namespace {

// A body that passes the member checks, so a case can spoil one member and expect that member's
// code. The extra text goes in just before the closing brace and must bring its own leading comma;
// profile is pasted in as raw JSON, so "[]" gives an empty array.
std::string csr(const std::string& extra = "", const std::string& profile = R"(["IR", "Alice"])") {
  return R"({"tq_ipKeyId": "", "tq_ipProfile": )" + profile +
         R"(, "tq_ipSubAltName": ["a.example"], "tq_ipKeyLen": 2048, "tq_ipX931GenKey": 0, "tq_ipExtractable": 0)" +
         extra + "}";
}

// Builds a JSON array of numbered strings: array(2, "f") gives ["f0", "f1"], and 0 gives []. The
// comma is written before each element but the first, and the prefix is not escaped.
std::string array(int n, const std::string& prefix) {
  std::string a = "[";
  for (int i = 0; i < n; ++i) a += (i ? ", \"" : "\"") + prefix + std::to_string(i) + "\"";
  return a + "]";
}

// Leaves out "tq_ipRACert", so issue("") alone is refused with 2005; callers that want to get
// further add it through extra, even if empty.
std::string issue(const std::string& extra) {
  return R"({"tq_ipAddInfo": )" + array(45, "f") +
         R"(, "tq_ipCSR": "MIIreq", "tq_ipUsage": "sign", "tq_ipDuration": 365, "tq_ipSlotId": 0)" + extra +
         "}";
}

// Unlike issue(), this already names an RA certificate, so it is complete with an empty extra.
std::string reissue(const std::string& extra) {
  return R"({"tq_ipParams": )" + array(20, "p") +
         R"(, "tq_ipReqType": 1, "tq_ipRevokeReason": "none", "tq_ipDuration": 30, "tq_ipPass": "secret", )"
         R"("tq_ipSlotId": 0, "tq_ipRACert": "cert:RA")" +
         extra + "}";
}

const char kSetMech[] =
    R"({"tq_ipSignatureFormat": 1, "tq_ipSignHashAlg": 3, "tq_ipSignMechanism": 1, "tq_ipSaltLen": 0, "tq_ipMgf": 0})";

// One slot holding one certificate, whose public key PKA is also among the token's keys. Each line
// is a call name followed by tab-separated values; tests append the replies of their own calls.
const char kRaToken[] =
    "getSlotCount\tcount=1\ngetSlotInfo\tlabel=RA token\tserial=SN9\n"
    "getCerts\tcerts=cert:RA;\tkeyids=AA01;\tpubkeys=PKA;\tsubjects=CN=RA;\ngetTokenPubKeys\tpubkeys=PKA;\n";

// Counts the directory entries whose names start with the prefix; rfind with position 0 matches
// nowhere else in the name. A folder that cannot be opened gives 0, like one without copies.
int tempCopies(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("mirabexwebapi_", 0) == 0;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(CsrMethod, MembersToCodesAndFields) {
  Program p;
  // The two genCSR replies are used in order: first the failure, then the request. The doubled
  // backslash keeps the PEM line breaks as escapes, since a real newline would end the script
  // line; they come back as newlines in the answer.
  p.fakeScript =
      std::string(kRaToken) +
      "genCSR\tstatus=513\ngenCSR\tcsr=MIIBase64\tpem=-----BEGIN CERTIFICATE REQUEST-----\\nMII\\n\n";
  p.dialogScript = "press close\nanswer yes\n";
  ASSERT_TRUE(p.start());
  // Each replace() takes its offset from a second, equal csr() string, and its length must cover
  // the old text exactly: "2048" is 4 characters, the "tq_ipX931GenKey" member with its value 20.
  // The second body lacks only the profile.
  expectCodes(
      p, {
             {"TQ_GenCSR", "x", 2005},
             {"TQ_GenCSR",
              R"({"tq_ipKeyId": "", "tq_ipSubAltName": [], "tq_ipKeyLen": 1, )"
              R"("tq_ipX931GenKey": 0, "tq_ipExtractable": 0})",
              2005},
             {"TQ_GenCSR", csr().replace(csr().find("2048"), 4, "-1"), 2052},
             {"TQ_GenCSR", csr().replace(csr().find("\"tq_ipX931GenKey\": 0"), 20, "\"tq_ipX931GenKey\": 2"),
              2054},
             {"TQ_GenCSR",
              csr().replace(csr().find("\"tq_ipExtractable\": 0"), 21, "\"tq_ipExtractable\": 9"), 2053},
             {"TQ_GenCSR", csr(", \"tq_ipLoginType\": 5"), 2045},
             {"TQ_GenCSR", csr(", \"tq_ipResetSignMechFlag\": 2"), 2067},
             {"TQ_GenCSR", csr(", \"tq_ipLogoutAfterSign\": -1"), 2047},
             // The login dialog closed: its code, no request, no logout.
             {"TQ_GenCSR", csr(", \"tq_ipLoginType\": 1"), 2016},
         });
  // Had a refused request reached the core, it would have used up the 513 reply that the next
  // request expects.
  EXPECT_TRUE(p.coreCalls("genCSR").empty());
  EXPECT_TRUE(p.coreCalls("logout").empty());
  auto j = p.post("TQ_GenCSR", csr()).json();
  EXPECT_EQ(j["tq_opErrorCode"], 513);
  EXPECT_EQ(j["tq_opCSR"], "");
  // 20 profile elements fill the 17 texts; the absent reset flag passes 0.
  j = p.post("TQ_GenCSR", csr("", array(20, "s"))).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opCSR"], "MIIBase64");
  EXPECT_EQ(j["tq_opX509CSR"], "-----BEGIN CERTIFICATE REQUEST-----\nMII\n");
  // Of s0 to s19 the record shows s0 to s15 as the subject. The single alternative name is
  // followed by five empty places.
  EXPECT_EQ(
      p.coreCalls("genCSR").back(),
      "genCSR\tkeyid=\tbits=2048\tx931=0\textractable=0\treset=0\tsubject=s0|s1|s2|s3|s4|s5|s6|s7|s8|s9|s10|"
      "s11|s12|s13|s14|s15\talt=a.example|||||");
  // An empty profile array is accepted: every field empty.
  EXPECT_EQ(p.post("TQ_GenCSR", csr("", "[]")).json()["tq_opErrorCode"], 0);
}

TEST(OrderMethods, MembersToCodesAndTheTokenSignedOrder) {
  Program p;
  p.fakeScript = std::string(kRaToken) +
                 "genCertIssueReq\tstatus=0\torder=T1JERVI=\ncheckOrder\tinfo=Applicant: Alice\n" +
                 "genCertReReq\tstatus=1302\torder=partial\n";
  ASSERT_TRUE(p.start());
  // An offset found in issue("") also holds for the longer body, because extra is added after the
  // duration. The same goes for reissue("").
  expectCodes(
      p, {
             {"TQ_GenCertIssueReq", "", 2005},
             {"TQ_GenCertIssueReq", issue(""), 2005},  // no "tq_ipRACert"
             {"TQ_GenCertIssueReq", issue(", \"tq_ipRACert\": \"\"").replace(issue("").find("365"), 3, "-1"),
              2062},
             {"TQ_GenCertReReq",
              reissue("").replace(reissue("").find("\"tq_ipReqType\": 1"), 17, "\"tq_ipReqType\": 4"), 2068},
             {"TQ_GenCertReReq", R"({"tq_ipReqType": 1})", 2005},
             {"TQ_GenCertReReq", reissue(", \"tq_ipSignType\": 2"), 2063},
             {"TQ_GenCertReReq", reissue(", \"tq_ipTokenUserType\": 2"), 2046},
             {"TQ_GenCertReReq", reissue(", \"tq_ipCertReqTbsType\": 5"), 2064},
             {"TQ_GenCertReReq", reissue(", \"tq_ipCertReqTbsHashAlg\": 6"), 2007},
             {"TQ_GenCertReReq", reissue(", \"tq_ipDoNormalize\": 2"), 2065},
             {"TQ_GenCertReReq", reissue(", \"tq_ipResetSignMechFlag\": 2"), 2067},
             {"TQ_GenCertReReq", reissue(", \"tq_ipLogoutAfterSign\": \"x\""), 2047},
             {"TQ_GenCertReReq",
              reissue("").replace(reissue("").find("\"tq_ipDuration\": 30"), 19, "\"tq_ipDuration\": \"d\""),
              2062},
         });
  // Refused members end the request before the logout step, so the counts below start from zero:
  // 1, then 2 after the successful issue, and 3 after the failed re-issue.
  EXPECT_TRUE(p.coreCalls("logout").empty());
  // Sign type 0 without an RA certificate: 2040, and the logout step runs.
  auto j = p.post("TQ_GenCertIssueReq", issue(", \"tq_ipRACert\": \"\"")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2040);
  EXPECT_EQ(p.coreCalls("logout").size(), 1u);
  j = p.post("TQ_GenCertIssueReq", issue(", \"tq_ipRACert\": \"cert:RA\"")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_EQ(j["tq_opRACertificate"], "cert:RA");
  EXPECT_EQ(j["tq_opCertIssueReq"], "T1JERVI=");
  // An order signed on the token takes a single call with phase 1 and an empty intbs; the panel's
  // way starts with phase 0.
  EXPECT_EQ(p.coreCalls("genCertIssueReq").back(),
            "genCertIssueReq\tphase=1\tslot=0\tfield0=f0\tfield39=f39\tcsr=MIIreq\tusage=sign\tduration="
            "365\tra=cert:"
            "RA\tintbs=");
  // The order returned by the core is handed back to it for reading, and the text it gives goes
  // into the record.
  EXPECT_EQ(p.coreCalls("checkOrder").back(), "checkOrder\torder=T1JERVI=");
  EXPECT_TRUE(p.hasRecord(4, "Information Of The Order :: \nApplicant: Alice"));
  // A failing first call answers its status with the RA certificate and what the order holds.
  j = p.post("TQ_GenCertReReq", reissue("")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 1302);
  EXPECT_EQ(j["tq_opRACertificate"], "cert:RA");
  EXPECT_EQ(j["tq_opCertReReq"], "partial");
  EXPECT_EQ(p.coreCalls("genCertReReq").back(),
            "genCertReReq\tphase=1\ttype=1\tslot=0\tparam14=p14\treason=none\tduration=30\tpass=secret\tra="
            "cert:RA\t"
            "intbs=");
  // Still the one call made for the issue: an order that came with a failing status is not read
  // back.
  EXPECT_EQ(p.coreCalls("checkOrder").size(), 1u);
  EXPECT_EQ(p.coreCalls("logout").size(), 3u);
}

// With sign type 1 the core first returns the data to sign, the panel signs it, and a second call
// takes the signature and returns the finished order.
TEST(OrderMethods, PanelSignsBetweenTwoCallsAndNoFileCopyStays) {
  Program p;
  testsupport::TempDir tmp("webapi-tmp");
  // Set before start(), so that the program's temporary copies land in the folder counted at the
  // end. The order file lies there too, but its name lacks the counted prefix.
  p.env["TMPDIR"] = tmp.path();
  std::string file = tmp.file("order.tbs");
  testsupport::writeFile(file, "data of the order");
  // Issue: the RA certificate is chosen, then signed in the panel. Re-issue over a file: closed.
  p.fakeScript = std::string(kRaToken) + "genCertIssueReq\ttbs=dGJz\torder=UNSIGNED\n" +
                 "genCertIssueReq\torder=SIGNED\ncheckOrder\tinfo=ok\n" + "genCertReReq\ttbs=" + file +
                 "\torder=UNSIGNED\nsign\tsignature=UkFTSUc=\n";
  // The first two steps pick the RA certificate, the next two sign the issue, and the last two
  // close the re-issue's panel and confirm it.
  p.dialogScript = "choose-data 0\npress select\npin 1234\npress sign\npress close\nanswer yes\n";
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech).json()["tq_opErrorCode"], 0);
  auto j = p.post("TQ_GenCertIssueReq", issue(", \"tq_ipRACert\": \"\", \"tq_ipSignType\": 1")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump() << p.dialogTranscript();
  EXPECT_EQ(j["tq_opRACertificate"], "cert:RA");
  EXPECT_EQ(j["tq_opCertIssueReq"], "SIGNED");
  auto calls = p.coreCalls("genCertIssueReq");
  // Stops the test here if a call is missing, as both are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("phase=0"), std::string::npos);
  EXPECT_NE(calls[1].find("intbs=UkFTSUc="), std::string::npos);
  EXPECT_NE(p.coreCalls("sign").back().find("keyid=AA01\ttbstype=0"), std::string::npos);
  EXPECT_NE(p.coreCalls("sign").back().find("tbs=dGJz"), std::string::npos);

  j = p.post("TQ_GenCertReReq", reissue(", \"tq_ipSignType\": 1, \"tq_ipCertReqTbsType\": 2")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2016) << j.dump();
  EXPECT_EQ(j["tq_opCertReReq"], "");
  // Closing the panel leaves out the second call, and the UNSIGNED order of the first is not
  // handed to the caller.
  EXPECT_EQ(p.coreCalls("genCertReReq").size(), 1u);
  EXPECT_EQ(tempCopies(tmp.path()), 0);
}
