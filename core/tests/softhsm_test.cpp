// The exports over a real PKCS#11 module (SoftHSM2) with two tokens, and real tools in front of it.
#include <gtest/gtest.h>

#include <map>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int CKR_PIN_INCORRECT_ = 0xA0;
constexpr int CKS_RW_PUBLIC_SESSION_ = 2;
constexpr int CKS_RW_USER_FUNCTIONS_ = 3;

// Two initialised tokens (SoftHSM adds one more, uninitialised slot) and a started, bound library.
struct TwoTokens {
  SoftHsm hsm;
  TempDir dir{"kmtvxe"};
  Host host{dir.path()};
  std::map<std::string, int> indexOf;  // token label -> slot index
  unsigned long slotA = 0, slotB = 0;

  TwoTokens() {
    slotA = hsm.initToken("alpha", "so-alpha", "1111");
    slotB = hsm.initToken("beta", "so-beta", "2222");
    indexOf = host.startAndIndexTokens(SoftHsm::kModulePath);
  }
  int a() { return indexOf.at("alpha"); }
  int b() { return indexOf.at("beta"); }
};

TEST(KmtvxeSoftHsm, BindingFirstSecondMissingAndRefusedConfiguration) {
  inFreshProcess([] {
    SoftHsm hsm;
    hsm.initToken("alpha", "so-alpha", "1111");
    TempDir d("kmtvxe");
    Host h(d.path(), "TQ_LOG \"true\"\nTQ_LOG_PATH \"kmtvxe.log\"\n");
    ASSERT_EQ(h.initVXE(), 0);
    EXPECT_EQ(h.setCryptoki(SoftHsm::kModulePath), 0);
    // The module answers "already initialised" the second time; that binds too.
    EXPECT_EQ(h.setCryptoki(SoftHsm::kModulePath), 0);
    EXPECT_EQ(h.setCryptoki(d.file("no-such-module.so")), 509);
    std::string log = testsupport::readFile(d.file("kmtvxe.log"));
    EXPECT_NE(log.find("PKCS #11 LoadLibrary"), std::string::npos);
    // SoftHSM has no SetConfigurationStatic: a configuration text is refused, the binding stays.
    EXPECT_EQ(h.setCryptoki(SoftHsm::kModulePath, "[x]"), 528);
    int count = 0;
    EXPECT_EQ(h.getSlotCount(count), 0);
    EXPECT_EQ(count, 2);  // the token and the free slot
    EXPECT_EQ(h.loginCountDown(0, 1, count), 677);
  });
}

TEST(KmtvxeSoftHsm, SlotCountInfoAndCheckToken) {
  inFreshProcess([] {
    TwoTokens t;
    int count = 0;
    ASSERT_EQ(t.host.getSlotCount(count), 0);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(t.indexOf.size(), 3u);

    std::string label, maker, model, serial;
    ASSERT_EQ(t.host.getSlotInfo(t.b(), label, maker, model, serial), 0);
    EXPECT_EQ(label, "beta" + std::string(28, ' '));  // blank-padded, not trimmed
    EXPECT_EQ(maker.size(), 32u);
    EXPECT_EQ(model.size(), 16u);
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(t.host.getSlotInfo(count, label, maker, model, serial), 224);
    EXPECT_EQ(t.host.getSlotInfo(-1, label, maker, model, serial), 224);

    // A null model buffer: 535 after label and manufacturer were written.
    char l[64] = {}, m[64] = {}, s[64] = {};
    int st = Host::kUnset;
    t.host.fn<getSlotInfo_fn>("getSlotInfo")(t.a(), l, m, nullptr, s, &st);
    EXPECT_EQ(st, 535);
    EXPECT_EQ(std::string(l).substr(0, 5), "alpha");
    EXPECT_NE(m[0], 0);
    EXPECT_EQ(s[0], 0);

    struct {
      int index, status, present;
    } cases[] = {{1, 0, 1}, {-1, 0, 1}, {count, 224, -5}};
    for (const auto& c : cases) {
      int present = -5;
      EXPECT_EQ(t.host.checkToken(c.index, present), c.status) << c.index;
      EXPECT_EQ(present, c.present) << c.index;
    }
  });
}

