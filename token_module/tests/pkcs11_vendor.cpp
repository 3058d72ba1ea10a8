// The vendor functions over simulated tokens, at both sides of each firmware test.
#include "pkcs11_fixture.h"

namespace {

using p11test::ModuleTest;

using SetPinConstraintsFn = CK_RV (*)(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG);
using GetPinConstraintsFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG*, CK_ULONG*, CK_ULONG*, CK_ULONG*);
using TestPassedFn = CK_RV (*)(CK_SLOT_ID);
using SetFlashStateFn = CK_RV (*)(CK_SESSION_HANDLE, CK_ULONG);
using SetFipsModeFn = CK_RV (*)(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG);
using RecoverFn = CK_RV (*)(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG, CK_BYTE*, CK_ULONG*);
using UnlockFn = CK_RV (*)(CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG);
using IoTestFn = CK_RV (*)(CK_SLOT_ID, CK_BYTE*, CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, signed char,
                           CK_ULONG);

// Calls the vendor functions through the table that follows the standard function list and checks
// their refusals and their effect on the simulated token. A test fetches an entry by index once
// the module is loaded, then moves through firmware version, login type and argument values until
// a call succeeds. Effects are read back from the simulator's state or through another module
// function. Where a test swaps tokens it finalises, unplugs, attaches and initialises again, and
// the fetched pointers stay in use because the module remains loaded.
class P11Vendor : public ModuleTest {
 protected:
  // The index and the function type must match, as in entry<UnlockFn>(7); the cast hides a
  // mismatch from the compiler. f_ must already point to the loaded module's list.
  template <class Fn>
  Fn entry(int i) {
    return reinterpret_cast<Fn>(reinterpret_cast<p11test::ExtendedList*>(f_)->vendor[i]);
  }
  // The handle is returned even if the login failed, because EXPECT only records the failure. The
  // tests also pass type 2 here, with its own PIN.
  CK_SESSION_HANDLE loggedIn(CK_USER_TYPE type, const std::string& pin) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, type, pin), CKR_OK);
    return h;
  }
};

TEST_F(P11Vendor, PinConstraints) {
  sim_->attach(token("old", 3, 86));
  // Only loads the module, without C_Initialize, so that calls made before initialisation can be
  // tested.
  load();
  auto get = entry<GetPinConstraintsFn>(1);
  auto set = entry<SetPinConstraintsFn>(0);
  CK_ULONG level = 0, fails = 0, minLen = 0, maxLen = 0;
  // Before initialisation the firmware cannot be read: too old.
  EXPECT_EQ(get(0, 1, &level, &fails, &minLen, &maxLen), CKR_MECHANISM_INVALID);
  // The slot number is checked before the firmware, so slot 4 gets its own error even now.
  EXPECT_EQ(get(4, 1, &level, &fails, &minLen, &maxLen), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Session 1 was never opened, yet the answer concerns the firmware, so the version is tested
  // before the handle.
  EXPECT_EQ(set(0, 1, 1, 0, 0, 0), CKR_MECHANISM_INVALID);  // 3.86
  EXPECT_EQ(get(0, 1, &level, &fails, &minLen, &maxLen), CKR_MECHANISM_INVALID);
  f_->C_Finalize(nullptr);
  sim_->unplug("old");
  sim_->attach(token("edge", 3, 90));
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // The two functions have different limits. On 3.90 the setter gets as far as the unknown handle
  // 77, while the getter is still refused; on 3.91 below the getter works.
  EXPECT_EQ(set(0, 77, 1, 0, 0, 0), CKR_SESSION_HANDLE_INVALID);  // past the firmware test
  EXPECT_EQ(get(0, 1, &level, &fails, &minLen, &maxLen), CKR_MECHANISM_INVALID);
  f_->C_Finalize(nullptr);
  sim_->unplug("edge");

  auto c = token("t", 3, 91);
  sim_->attach(c);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Only the policy of user type 1, the normal user, is read successfully here; type 2 is refused.
  EXPECT_EQ(get(0, 2, &level, &fails, &minLen, &maxLen), CKR_USER_TYPE_INVALID);
  ASSERT_EQ(get(0, 1, &level, &fails, &minLen, &maxLen), CKR_OK);
  // These are the values before any change, and they differ from those set further down.
  EXPECT_EQ(minLen, 4u);
  EXPECT_EQ(maxLen, 32u);
  EXPECT_EQ(fails, 10u);

  CK_SESSION_HANDLE user = loggedIn(CKU_USER, "12345678");
  // Arguments are checked before the login; the login before the values.
  EXPECT_EQ(set(0, user, 0, 5, 0, 0), CKR_ARGUMENTS_BAD);
  // These values pass the argument check, so the refusal comes from being logged in as the normal
  // user.
  EXPECT_EQ(set(0, user, 2, 0, 0, 0), CKR_USER_TYPE_INVALID);
  f_->C_Logout(user);
  ASSERT_EQ(login(user, CKU_SO, "87654321"), CKR_OK);
  // The refused rows are a level of 5, a minimum of 2, a minimum of 8 above a maximum of 6, and a
  // maximum of 33. The accepted row stands last so that the reads after the loop find 3, 6 and 12.
  struct Case {
    CK_ULONG level, minLen, maxLen;
    CK_RV rv;
  } cases[] = {{5, 0, 0, CKR_ARGUMENTS_BAD},
               {0, 2, 0, CKR_ARGUMENTS_BAD},
               {0, 8, 6, CKR_ARGUMENTS_BAD},
               {0, 0, 33, CKR_ARGUMENTS_BAD},
               {3, 6, 12, CKR_OK}};
  for (const auto& k : cases)
    EXPECT_EQ(set(0, user, k.level, 0, k.minLen, k.maxLen), k.rv) << k.level << k.minLen;
  // The security officer sets the user's policy.
  ASSERT_EQ(get(0, 1, &level, &fails, &minLen, &maxLen), CKR_OK);
  EXPECT_EQ(level, 3u);
  EXPECT_EQ(minLen, 6u);
  EXPECT_EQ(maxLen, 12u);
  EXPECT_EQ(fails, 10u);
  // The standard token query must show the new limits too, not the earlier 4 and 32.
  CK_TOKEN_INFO info;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulMaxPinLen, 12u);
}

