#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "card_fixture.h"

namespace quill_test {
namespace {

class PinTest : public CardTest {
 protected:
  DWORD auth(const char16_t* user, const std::string& pin, DWORD* attempts = nullptr) {
    std::string p = pin;
    return card_.pfnCardAuthenticatePin(&card_, user, reinterpret_cast<PBYTE>(p.data()),
                                        static_cast<DWORD>(p.size()), attempts);
  }
  DWORD authEx(DWORD pinId, const std::string& pin, DWORD* attempts = nullptr) {
    std::string p = pin;
    return card_.pfnCardAuthenticateEx(&card_, pinId, 0, reinterpret_cast<PBYTE>(p.data()),
                                       static_cast<DWORD>(p.size()), nullptr, nullptr, attempts);
  }
  DWORD change(const char16_t* user, const std::string& cur, const std::string& next,
               DWORD* attempts = nullptr, DWORD flags = CARD_AUTHENTICATE_PIN_PIN, DWORD retries = 0) {
    std::string c = cur, n = next;
    return card_.pfnCardChangeAuthenticator(&card_, user, reinterpret_cast<PBYTE>(c.data()),
                                            static_cast<DWORD>(c.size()), reinterpret_cast<PBYTE>(n.data()),
                                            static_cast<DWORD>(n.size()), retries, flags, attempts);
  }
  DWORD changeEx(DWORD authId, const std::string& cur, DWORD targetId, const std::string& next,
                 DWORD flags = PIN_CHANGE_FLAG_CHANGEPIN) {
    std::string c = cur, n = next;
    return card_.pfnCardChangeAuthenticatorEx(
        &card_, flags, authId, reinterpret_cast<PBYTE>(c.data()), static_cast<DWORD>(c.size()), targetId,
        reinterpret_cast<PBYTE>(n.data()), static_cast<DWORD>(n.size()), 0, nullptr);
  }
};

TEST_F(PinTest, AuthenticateAndDeauthenticate) {
  acquireUnit0();
  EXPECT_EQ(auth(u"Admin", kSoPin), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(auth(nullptr, kUserPin), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(authEx(3, kUserPin), SCARD_E_INVALID_PARAMETER);

  DWORD attempts = 99;
  EXPECT_EQ(auth(u"user", "00000000", &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  EXPECT_EQ(auth(u"user", "00000000"), SCARD_W_WRONG_CHV);
  ASSERT_EQ(auth(u"user", kUserPin, &attempts), SCARD_S_SUCCESS);
  EXPECT_EQ(attempts, 3u);
  // Already logged in counts as success.
  EXPECT_EQ(authEx(ROLE_USER, kUserPin), SCARD_S_SUCCESS);

  EXPECT_EQ(card_.pfnCardDeauthenticate(&card_, u"nobody", 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(card_.pfnCardDeauthenticateEx(&card_, ROLE_USER, 1), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(card_.pfnCardDeauthenticate(&card_, u"user", 0), SCARD_S_SUCCESS);
  // Nobody is logged in any more.
  EXPECT_EQ(card_.pfnCardDeauthenticateEx(&card_, ROLE_USER, 0), SCARD_F_UNKNOWN_ERROR);

  ASSERT_EQ(auth(u"admin", kSoPin), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.pfnCardDeauthenticateEx(&card_, ROLE_ADMIN, 0), SCARD_S_SUCCESS);
}

TEST_F(PinTest, LockedPinIsReportedBlocked) {
  acquireUnit0(2);
  DWORD attempts = 9;
  for (int i = 0; i < 2; ++i) auth(u"user", "00000000");
  EXPECT_EQ(auth(u"user", kUserPin, &attempts), SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(attempts, 0u);
  // Without the count the caller only learns the PIN was wrong.
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_W_WRONG_CHV);
}

// The tries left are the token's: each wrong PIN of a token with three tries leaves one fewer, down to a
// blocked PIN, for the user and the administrator alike, whichever entry point tried it; a correct PIN
// gives the full count back.
TEST_F(PinTest, TriesLeftFollowTheTokenAfterEachWrongPin) {
  acquireUnit0(3);
  using Try = std::function<DWORD(const std::string&, DWORD*)>;
  struct Case {
    const char* what;
    Try attempt;
    std::string right;
    bool changes;  // the right PIN changes it: put it back
  } cases[] = {
      {"user, CardAuthenticatePin", [&](const std::string& p, DWORD* a) { return auth(u"user", p, a); },
       kUserPin, false},
      {"admin, CardAuthenticateEx", [&](const std::string& p, DWORD* a) { return authEx(ROLE_ADMIN, p, a); },
       kSoPin, false},
      {"user, CardChangeAuthenticator",
       [&](const std::string& p, DWORD* a) { return change(u"user", p, "11112222", a); }, kUserPin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD attempts = 99;
    EXPECT_EQ(c.attempt("00000000", &attempts), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u);
    ASSERT_EQ(c.attempt(c.right, &attempts), SCARD_S_SUCCESS);
    EXPECT_EQ(attempts, 3u);
    if (c.changes) {
      ASSERT_EQ(change(u"user", "11112222", kUserPin), SCARD_S_SUCCESS);
    }
  }
  // Down to a blocked PIN: the count the token shows after each wrong one.
  DWORD attempts = 99;
  EXPECT_EQ(auth(u"user", "00000000", &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  EXPECT_EQ(authEx(ROLE_USER, "00000000", &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 1u);
  EXPECT_EQ(change(u"user", "00000000", "11112222", &attempts), SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(auth(u"user", kUserPin, &attempts), SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(attempts, 0u);
  // The administrator's PIN counts on its own.
  EXPECT_EQ(auth(u"admin", "00000000", &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  EXPECT_EQ(auth(u"admin", "00000000", &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 1u);
}

TEST_F(PinTest, ChangePin) {
  acquireUnit0();
  EXPECT_EQ(change(u"user", kUserPin, "11112222", nullptr, 1), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(change(u"user", kUserPin, "11112222", nullptr, CARD_AUTHENTICATE_PIN_PIN, 1),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(change(u"User", kUserPin, "11112222"), SCARD_E_INVALID_PARAMETER);

  // A wrong current PIN stops before any change: the old PIN still works afterwards.
  EXPECT_EQ(change(u"user", "00000000", "11112222"), SCARD_W_WRONG_CHV);
  DWORD attempts = 0;
  // A new PIN the token refuses (too short) with the right current PIN: not a wrong PIN, and no try lost.
  EXPECT_EQ(change(u"user", kUserPin, "12", &attempts), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(changeEx(ROLE_ADMIN, kSoPin, ROLE_USER, "12"), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);
  ASSERT_EQ(change(u"user", kUserPin, "11112222", &attempts), SCARD_S_SUCCESS);
  EXPECT_EQ(attempts, 3u);
  ASSERT_EQ(card_.pfnCardDeauthenticate(&card_, u"user", 0), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_W_WRONG_CHV);
  ASSERT_EQ(auth(u"user", "11112222"), SCARD_S_SUCCESS);

  EXPECT_EQ(changeEx(ROLE_USER, "11112222", 5, "22223333"), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(changeEx(ROLE_USER, "11112222", ROLE_USER, "22223333", 1), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(changeEx(ROLE_USER, "11112222", ROLE_USER, "22223333"), SCARD_S_SUCCESS);
  ASSERT_EQ(card_.pfnCardDeauthenticateEx(&card_, ROLE_USER, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", "22223333"), SCARD_S_SUCCESS);
}

TEST_F(PinTest, TheTargetPinIsTheOneThatChanges) {
  acquireUnit0();
  // The user cannot change the administrator's PIN, whichever PIN is given.
  EXPECT_EQ(changeEx(ROLE_USER, kUserPin, ROLE_ADMIN, "99998888"), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(auth(u"admin", kSoPin), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);

  // The administrator sets the user's PIN; the administrator's own stays.
  EXPECT_EQ(changeEx(ROLE_ADMIN, "00000000", ROLE_USER, "55556666"), SCARD_W_WRONG_CHV);
  ASSERT_EQ(changeEx(ROLE_ADMIN, kSoPin, ROLE_USER, "55556666"), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_W_WRONG_CHV);
  EXPECT_EQ(auth(u"user", "55556666"), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"admin", kSoPin), SCARD_S_SUCCESS);

  // The administrator's own PIN changes only with itself as the target.
  ASSERT_EQ(changeEx(ROLE_ADMIN, kSoPin, ROLE_ADMIN, "77778888"), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"admin", kSoPin), SCARD_W_WRONG_CHV);
  EXPECT_EQ(auth(u"admin", "77778888"), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", "55556666"), SCARD_S_SUCCESS);
}

TEST_F(PinTest, AWrongPinFailsWhateverTheLoginState) {
  acquireUnit0();
  CARD_DATA other = card_;
  other.pvVendorSpecific = nullptr;
  ASSERT_EQ(acquire_(&other, 0), SCARD_S_SUCCESS);
  std::string wrong = "00000000";
  auto authOther = [&](const char16_t* user, std::string pin, DWORD* attempts) {
    return other.pfnCardAuthenticatePin(&other, user, reinterpret_cast<PBYTE>(pin.data()),
                                        static_cast<DWORD>(pin.size()), attempts);
  };
  ASSERT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);
  DWORD attempts = 9;
  // The user is logged in for the whole process: neither context gets in with a wrong PIN.
  EXPECT_EQ(authOther(u"user", wrong, &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  ASSERT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", wrong), SCARD_W_WRONG_CHV);
  EXPECT_EQ(authEx(ROLE_USER, wrong), SCARD_W_WRONG_CHV);
  // Nor with the administrator logged in.
  ASSERT_EQ(auth(u"admin", kSoPin), SCARD_S_SUCCESS);
  EXPECT_EQ(authOther(u"user", wrong, nullptr), SCARD_W_WRONG_CHV);
  EXPECT_EQ(authOther(u"admin", wrong, nullptr), SCARD_W_WRONG_CHV);
  EXPECT_EQ(authOther(u"user", kUserPin, nullptr), SCARD_S_SUCCESS);
  other.pfnCardDeleteContext(&other);
}

TEST_F(PinTest, OldSystemsRefuseTheAuthenticationAfterALogout) {
  setOsVersion("5.1");
  acquireUnit0();
  ASSERT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);
  ASSERT_EQ(card_.pfnCardDeauthenticate(&card_, u"user", 0), SCARD_S_SUCCESS);
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_W_WRONG_CHV);
  EXPECT_EQ(auth(u"user", kUserPin), SCARD_S_SUCCESS);
}

TEST_F(PinTest, TimedCacheExpires) {
  acquireUnit0();
  setRegistryDword("Software\\Velmorin\\Tovelin Minidriver", "PinCachePolicy", 1);
  setRegistryDword("Software\\Velmorin\\Tovelin Minidriver", "PinCacheTime", 0);
  PIN_INFO info{};
  DWORD len = 0;
  ASSERT_EQ(card_.pfnCardGetProperty(&card_, u"PIN Information", reinterpret_cast<PBYTE>(&info), sizeof info,
                                     &len, 1),
            SCARD_S_SUCCESS);
  ASSERT_EQ(authEx(ROLE_USER, kUserPin), SCARD_S_SUCCESS);  // starts the period
  ASSERT_EQ(authEx(ROLE_USER, kUserPin), SCARD_S_SUCCESS);  // within it
  // The period is counted in whole seconds; wait until one has passed.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(authEx(ROLE_USER, kUserPin), SCARD_W_WRONG_CHV);
  // The expiry logged the user out.
  EXPECT_EQ(card_.pfnCardDeauthenticateEx(&card_, ROLE_USER, 0), SCARD_F_UNKNOWN_ERROR);
  EXPECT_EQ(authEx(ROLE_USER, kUserPin), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace quill_test
