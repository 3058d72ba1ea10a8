// Token initialisation, login and PINs, and the session rules around them, over a simulated token.
#include "module_fixture.h"

namespace {

using namespace hidtest;

// Drives the loaded module through its function list against one plugged token, then compares the
// return codes with the state held by the simulated firmware. The fixture leaves the module
// initialised and the token in slot 0, and each test opens its own sessions. Within a test the
// calls form one history: a PIN, a try count or a label set by one step is what the next step
// meets, so steps cannot be moved freely. ASSERT guards the steps that later ones depend on,
// EXPECT the rest.
CK_UTF8CHAR_PTR p(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

class ModuleLogin : public ModuleTest {
 protected:
  // The base SetUp has to run first, since it loads the library and creates the simulator that
  // plug() attaches to. The final check pins the token to slot 0, the number the tests use
  // directly.
  void SetUp() override {
    ModuleTest::SetUp();
    fw_ = plug("a", "first");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{0});
  }
  // Asks the module afresh at each call, so flags read after a login or a lock are current. The
  // zeroed structure means a failed call yields no flags.
  CK_TOKEN_INFO info() {
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
    return ti;
  }
  // Shared with the simulator, so a test can read what the module's commands did to the token
  // without going through the module.
  std::shared_ptr<hidsim::TokenFirmware> fw_;
};

TEST_F(ModuleLogin, InitTokenRulesAndTheFreshToken) {
  const CK_SESSION_HANDLE s = open(0);
  // A token label is a fixed field of 32 bytes padded with blanks and without a terminator.
  CK_UTF8CHAR label[32];
  memset(label, ' ', 32);
  // Emptying the request record here lets the check after C_InitToken prove that an open session
  // is refused before any request reaches the token.
  sim_->clearRequests("a");
  EXPECT_EQ(f_->C_InitToken(0, p("12345678"), 8, label), CKR_SESSION_EXISTS);
  EXPECT_TRUE(sim_->requests("a").empty());
  ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
  // The accepted range is 4 to 16, so 3 and 17 are the nearest lengths outside it.
  EXPECT_EQ(f_->C_InitToken(0, p("123"), 3, label), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(f_->C_InitToken(0, p("12345678901234567"), 17, label), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(f_->C_InitToken(0, p(std::string(65, '1')), 65, label), CKR_PIN_LEN_RANGE);

  // Only the first five bytes change; the blanks behind them remain as padding, which text()
  // strips before the comparison.
  memcpy(label, "fresh", 5);
  ASSERT_EQ(f_->C_InitToken(0, p("12345678"), 8, label), CKR_OK);
  CK_TOKEN_INFO ti = info();
  EXPECT_EQ(text(ti.label, 32), "fresh");
  EXPECT_TRUE(ti.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_FALSE(ti.flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(ti.ulMinPinLen, 4u);
  EXPECT_EQ(ti.ulMaxPinLen, 16u);
  const auto state = fw_->state();
  ASSERT_EQ(state.applications.size(), 1u);
  EXPECT_EQ(state.applications[0].name, "RSA");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&state.device.oem[128]), 7), "tovelin");
  // Byte 18 is the count of user tries, full at 10 on a fresh token.
  EXPECT_EQ(state.device.oem[18], 10);

  // A token with an application: the SO PIN is verified before anything is formatted, and an OEM record
  // that cannot be read stops the initialisation rather than skipping that check.
  EXPECT_EQ(f_->C_InitToken(0, p("87654321"), 8, label), CKR_PIN_INCORRECT);
  EXPECT_EQ(fw_->state().applications.size(), 1u);
  hidsim::CommandFault unreadable;
  unreadable.ins = 0x0A;  // ReadOemInfo
  fw_->addFault(unreadable);
  // The token's failure reaches the host as a standard code, and the module's log keeps the token's own.
  EXPECT_EQ(f_->C_InitToken(0, p("87654321"), 8, label), CKR_DEVICE_ERROR);
  EXPECT_NE(moduleLog().find("C_InitToken: the token answered 0x0A000002"), std::string::npos) << moduleLog();
  EXPECT_EQ(fw_->state().device.label, "fresh");
  memcpy(label, "again", 5);
  ASSERT_EQ(f_->C_InitToken(0, p("12345678"), 8, label), CKR_OK);
  EXPECT_EQ(text(info().label, 32), "again");

  // A user login before C_InitPIN.
  const CK_SESSION_HANDLE u = open(0);
  // Five characters are within the length limits, so the answer can only be about the user PIN
  // that the new initialisation left unset.
  EXPECT_EQ(login(u, CKU_USER, "kwelt"), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_F(ModuleLogin, UserLoginCountsTriesAndLocks) {
  // The helper closes its SO session at the end, so the test starts logged out, with a full count
  // of tries.
  initialise(0, "12345678", "1111");
  EXPECT_TRUE(info().flags & CKF_USER_PIN_INITIALIZED);
  const CK_SESSION_HANDLE s = open(0);
  // User type 3 lies just past CKU_CONTEXT_SPECIFIC, which is 2.
  EXPECT_EQ(f_->C_Login(s, 3, p("1111"), 4), CKR_USER_TYPE_INVALID);
  // An empty PIN is answered as a wrong user type, not as a length error.
  EXPECT_EQ(login(s, CKU_USER, ""), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(login(s, CKU_USER, std::string(17, '1')), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "1111"), CKR_OPERATION_NOT_INITIALIZED);

  EXPECT_EQ(login(s, CKU_USER, "9999"), CKR_PIN_INCORRECT);
  // The count drops from 10 to 9 for the one wrong PIN; the four refusals above cost no try.
  EXPECT_EQ(oemTries(*fw_), 9);
  CK_TOKEN_INFO ti = info();
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(login(s, CKU_USER, "1111"), CKR_OK);
  // A successful login puts the count back to 10, which the countdown below relies on.
  EXPECT_EQ(oemTries(*fw_), 10);
  CK_SESSION_INFO si;
  ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(login(s, CKU_USER, "1111"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(s, CKU_SO, "12345678"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // With the user logged in, a context-specific login is accepted and leaves the session state as
  // it was.
  EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "1111"), CKR_OK);
  ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(f_->C_Logout(s), CKR_OK);
  EXPECT_EQ(f_->C_Logout(s), CKR_USER_NOT_LOGGED_IN);

  // Each pass spends one try and i is the count expected after it: the first goes from 10 to 9,
  // the last from 2 to 1.
  for (int i = 9; i >= 1; --i) {
    EXPECT_EQ(login(s, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(oemTries(*fw_), i);
  }
  ti = info();
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_FINAL_TRY);
  // The try that takes the count from 1 to 0 already reports the lock, and from then on even the
  // right PIN is refused.
  EXPECT_EQ(login(s, CKU_USER, "9999"), CKR_PIN_LOCKED);
  EXPECT_EQ(oemTries(*fw_), 0);
  EXPECT_EQ(login(s, CKU_USER, "1111"), CKR_PIN_LOCKED);
  EXPECT_TRUE(info().flags & CKF_USER_PIN_LOCKED);

  // The SO unblocks it with a new PIN (the limits of a login apply to it).
  M_EXT_FUNCTION_LIST* ext = nullptr;
  ASSERT_EQ(ext_(&ext), CKR_OK);
  EXPECT_EQ(ext->M_UnblockUserPin(s, p("12345678"), 8, p(std::string(17, '2')), 17), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(ext->M_UnblockUserPin(s, p("00000000"), 8, p("2222"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(ext->M_UnblockUserPin(s, p("12345678"), 8, p("2222"), 4), CKR_OK);
  // Unblocking restores the tries as well as replacing the PIN.
  EXPECT_EQ(oemTries(*fw_), 10);
  EXPECT_FALSE(info().flags & CKF_USER_PIN_LOCKED);
  EXPECT_EQ(login(s, CKU_USER, "2222"), CKR_OK);
  M_USER_INFO ui{};
  // A null output pointer is accepted here, while slot 3, which holds no token, gives
  // CKR_DEVICE_REMOVED.
  EXPECT_EQ(ext->M_GetUserInfo(0, CKU_USER, nullptr), CKR_OK);
  ASSERT_EQ(ext->M_GetUserInfo(0, CKU_USER, &ui), CKR_OK);
  EXPECT_EQ(ui.maximum, 10u);
  EXPECT_EQ(ui.remaining, 10u);
  EXPECT_EQ(ext->M_GetUserInfo(3, CKU_USER, &ui), CKR_DEVICE_REMOVED);
}

TEST_F(ModuleLogin, SessionsFollowTheLoginAndPinChanges) {
  initialise(0, "12345678", "1111");
  const CK_SESSION_HANDLE ro = open(0, false);
  const CK_SESSION_HANDLE rw = open(0);
  // One read-only session anywhere on the token blocks the SO login, even when it is asked for on
  // the read-write session.
  EXPECT_EQ(login(rw, CKU_SO, "12345678"), CKR_SESSION_READ_ONLY_EXISTS);
  CK_SESSION_HANDLE bad = 0;
  // CKF_SERIAL_SESSION is missing from the flags.
  EXPECT_EQ(f_->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &bad), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // Logging in through one session logs in both; each then reports the user state that fits its
  // own mode.
  ASSERT_EQ(login(ro, CKU_USER, "1111"), CKR_OK);
  CK_SESSION_INFO si;
  ASSERT_EQ(f_->C_GetSessionInfo(ro, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(f_->C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(f_->C_SetPIN(ro, p("1111"), 4, p("3333"), 4), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f_->C_SetPIN(rw, p("1111"), 4, p("333"), 3), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(f_->C_SetPIN(rw, p("0000"), 4, p("3333"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(f_->C_SetPIN(rw, p("1111"), 4, p("3333"), 4), CKR_OK);
  // Closing the last session logs the token out.
  ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(f_->C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(f_->C_CloseSession(rw), CKR_SESSION_HANDLE_INVALID);
  const CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
  // The new PIN works after a fresh login, so the change was stored on the token.
  EXPECT_EQ(login(s, CKU_USER, "3333"), CKR_OK);

  // M_SetTokenLabel drops trailing blanks.
  M_EXT_FUNCTION_LIST* ext = nullptr;
  ASSERT_EQ(ext_(&ext), CKR_OK);
  const struct {
    const char* given;
    const char* stored;
  } labels[] = {{"x", "x"}, {"                                ", ""}, {"named   ", "named"}};
  for (const auto& l : labels) {
    ASSERT_EQ(ext->M_SetTokenLabel(s, l.given), CKR_OK);
    EXPECT_EQ(fw_->state().device.label, l.stored);
  }

  token_init_template t{};
  memcpy(t.label, "formatted", 9);
  memcpy(t.so_pin, "55555555", 8);
  memcpy(t.user_pin, "66666", 5);
  t.user_retries = t.so_retries = 10;
  t.user_min = t.so_min = 4;
  t.user_max = t.so_max = 16;
  // The user is logged in on this session, but that does not count as the SO login that formatting
  // requires.
  EXPECT_EQ(ext->M_FormatToken(s, &t), CKR_USER_NOT_LOGGED_IN);

  // The SO: a read-only session is refused while the SO is logged in; C_InitPIN needs the SO.
  const std::string newPin = "4444";
  // The pointer is used by several later statements, so the string needs a name; a temporary would
  // be gone after the first of them.
  const CK_UTF8CHAR_PTR pin = p(newPin);
  EXPECT_EQ(f_->C_InitPIN(s, pin, 4), CKR_USER_NOT_LOGGED_IN);
  // Ends the user login too, without which the SO login would meet
  // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
  ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  const CK_SESSION_HANDLE so = open(0);
  ASSERT_EQ(login(so, CKU_SO, "12345678"), CKR_OK);
  CK_SESSION_HANDLE r = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &r), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(f_->C_InitPIN(so, p(std::string(17, '4')), 17), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(f_->C_InitPIN(so, pin, 4), CKR_OK);
  // In an SO session C_SetPIN changes the SO PIN, not the user PIN set just before.
  ASSERT_EQ(f_->C_SetPIN(so, p("12345678"), 8, p("87654321"), 8), CKR_OK);

  // Formatting needs the SO on the calling session and no other session open.
  const CK_SESSION_HANDLE other = open(0);
  EXPECT_EQ(ext->M_FormatToken(so, &t), CKR_SESSION_EXISTS);
  ASSERT_EQ(f_->C_CloseSession(other), CKR_OK);
  ASSERT_EQ(ext->M_FormatToken(so, &t), CKR_OK);
  EXPECT_EQ(fw_->state().device.label, "formatted");
  ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
  const CK_SESSION_HANDLE again = open(0);
  // The SO PIN is now the one from the template, in place of the 87654321 set before formatting.
  EXPECT_EQ(login(again, CKU_SO, "55555555"), CKR_OK);
}

TEST_F(ModuleLogin, OperationsOutsideTheFactoryAndWithoutContexts) {
  const CK_SESSION_HANDLE s = open(0);
  CK_MECHANISM m{CKM_SHA224, nullptr, 0};
  EXPECT_EQ(f_->C_DigestInit(s, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_DigestInit(s, &m), CKR_MECHANISM_INVALID);
  CK_ULONG n = 0;
  // The refused C_DigestInit calls left no operation behind.
  EXPECT_EQ(f_->C_DigestFinal(s, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
  // The mechanism is not served either, so the object error shows that the key handle is looked up
  // first.
  EXPECT_EQ(f_->C_SignInit(s, &m, 5), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_SignRecover(s, nullptr, 0, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);
  // The session handle is checked before the function reports itself unsupported.
  EXPECT_EQ(f_->C_SignRecover(4, nullptr, 0, nullptr, &n), CKR_SESSION_HANDLE_INVALID);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data}};
  CK_OBJECT_HANDLE key = 0;
  // The class in the template is not a secret key, and this is reported ahead of the unserved
  // mechanism.
  EXPECT_EQ(f_->C_GenerateKey(s, &m, tmpl, 1, &key), CKR_TEMPLATE_INCONSISTENT);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(f_->C_GenerateKeyPair(s, &m, nullptr, 0, nullptr, 0, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
  ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  // A second search is refused while the first is active, and the first remains usable.
  EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE found[4];
  ASSERT_EQ(f_->C_FindObjects(s, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
  CK_BYTE random[2000];
  EXPECT_EQ(f_->C_GenerateRandom(s, random, sizeof random), CKR_OK);
  EXPECT_EQ(f_->C_SeedRandom(s, random, 4), CKR_OK);
}

}  // namespace
