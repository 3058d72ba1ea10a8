// The signing methods over the fake core: members to codes, the token walk, and the dialog flows
// driven by scripts.
#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport/testsupport.h"
#include "webapi_fixture.h"

using webapi_test::Program;

namespace {

// Two tokens: Alice and Bob on slot 0 (and a key without certificate), Carol on slot 1.
const char kTwoTokens[] =
    "getSlotCount\tcount=2\n"
    "getSlotInfo\tlabel.0=Token A    \tserial.0=SN0001   \tmanufacturer.0=Velmorin\tlabel.1=Token "
    "B\tserial.1=SN0002\tmanufacturer.1=Other\n"
    "getCerts\tcerts.0=cert:Alice;cert:Bob;\tkeyids.0=AA01;BB02;\tpubkeys.0=PKA;PKB;\tsubjects.0=CN=Alice;CN="
    "Bob;"
    "\tcerts.1=cert:Carol;\tkeyids.1=CC03;\tpubkeys.1=PKC;\tsubjects.1=CN=Carol;\n"
    "getTokenPubKeys\tpubkeys.0=PKA;PKB;PKX;\tpubkeys.1=PKC;\n"
    "sign\tsignature=U0lHTkFUVVJF\n";

std::string signBody(int kind, const std::string& keyId, const std::string& extra = "") {
  // "hello" in Base64.
  return "{\"tq_ipSignMethodType\": " + std::to_string(kind) +
         ", \"tq_ipLogoutAfterSign\": 1, \"tq_ipTbsType\": 0, \"tq_ipTbsHashAlg\": 0, \"tq_ipTbs\": "
         "\"aGVsbG8=\", "
         "\"tq_ipUsage\": \"\", \"tq_ipSignerKeyId\": \"" +
         keyId + "\"" + extra + "}";
}

// Kind 1 with "tq_ipLogoutAfterSign" 0: the session is kept where the program keeps sessions.
std::string keptSignBody(const std::string& keyId) {
  std::string body = signBody(1, keyId);
  return body.replace(body.find("\"tq_ipLogoutAfterSign\": 1"), 25, "\"tq_ipLogoutAfterSign\": 0");
}

const char kSetMech[] =
    "{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 1, \"tq_ipSaltLen\": 0, "
    "\"tq_ipMgf\": 0}";

}  // namespace

TEST(SetSignMech, MembersToCodes) {
  Program p;
  p.fakeScript = "setSignMech\tstatus=0\nsetSignMech\tstatus=555\n";
  ASSERT_TRUE(p.start());
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"not json", 2005},
      {"{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 1, \"tq_ipMgf\": 0}",
       2005},
      {"{\"tq_ipSignatureFormat\": 4, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 1, \"tq_ipSaltLen\": "
       "0, "
       "\"tq_ipMgf\": 0}",
       2072},
      {"{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 6, \"tq_ipSignMechanism\": 1, \"tq_ipSaltLen\": "
       "0, "
       "\"tq_ipMgf\": 0}",
       2008},
      {"{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": -1, \"tq_ipSaltLen\": "
       "0, "
       "\"tq_ipMgf\": 0}",
       2010},
      {"{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 2, \"tq_ipSaltLen\": "
       "\"x\", "
       "\"tq_ipMgf\": 0}",
       2074},
      {"{\"tq_ipSignatureFormat\": 1, \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 2, \"tq_ipSaltLen\": "
       "32, "
       "\"tq_ipMgf\": 99999999999}",
       2073},
      {"{\"tq_ipSignatureFormat\": \"1\", \"tq_ipSignHashAlg\": 3, \"tq_ipSignMechanism\": 2, "
       "\"tq_ipSaltLen\": 32, "
       "\"tq_ipMgf\": 3}",
       0},
      {kSetMech, 555},  // the core's own code and text
  };
  for (const auto& c : cases) {
    auto j = p.post("TQ_SetSignMech", c.body).json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code) << c.body;
  }
  auto calls = p.coreCalls("setSignMech");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "setSignMech\tformat=1\thash=3\tmech=2\tsalt=32\tmgf=3");
  EXPECT_EQ(p.post("TQ_SetSignMech", kSetMech).json()["tq_opErrorMessage"], "core text 555");
}

