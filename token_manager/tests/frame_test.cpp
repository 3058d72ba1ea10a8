// Start-up, button states, token selection and the event thread over simulated tokens.
#include "manager_fixture.h"
#include "plat/registry.h"

namespace {

using namespace tokman;
using tokman_test::ManagerTest;

using FrameTest = ManagerTest;

// Covers a start with one token present: its row is filled and selected, the information list and
// serial belong to it, and the buttons match a token nobody has logged in to.
TEST_F(FrameTest, StartShowsPresentTokenAndItsState) {
  sim_->attach(token("a", "Office key"));
  ASSERT_EQ(start(), kStartOk);
  EXPECT_EQ(view_.title, "Tovelin Token Manager v0.120 r960628_1");
  ASSERT_EQ(view_.tokens.size(), 4u);  // one row per slot
  EXPECT_EQ(view_.tokens[0].name, "Office key");
  EXPECT_EQ(status(0), "Not logged in");
  EXPECT_EQ(view_.tokens[1].name, "");
  EXPECT_EQ(view_.selectedToken, 0);
  ASSERT_EQ(view_.info.size(), 6u);
  EXPECT_EQ(view_.info[0], std::make_pair(std::string("Slot ID:"), std::string("0")));
  EXPECT_EQ(view_.info[2].first, "Serial:");
  EXPECT_EQ(view_.info[2].second, "TV00000000000010");
  EXPECT_EQ(view_.info[4].second, "1.0");
  EXPECT_EQ(mgr_->serialForCopy(), "TV00000000000010");
  EXPECT_TRUE(view_.objectListEnabled);

  // Not logged in.
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Login");
  for (int b : {kCmdLogin, kCmdChangePin, kCmdDisplayObjects, kCmdImport, kCmdGenerateCsr, kCmdSetDefaultPin})
    EXPECT_TRUE(view_.buttonEnabled(b)) << b;
  // Delete and export are off in this login state. The three admin buttons are off because of the
  // mode: AdminModeHasItsTitleAndButtons finds them on right after a start with the argument --x1.
  for (int b : {kCmdDelete, kCmdExport, kCmdClearToken, kCmdUnblockPin, kCmdChangeSoPin})
    EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  EXPECT_TRUE(view_.messages().empty());
}

// The command line is searched for the character 1 and not parsed as options, so "x1y" turns admin
// mode on and "abc -2" does not.
TEST(AdminMode, IsAnyOneInTheCommandLine) {
  EXPECT_FALSE(TokenManager::adminModeFrom(""));
  EXPECT_FALSE(TokenManager::adminModeFrom("abc -2"));
  EXPECT_TRUE(TokenManager::adminModeFrom("x1y"));
  EXPECT_TRUE(TokenManager::adminModeFrom("1"));
}

// Slot 2 is at index 1 of {0, 2, 3}. The absent slot 1 also gives 1, its own ID, so the result
// alone does not tell whether a token is present.
TEST(TokenPosition, IndexInThePresentListElseTheSlot) {
  EXPECT_EQ(TokenManager::tokenPosition({0, 2, 3}, 2), 1);
  EXPECT_EQ(TokenManager::tokenPosition({0, 2, 3}, 0), 0);
  EXPECT_EQ(TokenManager::tokenPosition({0, 2, 3}, 1), 1);  // absent: the slot ID itself
  EXPECT_EQ(TokenManager::tokenPosition({}, 3), 3);
}

TEST_F(FrameTest, AdminModeHasItsTitleAndButtons) {
  sim_->attach(token("a"));
  ASSERT_EQ(start("--x1"), kStartOk);
  EXPECT_TRUE(mgr_->admin());
  EXPECT_EQ(view_.title, "Tovelin Token Manager Admin v0.120 r960628_1");
  for (int b : kAdminButtons) EXPECT_TRUE(view_.buttonEnabled(b)) << b;
}

// Each setting falls back on its own: once only DefaultUserPin is stored, the user PIN changes and
// the SO PIN keeps its default. The second loadSettings call sees the new value, so nothing is
// cached between calls.
TEST_F(FrameTest, PinSettingsComeFromTheRegistryWithTheirDefaults) {
  ManagerSettings d = loadSettings();
  EXPECT_EQ(d.builtInSoPin, "lodverm");
  EXPECT_EQ(d.defaultUserPin, "9517");
  const char* key = "SOFTWARE\\Tovelin\\Token Manager";
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
  ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "DefaultUserPin", "2468"), 0);
  ManagerSettings s = loadSettings();
  EXPECT_EQ(s.builtInSoPin, "lodverm");
  EXPECT_EQ(s.defaultUserPin, "2468");
}

TEST_F(FrameTest, ModuleThatCannotLoadEndsStartUp) {
  // Has to be set before start(), which loads the module from this path.
  modulePath_ = dir_->file("missing.so");
  EXPECT_EQ(start(), kStartModuleFailed);
  EXPECT_EQ(view_.lastMessage().title, "PKCS#11 loading Failed");
  EXPECT_EQ(lastText(), "Error in loading PKCS#11 module\r\n");
}

