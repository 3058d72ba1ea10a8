// Slots, tokens and mechanisms against simulated tokens.
#include <vector>

#include "pkcs11_fixture.h"

namespace {

using p11test::ModuleTest;
using p11test::padded;
using p11test::text;

// Exercises the slot, token and mechanism queries of the module against simulated tokens. A test
// attaches its tokens and starts the module, then calls through f_ and compares the answers with
// what the simulated token was given or what its firmware version selects. The table tests put
// versions on both sides of a limit and finish each pass with TearDown and SetUp, so that the next
// row begins with a new token in slot 0.
class P11Slots : public ModuleTest {
 protected:
  // Asks twice: with a null buffer the module only writes the count, and with a buffer of that
  // size it fills the list. The last check catches a count that differs between the two calls.
  // EXPECT is used because a fatal ASSERT needs a void function.
  std::vector<CK_MECHANISM_TYPE> mechanisms() {
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    EXPECT_EQ(f_->C_GetMechanismList(0, list.data(), &n), CKR_OK);
    EXPECT_EQ(n, list.size());
    return list;
  }
};

TEST_F(P11Slots, SlotListAndSlotInfo) {
  auto c = token("a");
  c.label = "Alpha";
  sim_->attach(c);
  sim_->attach(token("b"));
  start();

  CK_ULONG n = 0;
  // With no count pointer there is nowhere to put an answer, so even the size query is refused.
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  // CK_FALSE counts empty slots too, hence four slots although two tokens are attached.
  EXPECT_EQ(n, 4u);
  // n still holds 4 from the size query and now states the capacity of this array.
  CK_SLOT_ID all[4];
  ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, all, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(all, all + 4), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));

  // 99 is not a slot number here, so an entry that still holds it was not written.
  CK_SLOT_ID present[4] = {99, 99, 99, 99};
  n = 1;  // too short: nothing written past the one entry
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, present, &n), CKR_BUFFER_TOO_SMALL);
  // On a short buffer n changes from the capacity, 1, to the number needed, 2.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(present[1], 99u);
  // n is both input and output, so the capacity has to be set again before each call.
  n = 4;
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, present, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(present, present + 2), (std::vector<CK_SLOT_ID>{0, 1}));

  CK_SLOT_INFO info{};
  EXPECT_EQ(f_->C_GetSlotInfo(4, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_GetSlotInfo(0, &info), CKR_OK);
  // 7 is token present (1), removable device (2) and hardware slot (4). Empty slot 3 below lacks
  // only the first bit and gives 6.
  EXPECT_EQ(info.flags, 7u);
  EXPECT_EQ(text(info.slotDescription, 64), padded("Tovelin Token Slot", 64));
  EXPECT_EQ(text(info.manufacturerID, 32), padded("Velmorin Corp.", 32));
  EXPECT_EQ(info.hardwareVersion.major, 3);
  EXPECT_EQ(info.hardwareVersion.minor, 103);
  EXPECT_EQ(info.firmwareVersion.minor, 103);
  ASSERT_EQ(f_->C_GetSlotInfo(3, &info), CKR_OK);
  EXPECT_EQ(info.flags, 6u);

  EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_HOST_MEMORY);
}

