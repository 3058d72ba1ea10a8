// Token, PIN and session methods over the fake core.
#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

namespace {

// Answers for the fake core, one line per call: the call's name, then tab-separated members, where
// the number after the dot is the slot. The blanks around the values of slot 0 are there to be
// trimmed. Slot 1 has session state 3, logged in, while slot 0 has no state of its own; several
// checks below depend on that difference.
const char kTokens[] =
    "getSlotCount\tcount=2\n"
    "getSlotInfo\tlabel.0=  Token A    \tserial.0=SN0001   \tmanufacturer.0=Velmorin\tmodel.0= M1 "
    "\tlabel.1=Token "
    "B\tserial.1=SN0002\n"
    "getCerts\tcerts.0=cert:Alice;\tkeyids.0=AA01;\tpubkeys.0=PKA;\tsubjects.0=CN=Alice;\tcerts.1=cert:Carol;"
    "\tkeyids.1=CC03;\tpubkeys.1=PKC;\tsubjects.1=CN=Carol;\n"
    "getTokenPubKeys\tpubkeys.0=PKA;\tpubkeys.1=PKC;\n"
    "getTokenSessionInfo\tstate.1=3\tflags.0=7\tslotid.0=11\n";

}  // namespace

TEST(TokenMethods, MembersToCodes) {
  Program p;
  p.config += "TQ_ORIGIN=\"true\"\n";
  p.fakeScript = kTokens;
  ASSERT_TRUE(p.start());
  // Built after start() because it contains the port the running program listens on.
  const std::vector<std::string> origin = {"Origin: http://127.0.0.1:" + std::to_string(p.httpPort())};
  const std::string initToken = R"({"tq_ipSlotId": 0, "tq_ipLabel": "new", "tq_ipSOPIN": "87654321"})";
  // Refusals by cause: 2005 for a missing member or a label of 100 characters, 2039 for a slot
  // that is negative or not a number, 2045 for the login type, 2046 for the user type, 2047 for
  // the logout flag and 2066 for the token filter. The rows that expect 0 are the ones whose core
  // calls are counted afterwards, so adding such a row changes those counts.
  expectCodes(
      p,
      {
          {"TQ_InitializeToken", "", 2005},
          {"TQ_InitializeToken", R"({"tq_ipSlotId": 0, "tq_ipLabel": "x"})", 2005},
          {"TQ_InitializeToken", R"({"tq_ipSlotId": -1, "tq_ipLabel": "x", "tq_ipSOPIN": "1"})", 2039},
          {"TQ_InitializeToken", R"({"tq_ipSlotId": "1x", "tq_ipLabel": "x", "tq_ipSOPIN": "1"})", 2039},
          {"TQ_InitializeToken",
           R"({"tq_ipSlotId": 0, "tq_ipLabel": ")" + std::string(100, 'l') + R"(", "tq_ipSOPIN": "1"})",
           2005},
          {"TQ_InitializeToken", initToken, 0},
          {"TQ_InitializeUserPIN", R"({"tq_ipSlotId": 0, "tq_ipUserPIN": "1234"})", 2005},
          {"TQ_InitializeUserPIN", R"({"tq_ipSlotId": 1, "tq_ipUserPIN": "1234", "tq_ipSOPIN": "9"})", 0},
          // The PIN code is required even when the dialog would ask for it.
          {"TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipLoginType": 1})", 2005},
          {"TQ_Login", R"({"tq_ipUserType": 2, "tq_ipSlotId": 0, "tq_ipPincode": "1"})", 2046},
          {"TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": -1, "tq_ipPincode": "1"})", 2039},
          {"TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipPincode": "1", "tq_ipLoginType": 2})",
           2045},
          {"TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipPincode": "1234"})", 0},
          // Slot 1 is logged in already: no second login, and success.
          {"TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 1, "tq_ipPincode": "1234"})", 0},
          {"TQ_Logout", R"({"tq_ipSlotId": "a"})", 2039},
          {"TQ_Logout", R"({"tq_ipSlotId": 1})", 0},
          {"TQ_CheckToken", "{}", 2005},
          {"TQ_ChangePIN", R"({"tq_ipOldPIN": "1"})", 2005},
          {"TQ_ChangePIN", R"({"tq_ipOldPIN": "1", "tq_ipNewPIN": "2", "tq_ipLoginType": 3})", 2045},
          {"TQ_ChangePIN", R"({"tq_ipOldPIN": "1", "tq_ipNewPIN": "2", "tq_ipLogoutAfterSign": -1})", 2047},
          {"TQ_ChangePIN", R"({"tq_ipOldPIN": "1111", "tq_ipNewPIN": "2222", "tq_ipLogoutAfterSign": 1})", 0},
          {"TQ_GetTokenSessionInfo", "{}", 2005},
          {"TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 0, "tq_ipTokenFilterParams": ["2"]})", 2066},
      },
      origin);
  // Two login rows succeed but only the one for slot 0 reaches the core, since slot 1 is already
  // logged in. The refused rows leave no trace here, which shows that members are checked before
  // the core is called.
  auto logins = p.coreCalls("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], "login\tuser=1\tslot=0\tpin=1234");
  EXPECT_EQ(p.coreCalls("initializeToken").size(), 1u);
  EXPECT_EQ(p.coreCalls("changePIN"), std::vector<std::string>{"changePIN\told=1111\tnew=2222"});
  // The logout step of "TQ_ChangePIN" leaves every slot, "TQ_Logout" only its own.
  EXPECT_EQ(p.coreCalls("logout"),
            (std::vector<std::string>{"logout\tslot=1", "logout\tslot=0", "logout\tslot=1"}));

  // Outputs: the core's on success, the defaults on failure.
  auto j = p.post("TQ_GetSlotInfo", R"({"tq_ipSlotId": 0})", origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  // The script holds this label with blanks on both sides; the reply must not.
  EXPECT_EQ(j["tq_opLabel"], "Token A");
  EXPECT_EQ(j["tq_opSerialNumber"], "SN0001");
  EXPECT_EQ(j["tq_opModel"], "M1");
  j = p.post("TQ_GetSlotInfo", R"({"tq_ipSlotId": -1})", origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 2039);
  // A refused call still carries its output members, set to their defaults, so a page can read
  // them without testing for their presence.
  EXPECT_EQ(j["tq_opLabel"], "");
  j = p.post("TQ_CheckToken", R"({"tq_ipSlotId": 1})", origin).json();
  EXPECT_EQ(j["tq_opPresent"], 1);
  EXPECT_EQ(p.post("TQ_CheckToken", R"({"tq_ipSlotId": -3})", origin).json()["tq_opPresent"], 0);
  // The body is not JSON, yet the call succeeds, because this method takes no input.
  j = p.post("TQ_GetSlotCount", "ignored", origin).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opSlotCount"], 2);
  // Slot 5 does not exist on a fake with two slots. With the filter "0" that is an error and the
  // numbers stay at -1; with an empty filter, next, the same slot is accepted.
  j = p.post("TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 5, "tq_ipTokenFilterParams": ["0"]})", origin)
          .json();
  EXPECT_EQ(j["tq_opErrorCode"], 2039);
  EXPECT_EQ(j["tq_opState"], -1);
  EXPECT_EQ(j["tq_opDeviceError"], -1);
  // The first token of the walk answers, whatever valid slot the page named.
  j = p.post("TQ_GetTokenSessionInfo", R"({"tq_ipSlotID": 5, "tq_ipTokenFilterParams": [""]})", origin)
          .json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump();
  EXPECT_EQ(j["tq_opSlotID"], 11);
  EXPECT_EQ(j["tq_opFlags"], 7);
  // The values 11 and 7 are scripted for slot 0 alone. A state of 3 here would mean that slot 1
  // had answered instead.
  EXPECT_EQ(j["tq_opState"], 2);
  // The PIN member is missing, so the login is refused; the token information then has slot 0 and
  // an empty text.
  j = p.post("TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 0})", origin).json();
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opSlotId"], 0);
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opTokenInfo"], "");
}

TEST(TokenMethods, LoginDialogChoosesTheTokenAndItsClosingSkipsTheWork) {
  Program p;
  p.fakeScript = std::string(kTokens) + "login\tstatus=0\n";
  // The first three commands answer the login dialog. The last two serve the PIN change: they
  // close its dialog and confirm the closing.
  p.dialogScript = "choose-data 1\npin 12345678\npress login\npress close\nanswer yes\n";
  ASSERT_TRUE(p.start());
  // The PIN member is present but empty, since leaving it out is refused even with the dialog. The
  // request names slot 0 and the dialog picks slot 1; the reply must report the token chosen in
  // the dialog.
  auto j =
      p.post("TQ_Login", R"({"tq_ipUserType": 1, "tq_ipSlotId": 0, "tq_ipPincode": "", "tq_ipLoginType": 1})")
          .json();
  EXPECT_EQ(j["tq_opErrorCode"], 0) << j.dump() << p.dialogTranscript();
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opTokenInfo"], "1)Token B::SN0002");
  EXPECT_EQ(j["tq_opTokenInfo"]["tq_opSlotId"], 1);
  j = p.post("TQ_ChangePIN", R"({"tq_ipOldPIN": "1", "tq_ipNewPIN": "2", "tq_ipLoginType": 1})").json();
  // Closing the dialog gives 2016, and neither the PIN change nor a logout may reach the core
  // after it.
  EXPECT_EQ(j["tq_opErrorCode"], 2016);
  EXPECT_TRUE(p.coreCalls("changePIN").empty());
  EXPECT_TRUE(p.coreCalls("logout").empty());
}