TEST(KmtvxeSoftHsm, LoginRightAndWrongPinSessionInfoAndLogout) {
  inFreshProcess([] {
    TwoTokens t;
    int info[4] = {};
    EXPECT_EQ(t.host.login(1, t.a(), "1111"), 0);
    ASSERT_EQ(t.host.getTokenSessionInfo(t.a(), info), 0);
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(info[0])), t.slotA);
    EXPECT_EQ(info[2], CKS_RW_USER_FUNCTIONS_);
    // The login session stays open across calls.
    ASSERT_EQ(t.host.getTokenSessionInfo(t.a(), info), 0);
    EXPECT_EQ(info[2], CKS_RW_USER_FUNCTIONS_);

    // Another token is reached through a session of its own, not logged in.
    ASSERT_EQ(t.host.getTokenSessionInfo(t.b(), info), 0);
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(info[0])), t.slotB);
    EXPECT_EQ(info[2], CKS_RW_PUBLIC_SESSION_);

    // A wrong PIN leaves the slot logged out even though it was logged in before.
    EXPECT_EQ(t.host.login(1, t.a(), "9999"), CKR_PIN_INCORRECT_);
    ASSERT_EQ(t.host.getTokenSessionInfo(t.a(), info), 0);
    EXPECT_EQ(info[2], CKS_RW_PUBLIC_SESSION_);
    EXPECT_EQ(t.host.changePIN("1111", "3333"), 513);

    EXPECT_EQ(t.host.login(2, t.a(), "1111"), 640);
    EXPECT_EQ(t.host.login(1, -1, "1111"), 510);
    EXPECT_EQ(t.host.login(1, 7, "1111"), 224);
    EXPECT_EQ(t.host.logout(-1), 3);

    EXPECT_EQ(t.host.login(1, t.b(), "2222"), 0);
    EXPECT_EQ(t.host.logout(t.b()), 0);
    EXPECT_EQ(t.host.changePIN("2222", "3333"), 513);
    // Logging out a slot that is not logged in passes the module's answer on.
    EXPECT_NE(t.host.logout(t.b()), 0);
  });
}

TEST(KmtvxeSoftHsm, ChangePinIsSeenByPkcs11Tool) {
  inFreshProcess([] {
    TwoTokens t;
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);
    ASSERT_EQ(t.host.changePIN("1111", "4444"), 0);
    auto ok = t.hsm.run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(t.slotA),
                         "--login", "--pin", "4444", "--list-objects"});
    EXPECT_EQ(ok.exitCode, 0) << ok.describe();
    auto bad = t.hsm.run({"pkcs11-tool", "--module", SoftHsm::kModulePath, "--slot", std::to_string(t.slotA),
                          "--login", "--pin", "1111", "--list-objects"});
    EXPECT_NE(bad.exitCode, 0);
  });
}

TEST(KmtvxeSoftHsm, InitializeUserPinWithSoPin) {
  inFreshProcess([] {
    TwoTokens t;
    EXPECT_EQ(t.host.initializeUserPIN(t.b(), "5555", "wrong-so"), CKR_PIN_INCORRECT_);
    EXPECT_EQ(t.host.initializeUserPIN(t.b(), "5555", "so-beta"), 0);
    // The security officer is not left logged in: the user logs in with the new PIN.
    EXPECT_EQ(t.host.login(1, t.b(), "2222"), CKR_PIN_INCORRECT_);
    EXPECT_EQ(t.host.login(1, t.b(), "5555"), 0);
    int info[4] = {};
    ASSERT_EQ(t.host.getTokenSessionInfo(t.b(), info), 0);
    EXPECT_EQ(info[2], CKS_RW_USER_FUNCTIONS_);
  });
}

TEST(KmtvxeSoftHsm, InitializeTokenPadsTheLabel) {
  inFreshProcess([] {
    TwoTokens t;
    ASSERT_EQ(t.host.login(1, t.a(), "1111"), 0);
    // A short label: the module reads 32 bytes, which must be the label and blanks.
    EXPECT_EQ(t.host.initializeToken(t.a(), "fresh", "so-alpha"), 0);
    std::string label, maker, model, serial;
    // The token may move in the slot list; find it by label.
    int count = 0;
    ASSERT_EQ(t.host.getSlotCount(count), 0);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(t.host.getSlotInfo(i, label, maker, model, serial), 0);
      if (label == "fresh" + std::string(27, ' ')) found = true;
    }
    EXPECT_TRUE(found);
    // The token was logged out by the initialisation.
    EXPECT_EQ(t.host.changePIN("1111", "2"), 513);
    EXPECT_EQ(t.host.initializeToken(t.b(), "x", "wrong-so"), CKR_PIN_INCORRECT_);
  });
}

}  // namespace