TEST(Sign, MembersToCodes) {
  Program p;
  p.fakeScript = kTwoTokens;
  ASSERT_TRUE(p.start());
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"", 2005},
      {"{\"tq_ipSignMethodType\": 2}", 2005},
      {signBody(2, "AA01", ", \"tq_ipResetSignMechFlag\": 2"), 2067},
      {signBody(2, "AA01").replace(signBody(2, "AA01").find("\"tq_ipSignMethodType\": 2"), 24,
                                   "\"tq_ipSignMethodType\": \"x\""),
       2063},
      {signBody(2, "AA01", ", \"tq_ipUserType\": 2"), 2046},
      {signBody(2, "AA01", ", \"tq_ipTokenFilterParams\": [\"" + std::string(4096, 'a') + "\"]"), 2005},
      {signBody(2, std::string(4096, 'A')), 2005},
      // Text before TQ_SetSignMech.
      {signBody(2, "AA01"), 2033},
  };
  for (const auto& c : cases) {
    auto j = p.post("TQ_Sign", c.body).json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code) << c.body.substr(0, 120);
    EXPECT_EQ(j["tq_opTokenInfo"]["tq_opSlotId"], -1);
    EXPECT_EQ(j["tq_opSignature"], "");
  }
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech).json()["tq_opErrorCode"], 0);
  auto j = p.post("TQ_Sign", signBody(2, "zz99")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2017);
  EXPECT_TRUE(p.coreCalls("logout").empty());
  EXPECT_EQ(p.post("TQ_Sign", signBody(4, "AA01")).json()["tq_opErrorCode"], 2003);
  std::string fileSign = signBody(2, "AA01");
  fileSign.replace(fileSign.find("\"tq_ipTbsType\": 0, \"tq_ipTbsHashAlg\": 0"), 39,
                   "\"tq_ipTbsType\": 2, \"tq_ipTbsHashAlg\": 1");
  EXPECT_EQ(p.post("TQ_Sign", fileSign).json()["tq_opErrorCode"], 2007);
  // A page-named file is refused to silent kinds while any page may call.
  fileSign.replace(fileSign.find("\"tq_ipTbsHashAlg\": 1"), 20, "\"tq_ipTbsHashAlg\": 0");
  EXPECT_EQ(p.post("TQ_Sign", fileSign).json()["tq_opErrorCode"], 2012);

  // Silent match by key ID, any letter case: the fake's signature comes back with its certificate.
  j = p.post("TQ_Sign", signBody(2, "bb02")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opSignature"], "U0lHTkFUVVJF");
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:Bob");
  auto signs = p.coreCalls("sign");
  ASSERT_FALSE(signs.empty());
  EXPECT_NE(signs.back().find("keyid=BB02"), std::string::npos);
  EXPECT_NE(signs.back().find("tbs=hello"), std::string::npos);
  EXPECT_EQ(p.coreCalls("logout").size(), 2u);  // every slot, logout flag 1
}

TEST(Sign, DialogFlows) {
  Program p;
  p.fakeScript = std::string(kTwoTokens) +
                 "login\tstatus=160\nloginCountDown\tremaining=2\nlogin\tstatus=0\n"
                 "login\tstatus=0\n";
  // 1: empty PIN, wrong PIN, then a good one on Bob's line (line 2 with the Persian prompt first).
  // 2: close, no, then sign. 3: close, yes. 4: English, select Carol.
  p.dialogScript =
      "choose-data 1\npress sign\npin 0000\npress sign\npin 12345678\npress sign\n"
      "press close\nanswer no\nchoose-data 0\npin 12345678\npress sign\n"
      "press close\nanswer yes\n"
      "choose-data 2\npress select\n";
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech).json()["tq_opErrorCode"], 0);

  auto j = p.post("TQ_Sign", signBody(1, "")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:Bob");
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opTokenInfo"], "1)Token A::SN0001");  // the second row of slot 0
  std::string t = p.dialogTranscript();
  EXPECT_NE(t.find("open پنل امضای دیجیتال Mirabex نسخه 1.4 (rtl)"), std::string::npos) << t;
  EXPECT_NE(t.find("warning Warning: .لطفاً جهت ورود به توکن، پین کد خود را وارد نمائید"), std::string::npos);
  EXPECT_NE(t.find(" 2 بار دیگر"), std::string::npos);  // the attempts left
  EXPECT_NE(t.find("line 0 * ...لطفاً گواهی خود را از لیست انتخاب نمائید"), std::string::npos);
  EXPECT_NE(t.find("wait ... در حال انجام عملیات"), std::string::npos);
  auto logins = p.coreCalls("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1], "login\tuser=1\tslot=0\tpin=12345678");

  j = p.post("TQ_Sign", signBody(1, "")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:Alice");

  j = p.post("TQ_Sign", signBody(1, "")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2016);
  EXPECT_EQ(j["tq_opSignature"], "");

  EXPECT_EQ(p.post("TQ_SetConfig", "{\"tq_ipConfig\": [\"EN\"]}").json()["tq_opErrorCode"], 0);
  j = p.post("TQ_SelectCertificate", "{\"tq_ipUsage\": \"\"}").json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opCertificate"], "cert:Carol");
  t = p.dialogTranscript();
  EXPECT_NE(t.find("open Mirabex Web API Select Certificate Panel  v1.4 \n"), std::string::npos);
  // The English prompt sorts after the numbered lines.
  EXPECT_NE(t.find("line 3 * Please select your certificate from the list..."), std::string::npos) << t;
}

TEST(Sign, RowsAreChosenByIndexPastOneHundred) {
  std::string certs, ids, keys;
  for (int i = 0; i < 120; ++i) {
    certs += "cert:C" + std::to_string(i) + ";";
    ids += "ID" + std::to_string(i) + ";";
    keys += "PK" + std::to_string(i) + ";";
  }
  Program p;
  p.fakeScript = "getSlotCount\tcount=1\ngetSlotInfo\tlabel=T\tserial=S\ngetCerts\tcerts=" + certs +
                 "\tkeyids=" + ids + "\tpubkeys=" + keys + "\ngetTokenPubKeys\tpubkeys=" + keys + "\n";
  p.dialogScript = "choose-data 107\npin 1234\npress sign\n";
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech).json()["tq_opErrorCode"], 0);
  auto j = p.post("TQ_Sign", signBody(3, "")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:C107");
  EXPECT_NE(p.coreCalls("sign").back().find("keyid=ID107"), std::string::npos);
}