TEST_F(P11Vendor, FlashStateNeedsAMassStorageTokenAndTypeThree) {
  auto msd = token("m");
  msd.transport = tovsim::Transport::MassStorage;
  sim_->attach(token("h"));
  start();
  auto flash = entry<SetFlashStateFn>(3);
  CK_SESSION_HANDLE hid = open();
  // The token type is tested before the login: nobody is logged in, but the error is about the
  // mechanism.
  EXPECT_EQ(flash(hid, 25), CKR_MECHANISM_INVALID);
  f_->C_CloseSession(hid);
  // Attached while the module is running, so the module has to notice the new token by itself.
  sim_->attach(msd);
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  // The mass-storage token lands in the next slot.
  for (int i = 0; i < 200 && n < 2; ++i) n = 4, f_->C_GetSlotList(CK_TRUE, slots, &n);
  CK_SESSION_HANDLE h = 0;
  CK_SLOT_ID slot = 0;
  // Waits up to 200 times 10 ms, about two seconds, for the second token. n is reset to 4 in each
  // round because the call replaces the capacity with the number found.
  for (int i = 0; i < 200; ++i) {
    n = 4;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    if (n == 2) break;
    usleep(10000);
  }
  ASSERT_EQ(n, 2u);
  // The list holds only occupied slots in order, so the second entry is the newcomer.
  slot = slots[1];
  ASSERT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  // Now the token type fits and the missing type 3 login is what stops the call.
  EXPECT_EQ(flash(h, 25), CKR_USER_TYPE_INVALID);
  ASSERT_EQ(login(h, 3, "33333333"), CKR_OK);
  EXPECT_EQ(flash(h, 30), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(flash(h, 35), CKR_OK);
  EXPECT_EQ(sim_->state("m").flashState, 35u);
}

TEST_F(P11Vendor, FipsModeFromFirmware353ForTheSecurityOfficer) {
  startWith(3, 52);
  auto fips = entry<SetFipsModeFn>(4);
  CK_SESSION_HANDLE so = loggedIn(CKU_SO, "87654321");
  // The security officer is logged in, so only the firmware version can be the reason.
  EXPECT_EQ(fips(0, so, 1), CKR_FUNCTION_NOT_SUPPORTED);
  f_->C_Finalize(nullptr);
  sim_->unplug("t");
  sim_->attach(token("u", 3, 60));
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE user = loggedIn(CKU_USER, "12345678");
  // The reverse case: the firmware is new enough but the login type is wrong.
  EXPECT_EQ(fips(0, user, 1), CKR_USER_TYPE_INVALID);
  f_->C_Logout(user);
  ASSERT_EQ(login(user, CKU_SO, "87654321"), CKR_OK);
  EXPECT_EQ(fips(0, user, 1), CKR_OK);
  EXPECT_EQ(sim_->state("u").fipsMode, 1u);
  EXPECT_EQ(fips(5, user, 1), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Vendor, RecoveriesAreBoundedByTheCallersBuffer) {
  auto c = token("t");
  c.firmwareLocked = true;
  sim_->attach(c);
  start();
  auto recoverLock = entry<RecoverFn>(5);
  CK_SESSION_HANDLE user = loggedIn(CKU_USER, "12345678");
  CK_BYTE data[64];
  CK_ULONG len = sizeof data;
  // The correct code does not help a normal user; the type 2 login below is required.
  EXPECT_EQ(recoverLock(0, user, c.recoveryCode, data, &len), CKR_USER_TYPE_INVALID);
  f_->C_Logout(user);
  ASSERT_EQ(login(user, 2, "22222222"), CKR_OK);
  EXPECT_EQ(recoverLock(0, user, c.recoveryCode, nullptr, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(recoverLock(0, user, c.recoveryCode, data, nullptr), CKR_ARGUMENTS_BAD);
  // Four bytes cannot hold the eight-byte result. The needed size comes back in len, and the full
  // recovery still works afterwards.
  len = 4;
  EXPECT_EQ(recoverLock(0, user, c.recoveryCode, data, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u);
  len = sizeof data;
  EXPECT_EQ(recoverLock(0, user, c.recoveryCode + 1, data, &len), CKR_PIN_INCORRECT);
  ASSERT_EQ(recoverLock(0, user, c.recoveryCode, data, &len), CKR_OK);
  EXPECT_EQ(len, 8u);
  EXPECT_FALSE(sim_->state("t").firmwareLocked);
}

TEST_F(P11Vendor, UnlockingTheSoPinKeepsOrReinitialisesTheToken) {
  auto c = token("t");
  c.label = "Kept";
  sim_->attach(c);
  // The re-initialisation's SO PIN is a setting.
  writeConfig("[maintenance]\nsopin = 24682468\n");
  start();
  auto unlock = entry<UnlockFn>(7);
  CK_SESSION_HANDLE h = loggedIn(2, "22222222");
  // This code unlocks and keeps the label, so it has to be tried first; the second code
  // initialises the token again and replaces the label.
  ASSERT_EQ(unlock(0, h, 0x5A5AA5A5), CKR_OK);
  EXPECT_EQ(p11test::text(sim_->state("t").label.data(), 4), "Kept");
  ASSERT_EQ(unlock(0, h, 0x12345678), CKR_OK);
  EXPECT_EQ(p11test::text(sim_->state("t").label.data(), 32), p11test::padded("Tovelin", 32));
  f_->C_Logout(h);
  // The configured PIN is now valid in place of the 87654321 used by the other tests.
  EXPECT_EQ(login(h, CKU_SO, "24682468"), CKR_OK);
}

TEST_F(P11Vendor, IoTestAndSelfTestProbe) {
  load();
  auto io = entry<IoTestFn>(8);
  auto probe = entry<TestPassedFn>(2);
  CK_BYTE pattern[16] = {1, 2, 3};
  std::vector<CK_BYTE> blocks(3 * 1024);
  // Checked before initialisation too.
  EXPECT_EQ(io(0, pattern, blocks.data(), 6, 3, 1, 1, 1), CKR_ARGUMENTS_BAD);
  // The sixth argument selects the direction, 1 to write and 2 to read; 3 is neither.
  EXPECT_EQ(io(0, pattern, blocks.data(), 0, 1, 3, 1, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, pattern, blocks.data(), 0, 9, 1, 1, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, nullptr, blocks.data(), 0, 1, 1, 1, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, pattern, blocks.data(), 0, 1, 1, 13, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, pattern, blocks.data(), 0, 1, 1, 1, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(4, pattern, blocks.data(), 0, 1, 1, 1, 1), CKR_SLOT_ID_INVALID);
  // No slot is bound yet.
  EXPECT_EQ(io(0, pattern, blocks.data(), 0, 1, 1, 1, 1), CKR_CANT_LOCK);
  // The probe succeeds before initialisation and for slot 7, which does not exist, so its result
  // says nothing about a slot.
  EXPECT_EQ(probe(0), CKR_OK);
  EXPECT_EQ(probe(7), CKR_OK);

  sim_->attach(token("t"));
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // The product is cut to a byte, so index 20 gives 260 and is stored as 4.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<CK_BYTE>(i * 13);
  const auto written = blocks;
  ASSERT_EQ(io(0, pattern, blocks.data(), 2, 3, 1, 5, 77), CKR_OK);
  // Clearing the buffer ensures that a match can only come from data read back from the token.
  std::fill(blocks.begin(), blocks.end(), 0);
  ASSERT_EQ(io(0, pattern, blocks.data(), 2, 3, 2, 5, 77), CKR_OK);
  EXPECT_EQ(blocks, written);
  EXPECT_EQ(sim_->state("t").ioWord, 77u);
  EXPECT_EQ(probe(1), CKR_OK);
}

}  // namespace
