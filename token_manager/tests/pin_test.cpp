// Login, logout and the PIN and token dialogs over a simulated token.
#include "manager_fixture.h"

namespace {

using namespace tokman;
using tokman_test::ManagerTest;

// Feeds form input and button commands to the manager, then compares what the window shows with
// the session state the module reports and the retry counters and requests the simulated token
// records. The fixture attaches token "a" before start() and passes "1", which turns the admin
// tools on. Some tests log in through the module directly, so the manager meets a login it did not
// make itself.
const std::string kUser = "12345678", kSo = "87654321";

class PinTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    sim_->attach(token("a"));
    ASSERT_EQ(start("1"), kStartOk);
  }
  // Asks the module rather than the window, so a test can catch a window that disagrees with the
  // token.
  CK_STATE state() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(mgr_->functions()->C_GetSessionInfo(mgr_->session(0), &info), CKR_OK);
    return info.state;
  }
  CK_RV login(CK_USER_TYPE type, const std::string& pin) {
    return mgr_->functions()->C_Login(
        mgr_->session(0), type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  uint32_t userRetries() { return sim_->state("a").pins[tovsim::kUser].retriesLeft; }
};

TEST_F(PinTest, LoginDialogChecksLengthThenLogsInAndTheButtonLogsOut) {
  uint32_t retries = userRetries();
  // One command uses all three forms: the dialog opens again after the short PIN and after the
  // wrong one, and ends with the right one. That gives two messages, not three.
  type({{1003, "123"}});
  type({{1003, "11111111"}});
  type({{1003, kUser}});
  mgr_->command(kCmdLogin);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "The entered pincode is too short\r\n");  // 3 characters never reach the token
  EXPECT_EQ(m[1].title, "Login error");
  EXPECT_EQ(m[1].text, "The entered pincode is wrong\r\n");
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(userRetries(), retries);  // reset by the good PIN
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Log out");
  EXPECT_EQ(status(0), "Logged in");
  EXPECT_TRUE(view_.buttonEnabled(kCmdDelete));
  // Setting the default PIN needs an SO login, which cannot be made while the user is logged in.
  EXPECT_FALSE(view_.buttonEnabled(kCmdSetDefaultPin));

  // "Log out" logs out without a form.
  size_t forms = view_.formsShown.size();
  mgr_->command(kCmdLogin);
  EXPECT_EQ(view_.formsShown.size(), forms);
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Login");
  EXPECT_EQ(status(0), "Not logged in");
  EXPECT_FALSE(view_.buttonEnabled(kCmdDelete));
}

TEST_F(PinTest, LoginOfALockedPinEndsTheDialog) {
  sim_->withToken("a", [](tovsim::TokenState& t) { t.pins[tovsim::kUser].retriesLeft = 0; });
  type({{1003, kUser}});
  type({{1003, kUser}});  // never used: the dialog ended
  mgr_->command(kCmdLogin);
  EXPECT_EQ(lastText(), "User pincode is locked.\r\n");
  EXPECT_EQ(view_.inputs.size(), 1u);
}

TEST_F(PinTest, ClosingTheSoDialogsLogsTheSoOut) {
  // No form is queued, so the dialog is cancelled. It must still log the SO out, or the session
  // would keep SO rights after the dialog is gone.
  ASSERT_EQ(login(CKU_SO, kSo), CKR_OK);
  mgr_->command(kCmdUnblockPin);  // cancelled at once
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(CKU_SO, kSo), CKR_OK);
  mgr_->command(kCmdChangeSoPin);
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(PinTest, DefaultPinIsRefusedWhenTheUserPinIsSet) {
  // The refusal must come from the token's state alone. At most two more requests and an untouched
  // SO counter of 10 show that no PIN try was spent on finding out.
  size_t requests = sim_->requests("a").size();
  mgr_->command(kCmdSetDefaultPin);
  EXPECT_EQ(view_.lastMessage().title, "Error in setting default pin");
  EXPECT_EQ(lastText(), "User pin has been already set.\r\n");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_LE(sim_->requests("a").size(), requests + 2);  // no login attempt
  EXPECT_EQ(sim_->state("a").pins[tovsim::kSecurityOfficer].retriesLeft, 10u);
}

TEST_F(PinTest, DialogsWithoutASelectedTokenDoNothing) {
  // -1 stands for no selected row. No form is queued either, so a dialog opened by mistake would
  // show up in formsShown.
  view_.selectedToken = -1;
  for (int c : {kCmdLogin, kCmdChangePin, kCmdClearToken, kCmdUnblockPin, kCmdChangeSoPin}) mgr_->command(c);
  EXPECT_TRUE(view_.formsShown.empty());
  EXPECT_TRUE(view_.messages().empty());
}

}  // namespace