TEST(Sign, KeptSessionSignsWithoutDialogs) {
  Program p;
  p.config += "TQ_KEEP_SESSION=\"true\"\nTQ_ORIGIN=\"true\"\n";
  p.fakeScript = std::string(kTwoTokens) + "getTokenSessionInfo\tstate=3\n";
  p.dialogScript = "choose-data 0\npin 12345678\npress sign\n";
  ASSERT_TRUE(p.start());
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())};
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech, origin).json()["tq_opErrorCode"], 0);
  std::string keep = keptSignBody("AA01");
  auto j = p.post("TQ_Sign", keep, origin).json();
  ASSERT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_TRUE(p.coreCalls("logout").empty());
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech, origin).json()["tq_opErrorCode"], 0);
  j = p.post("TQ_Sign", keep, origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  std::string t = p.dialogTranscript();
  // One signature panel only; the second signature used the kept login and its PIN.
  EXPECT_EQ(t.find("open پنل امضای"), t.rfind("open پنل امضای"));
  auto signs = p.coreCalls("sign");
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_NE(signs[1].find("pin=12345678"), std::string::npos);
  // Logging out ends the kept session and wipes the PIN.
  keep.replace(keep.find("\"tq_ipLogoutAfterSign\": 0"), 25, "\"tq_ipLogoutAfterSign\": 1");
  ASSERT_EQ(p.post("TQ_SetSignMech", kSetMech, origin).json()["tq_opErrorCode"], 0);
  EXPECT_EQ(p.post("TQ_Sign", keep, origin).json()["tq_opErrorCode"], 0);
  EXPECT_EQ(p.coreCalls("logout").size(), 2u);
}