TEST_F(P11Slots, TokenInfoFollowsTheFirmware) {
  struct Case {
    uint8_t major, minor;
    const char* model;
    CK_FLAGS flags;  // 0: the token's own flags word
    CK_ULONG minPin, maxPin, total, free;
    uint32_t tokenFree = 0xF000;  // what command 32 reports
  };
  // An unknown amount is unavailable at the host's width, not a 4 GiB one.
  const CK_ULONG unknown = CK_UNAVAILABLE_INFORMATION;
  // Up to 3.80 the expected flags, PIN lengths and total memory are fixed values, and free memory
  // is unknown. From the 3.87 row on they come from the token: PIN lengths 6 to 20 instead of 4 to
  // 32, and 0xF000 bytes free. The last row has the token report 0xFFFFFFFF, which must come out
  // as the unavailable value and not as a size.
  const Case cases[] = {
      {2, 40, "A", 0x40D, 4, 32, 0x20000, unknown}, {2, 50, "B", 0x40D, 4, 32, 0x20000, unknown},
      {3, 80, "B", 0x40D, 4, 32, 0x20000, unknown}, {3, 87, "B", 0, 6, 20, 0x10000, 0xF000},
      {5, 0, "C", 0, 6, 20, 0x10000, 0xF000},       {5, 0, "C", 0, 6, 20, 0x10000, unknown, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    auto t = token("t", c.major, c.minor);
    t.label = "Label";
    t.serial = "SER123";
    t.hardwareMajor = 2;
    t.hardwareMinor = 9;
    // These limits differ from the fixed 4 and 32, so the result shows which source the module
    // used.
    t.userPolicy.minLength = 6;
    t.userPolicy.maxLength = 20;
    t.freeMemory = c.tokenFree;
    sim_->attach(t);
    start();
    // One read-only session and two from open() give the counts checked below: 3 sessions, of
    // which 2 are read-write.
    CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    open();
    open();
    (void)ro;

    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    // Slot 1 exists but is empty, while slot 4 is past the last slot, 3; the two cases have
    // different error codes.
    EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(f_->C_GetTokenInfo(4, &info), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(text(info.label, 32), padded("Label", 32));
    EXPECT_EQ(text(info.serialNumber, 16), padded("SER123", 16));
    EXPECT_EQ(text(info.model, 16), padded(c.model, 16));
    EXPECT_EQ(text(info.utcTime, 16), std::string(16, '?'));
    // Rows with fixed flags are compared exactly. For the others only the bits of 0x40D are
    // required, since the token's own word may carry more.
    if (c.flags)
      EXPECT_EQ(info.flags, c.flags);
    else
      EXPECT_EQ(info.flags & 0x40Du, 0x40Du);  // the token's word: rng, login, PINs set, initialised
    EXPECT_EQ(info.ulMinPinLen, c.minPin);
    EXPECT_EQ(info.ulMaxPinLen, c.maxPin);
    EXPECT_EQ(info.ulTotalPublicMemory, c.total);
    EXPECT_EQ(info.ulFreePrivateMemory, c.free);
    EXPECT_EQ(info.ulMaxSessionCount, 64u);
    EXPECT_EQ(info.ulSessionCount, 3u);
    EXPECT_EQ(info.ulRwSessionCount, 2u);
    EXPECT_EQ(info.firmwareVersion.major, c.major);
    EXPECT_EQ(info.firmwareVersion.minor, c.minor);
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 9);
    TearDown();
    SetUp();
  }
}

TEST_F(P11Slots, TokenFlagsCarryThePinState) {
  startWith(5, 0);
  CK_SESSION_HANDLE h = open();
  // One wrong PIN is enough to raise the low-count flag, and the flag is readable without a
  // successful login.
  EXPECT_EQ(login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_COUNT_LOW);
}

TEST_F(P11Slots, CachedTokenInfoSendsNoTokenCommand) {
  // The setting is written before the module starts.
  writeConfig("[caching]\nenable = true\n");
  startWith(5, 0);
  CK_TOKEN_INFO first{}, second{};
  ASSERT_EQ(f_->C_GetTokenInfo(0, &first), CKR_OK);
  // The first query has filled the cache. Clearing the record here means that any request found
  // afterwards was sent by the second query.
  sim_->clearRequests("t");
  ASSERT_EQ(f_->C_GetTokenInfo(0, &second), CKR_OK);
  EXPECT_TRUE(sim_->requests("t").empty());
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);

  // A wrong PIN changes the token's flags, and the login refreshes the cached word.
  CK_SESSION_HANDLE h = open();
  EXPECT_EQ(login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(f_->C_GetTokenInfo(0, &second), CKR_OK);
  EXPECT_TRUE(second.flags & CKF_USER_PIN_COUNT_LOW);
}

TEST_F(P11Slots, MechanismListFollowsTheFirmware) {
  struct Case {
    uint8_t major, minor;
    size_t count;
  };
  // Groups: 8 always, 11 symmetric, 5 from 3.93, 1 above 3.76, 1 above 3.80, 3 EC from 5, 5 HMAC
  // above 2.54, 11 from 3.93.
  const Case cases[] = {{2, 54, 19}, {2, 55, 24}, {3, 77, 25}, {3, 81, 26}, {3, 93, 42}, {5, 0, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    startWith(c.major, c.minor);
    auto list = mechanisms();
    EXPECT_EQ(list.size(), c.count);
    // The head of the list keeps its order on every firmware in the table, so later groups may not
    // be placed in front of it.
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list.begin(), list.begin() + 3),
              (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}));
    TearDown();
    SetUp();
  }
}