// Starts in admin mode with no token, so all eleven buttons must be off, then attaches one and
// expects the event thread alone to bring the window to life.
TEST_F(FrameTest, WithoutTokensEverythingWaitsForAnInsertion) {
  ASSERT_EQ(start("1"), kStartOk);
  for (int b : kUserButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  for (int b : kAdminButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  EXPECT_FALSE(view_.objectListEnabled);

  sim_->attach(token("a", "Late"));
  // Waits for the name and the object list together, so the name alone does not end the wait. The
  // checks that follow run inside inspect because the event thread may still be active.
  ASSERT_TRUE(waitUntil([&] { return view_.tokens[0].name == "Late" && view_.objectListEnabled; }));
  mgr_->inspect([&] {
    EXPECT_EQ(status(0), "Not logged in");
    EXPECT_EQ(view_.selectedToken, 0);
    EXPECT_TRUE(view_.buttonEnabled(kCmdLogin));
    EXPECT_TRUE(view_.buttonEnabled(kCmdUnblockPin));
  });
  // The insertion also opened a session for slot 0; zero is the invalid handle in PKCS#11.
  EXPECT_NE(mgr_->session(0), 0u);
}

// Follows the selection through three events: the selected token goes and the other takes over,
// the last one goes and the window empties, then the first returns.
TEST_F(FrameTest, RemovalsClearOrMoveTheSelection) {
  sim_->attach(token("a", "First"));
  sim_->attach(token("b", "Second"));
  ASSERT_EQ(start("1"), kStartOk);
  ASSERT_EQ(view_.tokens[1].name, "Second");

  sim_->unplug("a");
  ASSERT_TRUE(waitUntil([&] { return view_.tokens[0].name.empty() && view_.selectedToken == 1; }));
  mgr_->inspect([&] {
    EXPECT_EQ(status(0), "");
    // The first information row is the slot ID, so "1" shows that the list followed the selection
    // to the second token.
    EXPECT_EQ(view_.info.at(0).second, "1");
    EXPECT_TRUE(view_.buttonEnabled(kCmdLogin));
  });

  sim_->unplug("b");
  // An empty information list is the sign that no token is selected any more.
  ASSERT_TRUE(waitUntil([&] { return view_.info.empty(); }));
  mgr_->inspect([&] {
    for (int b : kUserButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
    for (int b : kAdminButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
    EXPECT_FALSE(view_.objectListEnabled);
  });

  // Back again: a new session, the row and the state.
  sim_->plug("a");
  // The same token is expected back under its old name, with the login button on again. No message
  // box may have appeared during the whole sequence.
  ASSERT_TRUE(waitUntil([&] { return view_.tokens[0].name == "First" && view_.buttonEnabled(kCmdLogin); }));
  mgr_->inspect([&] {
    EXPECT_EQ(status(0), "Not logged in");
    EXPECT_TRUE(view_.messages().empty());
  });
}

TEST_F(FrameTest, SelectingAnEmptyRowDisablesEverything) {
  sim_->attach(token("a"));
  ASSERT_EQ(start("1"), kStartOk);
  // Setting the field alone tells the manager nothing, so each change of row needs the
  // tokenSelectionChanged call after it. Row 2 is a slot without a token.
  view_.selectedToken = 2;
  mgr_->tokenSelectionChanged();
  EXPECT_TRUE(view_.info.empty());
  for (int b : kUserButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  for (int b : kAdminButtons) EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  EXPECT_FALSE(view_.objectListEnabled);

  view_.selectedToken = 0;
  mgr_->tokenSelectionChanged();
  EXPECT_EQ(view_.info.size(), 6u);
  EXPECT_TRUE(view_.buttonEnabled(kCmdLogin));
  EXPECT_TRUE(view_.objectListEnabled);
}

// Checks the button states of an SO login: PIN and token administration stay on, while the user's
// object and request functions go off.
TEST_F(FrameTest, ButtonStatesFollowTheLoginState) {
  sim_->attach(token("a"));
  ASSERT_EQ(start("1"), kStartOk);
  CK_FUNCTION_LIST* f = mgr_->functions();
  CK_SESSION_HANDLE s = mgr_->session(0);
  std::string so = "87654321";
  // Logs in through the PKCS#11 functions and not through the login command, so the manager can
  // learn of it only from the token's session state when the selection is handled again.
  ASSERT_EQ(f->C_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()), CKR_OK);
  // Switched off by hand beforehand: if the update below set this button for an SO login, the
  // change would show.
  view_.setButtonEnabled(kCmdDisplayObjects, false);
  mgr_->tokenSelectionChanged();
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Log out");
  EXPECT_FALSE(view_.buttonEnabled(kCmdDisplayObjects));  // kept
  for (int b : {kCmdDelete, kCmdImport, kCmdExport, kCmdGenerateCsr, kCmdSetDefaultPin})
    EXPECT_FALSE(view_.buttonEnabled(b)) << b;
  for (int b : {kCmdLogin, kCmdChangePin, kCmdClearToken, kCmdUnblockPin, kCmdChangeSoPin})
    EXPECT_TRUE(view_.buttonEnabled(b)) << b;
}

// Displaying objects without a login must warn once and still leave the window usable, with the
// wait cursor gone and the token list and login button on.
TEST_F(FrameTest, DisplayOnTokenWithoutObjectSupportRestoresTheWindow) {
  sim_->attach(token("a"));
  ASSERT_EQ(start(), kStartOk);
  mgr_->tokenSelectionChanged();  // the warning is pending after a click on the token list
  mgr_->command(kCmdDisplayObjects);
  ASSERT_FALSE(view_.messages().empty());
  EXPECT_EQ(view_.messages().front().title, "User not logged in");
  EXPECT_FALSE(view_.busy);
  EXPECT_FALSE(mgr_->busy());
  EXPECT_TRUE(view_.tokenListEnabled);
  EXPECT_TRUE(view_.buttonEnabled(kCmdLogin));
  // Shown once until the token list is clicked again.
  view_.clearMessages();
  mgr_->command(kCmdDisplayObjects);
  // Other messages may still appear, and an empty list passes too; only the login warning must not
  // come back.
  for (const auto& m : view_.messages()) EXPECT_NE(m.title, "User not logged in");
}

}  // namespace