// A kept session reuses its walk while the token confirms the row it signs with (the certificate under
// the key ID, read without parsing) and the program took no export that may change the tokens; a row
// the token no longer confirms, or a key ID the walk lacks, reads the tokens again. Each certificate's
// names are asked for once, whatever the number of walks.
TEST(Sign, KeptSessionReusesTheWalkWhileTheTokenConfirmsIt) {
  Program p;
  p.config += "TQ_KEEP_SESSION=\"true\"\nTQ_ORIGIN=\"true\"\n";
  auto listing = [](const std::string& slot0, const std::string& ids0) {
    return "getCerts\tcerts.0=" + slot0 + "\tkeyids.0=" + ids0 +
           "\tpubkeys.0=PKA;PKB;PKD;\tcerts.1=cert:Carol;\tkeyids.1=CC03;\tpubkeys.1=PKC;\n";
  };
  const std::string two = listing("cert:Alice;cert:Bob;", "AA01;BB02;");
  const std::string dave = listing("cert:Alice;cert:Bob;cert:Dave;", "AA01;BB02;DD04;");
  const std::string renewed = listing("cert:Alice2;cert:Bob;cert:Dave;", "AA01;BB02;DD04;");
  // Walks: before the panel's login, after it, for Dave, for the renewed Alice, after TQ_InjectCert.
  p.fakeScript = std::string(kTwoTokens) + "getTokenSessionInfo\tstate=3\ninjectCert\tstatus=0\n" + two +
                 two + two + dave + dave + renewed + renewed +
                 "getPublicObject\tcert=cert:Alice\ngetPublicObject\tcert=cert:Alice\n"
                 "getPublicObject\tcert=cert:Alice2\n";
  p.dialogScript = "choose-data 0\npin 12345678\npress sign\n";
  ASSERT_TRUE(p.start());
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())};
  auto sign = [&](const std::string& keyId) {
    EXPECT_EQ(p.post("TQ_SetSignMech", kSetMech, origin).json()["tq_opErrorCode"], 0);
    return webapi_test::parseJson(p.post("TQ_Sign", keptSignBody(keyId), origin).body);
  };
  auto walks = [&] { return p.coreCalls("getCerts").size() / 2; };
  // The panel's login comes after the first walk: the second request walks again.
  ASSERT_EQ(sign("AA01")["tq_opErrorCode"], 0);
  const auto second = sign("AA01");
  ASSERT_EQ(second["tq_opErrorCode"], 0) << second.dump();
  ASSERT_EQ(walks(), 2u);
  const size_t slots = p.coreCalls("getSlotInfo").size();
  EXPECT_EQ(sign("AA01"), second);
  EXPECT_EQ(walks(), 2u);
  EXPECT_EQ(p.coreCalls("getSlotInfo").size(), slots);
  EXPECT_EQ(p.coreCalls("getPublicObject").back(), "getPublicObject\tslot=0\tkeyid=AA01");

  // Another process added Dave: a key ID the kept walk lacks reads the tokens again.
  auto j = sign("DD04");
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:Dave");
  EXPECT_EQ(walks(), 3u);
  // Another process renewed Alice's certificate: the token no longer confirms the row.
  j = sign("AA01");
  EXPECT_EQ(j["tq_opSignerCertificate"], "cert:Alice2");
  EXPECT_EQ(walks(), 4u);
  EXPECT_EQ(sign("AA01")["tq_opSignerCertificate"], "cert:Alice2");
  EXPECT_EQ(walks(), 4u);

  // An export of the program's own that may change the tokens: the next signature walks again.
  ASSERT_EQ(p.post("TQ_InjectCert", R"({"tq_ipCertificate": "cert:Eve"})", origin).json()["tq_opErrorCode"],
            0);
  EXPECT_EQ(sign("AA01")["tq_opErrorCode"], 0);
  EXPECT_EQ(walks(), 5u);
  for (const char* cert : {"cert:Alice", "cert:Carol", "cert:Dave", "cert:Alice2"}) {
    auto calls = p.coreCalls("getCN");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("getCN\tcert=") + cert), 1) << cert;
  }
}

// A request of the bridge page carries the program's own origin: its kept login belongs to the page
// that sent the bridge the message (the bridge names it in "tq_sender"), and a page of another origin
// cannot name itself so.
TEST(Sign, KeptLoginsOfPagesBehindTheBridgeAreTheirs) {
  Program p;
  p.config += "TQ_KEEP_SESSION=\"true\"\n";
  p.fakeScript = std::string(kTwoTokens) + "getTokenSessionInfo\tstate=3\n";
  p.dialogScript = "choose-data 0\npin 12345678\npress sign\npress close\nanswer yes\n";
  ASSERT_TRUE(p.start());
  const std::vector<std::string> own = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())},
                                 a = {"Origin: https://a.example"}, b = {"Origin: https://b.example"};
  auto sign = [&](const std::string& path, const std::vector<std::string>& headers) {
    EXPECT_EQ(p.post("TQ_SetSignMech", kSetMech, headers).json()["tq_opErrorCode"], 0);
    return p.post(path, keptSignBody("AA01"), headers).json()["tq_opErrorCode"];
  };
  auto panels = [&] {
    std::string t = "\n" + p.dialogTranscript();
    size_t n = 0;
    for (size_t at = t.find("\nopen "); at != std::string::npos; at = t.find("\nopen ", at + 1)) ++n;
    return n;
  };
  // Page A through the bridge logs in in the panel; page A directly then signs without one.
  EXPECT_EQ(sign("TQ_Sign?tq_sender=https%3A%2F%2Fa.example", own), 0);
  EXPECT_EQ(panels(), 1u);
  EXPECT_EQ(sign("TQ_Sign", a), 0);
  EXPECT_EQ(panels(), 1u);
  // Page B naming A, and the bridge naming no page, meet the panel.
  EXPECT_EQ(sign("TQ_Sign?tq_sender=https%3A%2F%2Fa.example", b), 2016);
  EXPECT_EQ(panels(), 2u);
  EXPECT_EQ(sign("TQ_Sign", own), 2016);
  EXPECT_EQ(panels(), 3u);
  // A request that names two senders names none.
  EXPECT_EQ(sign("TQ_Sign?tq_sender=https%3A%2F%2Fa.example&tq_sender=https%3A%2F%2Fb.example", own), 2016);
  EXPECT_EQ(panels(), 4u);
  EXPECT_EQ(sign("TQ_Sign?tq_sender=https%3A%2F%2Fa.example", own), 0);
  EXPECT_EQ(panels(), 4u);
}
