// Object import, generation and deletion methods over the fake core.
#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

namespace {

// The values of type and extra go in as raw JSON text, so "2" becomes the number 2 and extra must
// begin with its own comma. NEXT sits behind the closing quote of the empty password, so the
// result is no valid JSON until fix() has taken the marker out.
std::string importBody(const std::string& type, const std::string& extra = "") {
  return R"({"tq_ipSlotId": 1, "tq_ipSessionType": 1, "tq_ipObjectType": )" + type +
         R"(, "tq_ipObject": "MIIobject", "tq_ipPKCS12Pass": ""NEXT)" + extra + "}";
}

// Each argument is pasted in unquoted, so a case can send any number, such as a length of -1 or a
// sensitive flag of 2. The defaults are values the method accepts, which leaves the one changed
// member as the reason for a refusal.
std::string symmetric(const std::string& mech, const std::string& len, const std::string& extractable = "0",
                      const std::string& sensitive = "1") {
  return R"({"tq_ipKeyGenMech": )" + mech + R"(, "tq_ipKeyLabel": "", "tq_ipKeyLen": )" + len +
         R"(, "tq_ipExtractable": )" + extractable + R"(, "tq_ipSensitive": )" + sensitive + "}";
}

// As in importBody(), extra follows the last member and must start with a comma.
std::string keyPair(const std::string& x931, const std::string& extra = "") {
  return R"({"tq_ipKeyLabel": "pair", "tq_ipKeyLen": 2048, "tq_ipX931GenKey": )" + x931 +
         R"(, "tq_ipExtractable": 0, "tq_ipSensitive": 1)" + extra + "}";
}

// Works on its own copy and removes the four letters of NEXT. Use it only on text from
// importBody(): without the marker find() gives npos and erase() throws std::out_of_range.
std::string fix(std::string body) {
  size_t at = body.find("NEXT");
  return body.erase(at, 4);
}

}  // namespace