TEST_F(P11Slots, MechanismListErrors) {
  startWith(2, 54);
  CK_MECHANISM_TYPE list[10];
  CK_ULONG n = 10;
  // Firmware 2.54 offers 19 mechanisms, so ten entries cannot hold them. Here n keeps the caller's
  // 10, unlike C_GetSlotList, which writes the needed count.
  EXPECT_EQ(f_->C_GetMechanismList(0, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(f_->C_GetMechanismList(1, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f_->C_GetMechanismList(7, nullptr, &n), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_GetMechanismList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Slots, MechanismInfo) {
  struct Case {
    uint8_t major, minor;
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_ULONG min, max, flags;
  };
  // Rows come in pairs around a limit. CKM_DES_ECB has 0x301 on 3.76 (hardware, encrypt, decrypt),
  // and 3.77 adds 0x60000, wrap and unwrap. The key sizes are in the unit of the mechanism, such
  // as 64 for DES and 128 to 256 for AES.
  const Case cases[] = {
      {5, 0, CKM_SHA1_RSA_PKCS, CKR_OK, 512, 4096, CKF_SIGN | CKF_VERIFY},
      {3, 76, CKM_DES_ECB, CKR_OK, 64, 64, 0x301},
      {3, 77, CKM_DES_ECB, CKR_OK, 64, 64, 0x60301},
      {3, 77, CKM_AES_CBC_PAD, CKR_OK, 128, 256, 0x60301},
      {5, 0, CKM_SHA224, CKR_MECHANISM_INVALID, 0, 0, 0},
      {4, 9, CKM_ECDSA, CKR_MECHANISM_INVALID, 0, 0, 0},
      {5, 0, CKM_EC_KEY_PAIR_GEN, CKR_OK, 112, 521, 0x1910001},
      {3, 92, CKM_RSA_PKCS_PSS, CKR_MECHANISM_INVALID, 0, 0, 0},
      {3, 93, CKM_SHA256_RSA_PKCS_PSS, CKR_OK, 512, 4096, 0x2801},
      {2, 54, CKM_SHA256_HMAC, CKR_MECHANISM_INVALID, 0, 0, 0},
      {2, 55, CKM_SHA256_HMAC, CKR_OK, 64, 256, 0x2801},
      {3, 80, CKM_RSA_X_509, CKR_MECHANISM_INVALID, 0, 0, 0},
      {3, 81, CKM_RSA_X_509, CKR_OK, 512, 4096, 0x2B01},
      {2, 40, CKM_SHA512, CKR_OK, 0, 0, CKF_DIGEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " mechanism " +
                 std::to_string(c.type));
    startWith(c.major, c.minor);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(0, c.type, &info), c.rv);
    // A refused mechanism has no sizes or flags to compare.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(info.ulMinKeySize, c.min);
      EXPECT_EQ(info.ulMaxKeySize, c.max);
      EXPECT_EQ(info.flags, c.flags);
    }
    // The null pointer is reported even in rows whose mechanism the firmware lacks, so this check
    // comes before the mechanism lookup.
    EXPECT_EQ(f_->C_GetMechanismInfo(0, c.type, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GetMechanismInfo(2, c.type, &info), CKR_TOKEN_NOT_PRESENT);
    TearDown();
    SetUp();
  }
}

}  // namespace