TEST(ObjectMethods, MembersToCodesAndOutputs) {
  Program p;
  // Two lines for one core function answer its first and second call in that order. The refused
  // cases below use up none of them, so the first accepted symmetric key still meets status 639.
  p.fakeScript =
      "getSlotCount\tcount=1\n"
      "injectCert\tinfo=SN0001 CN=Alice\n"
      "import\tkeyid=A1B2C3\n"
      "genSymmetricKey\tstatus=639\thandle=77\ngenSymmetricKey\thandle=78\n"
      "genKeyPair\tstatus=513\ngenKeyPair\tprv=11\tpub=12\tkeyid=DEAD\n";
  ASSERT_TRUE(p.start());
  expectCodes(
      p,
      {
          {"TQ_InjectCert", "{}", 2005},
          {"TQ_Import",
           fix(importBody("2")).replace(fix(importBody("2")).find(", \"tq_ipPKCS12Pass\""), 22, ""), 2005},
          {"TQ_Import", fix(importBody("4")), 2049},
          {"TQ_Import", fix(importBody("2")).replace(1, 17, "\"tq_ipSlotId\": -1"), 2039},
          {"TQ_Import",
           fix(importBody("2"))
               .replace(fix(importBody("2")).find("\"tq_ipSessionType\": 1"), 21, "\"tq_ipSessionType\": 2"),
           2048},
          {"TQ_Import", fix(importBody("2", ", \"tq_ipLoginUserType\": 3")), 2046},
          {"TQ_DeleteObject", R"({"tq_ipObjectType": 3, "tq_ipObjectHandle": 5})", 2005},
          {"TQ_DeleteObject", R"({"tq_ipObjectType": 4, "tq_ipObjectKeyID": "", "tq_ipObjectHandle": 5})",
           2049},
          {"TQ_DeleteObject", R"({"tq_ipObjectType": 0, "tq_ipObjectKeyID": "AA", "tq_ipObjectHandle": "h"})",
           2050},
          // A negative handle passes; the key ID is required but unused for type 3.
          {"TQ_DeleteObject", R"({"tq_ipObjectType": 3, "tq_ipObjectKeyID": "", "tq_ipObjectHandle": -7})",
           0},
          {"TQ_GenSymmetricKey", symmetric("3", "128"), 2051},
          {"TQ_GenSymmetricKey", symmetric("2", "-1"), 2052},
          {"TQ_GenSymmetricKey", symmetric("2", "128", "1", "2"), 2053},
          {"TQ_GenSymmetricKey", R"({"tq_ipKeyGenMech": 2})", 2005},
          {"TQ_GenKeyPair", keyPair("2"), 2054},
          {"TQ_GenKeyPair", keyPair("0", ", \"tq_ipLoginType\": 2"), 2045},
      });
  // Comparing the whole list also proves that the three refused deletions never reached the core.
  // The handle is passed as an unsigned 32-bit number: -7 becomes 4294967296 - 7 = 4294967289.
  EXPECT_EQ(p.coreCalls("deleteObj"),
            std::vector<std::string>{"deleteObj\ttype=3\tkeyid=\thandle=4294967289"});
  auto j = p.post("TQ_InjectCert", R"({"tq_ipCertificate": "MIIcert"})").json();
  EXPECT_EQ(j["tq_opInformation"], "SN0001 CN=Alice");
  // Without a login step the page's slot is used; the password may be empty.
  j = p.post("TQ_Import", fix(importBody("2"))).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opKeyID"], "A1B2C3");
  // The length counts the characters of the key ID text, six for A1B2C3, not the three bytes that
  // the hex digits would spell.
  EXPECT_EQ(j["tq_opKeyIDLen"], 6);
  EXPECT_EQ(p.coreCalls("import").back(), "import\tslot=1\tsession=1\ttype=2\tobject=MIIobject\tpassword=");
  // A length of 100 passes the method's own checks, so the refusal is the core's. Its scripted
  // handle 77 must not show in the reply: a failed call reports handle 0.
  j = p.post("TQ_GenSymmetricKey", symmetric("2", "100")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 639);
  EXPECT_EQ(j["tq_opKeyHandle"], 0);
  // The second scripted answer is used here. Every argument differs from the helper's defaults or
  // the earlier call, so the recorded line shows that mechanism, length and both flags arrive
  // unchanged and unswapped.
  j = p.post("TQ_GenSymmetricKey", symmetric("0", "5", "1", "0")).json();
  EXPECT_EQ(j["tq_opKeyHandle"], 78);
  EXPECT_EQ(p.coreCalls("genSymmetricKey").back(),
            "genSymmetricKey\tmech=0\tlabel=\tlen=5\textractable=1\tsensitive=0");
  // Before any login: the core's 513, slot -1, no handles.
  j = p.post("TQ_GenKeyPair", keyPair("0")).json();
  // The core was called and failed, so this attempt still gets its logout step and is one of the
  // three counted at the end.
  EXPECT_EQ(j["tq_opErrorCode"], 513);
  EXPECT_EQ(j["tq_opSlotId"], -1);
  EXPECT_EQ(j["tq_opPrvKeyHandle"], 0);
  EXPECT_EQ(j["tq_opKeyId"], "");
  j = p.post("TQ_GenKeyPair", keyPair("1")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opPrvKeyHandle"], 11);
  EXPECT_EQ(j["tq_opPubKeyHandle"], 12);
  EXPECT_EQ(j["tq_opKeyId"], "DEAD");
  EXPECT_EQ(p.coreCalls("genKeyPair").back(),
            "genKeyPair\tlabel=pair\tbits=2048\tx931=1\textractable=0\tsensitive=1");
  // Refused before any work: a logout step follows only the import and the two key pairs.
  EXPECT_EQ(p.coreCalls("logout").size(), 3u);
}

// Runs against one process throughout, because the token filter outlives a request. The two PIN
// changes are sent only for what they do to that filter, so their replies are not looked at.
TEST(ObjectMethods, ImportKeepsEarlierFilterEntriesAndUsesTheDialogsToken) {
  Program p;
  p.fakeScript =
      "getSlotCount\tcount=2\ngetSlotInfo\tlabel.0=Token A\tserial.0=SN1\tlabel.1=Token B\tserial.1=SN2\n"
      "login\tstatus=0\nimport\tkeyid=AB\n";
  // The answers pick the second entry of the token list, counted from 0, which is Token B in slot
  // 1.
  p.dialogScript = "choose-data 1\npin 1234\npress login\n";
  ASSERT_TRUE(p.start());
  // This filter gives entry 0 only. Whatever an earlier request left in entry 1 is therefore still
  // in force when the login step walks the list.
  const std::string viaDialog = ", \"tq_ipLoginType\": 1, \"tq_ipTokenFilterParams\": [\"1\"]";
  // Entry 1 of an earlier request stays: its bad value refuses the walk of the login step.
  p.post("TQ_ChangePIN", R"({"tq_ipOldPIN": "1", "tq_ipNewPIN": "2", "tq_ipTokenFilterParams": ["1", "x"]})");
  EXPECT_EQ(p.post("TQ_Import", fix(importBody("2", viaDialog))).json()["tq_opErrorCode"], 2066);
  EXPECT_TRUE(p.coreCalls("import").empty());
  // After a method that empties the filter, the token chosen in the dialog receives the object.
  p.post("TQ_ChangePIN", R"({"tq_ipOldPIN": "1", "tq_ipNewPIN": "2"})");
  const std::string filterOff = ", \"tq_ipLoginType\": 1, \"tq_ipTokenFilterParams\": [\"0\"]";
  // The 16 characters after the opening brace are the whole slot member, replaced here to ask for
  // slot 0. importBody() asks for slot 1, the same slot the dialog picks, and would not show which
  // of the two was used.
  auto j = p.post("TQ_Import", fix(importBody("2", filterOff)).replace(1, 16, "\"tq_ipSlotId\": 0")).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump() << p.dialogTranscript();
  auto calls = p.coreCalls("import");
  // One call in total: the import refused with 2066 added none. The assertion also guards the
  // index below.
  ASSERT_EQ(calls.size(), 1u);
  // The tab after the 1 ends the field, so a slot such as 10 would not match.
  EXPECT_NE(calls[0].find("import\tslot=1\t"), std::string::npos) << calls[0];
}
