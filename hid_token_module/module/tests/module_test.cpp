// The module's entry, library lock and function lists; slots, tokens and slot events over simulated
// tokens.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "module_fixture.h"

namespace {

using namespace hidtest;

// Follows the module through its life in a host process: initialising with different locks and
// settings, finding tokens, reporting slot changes and shutting down. The fixture loads the
// library but does not initialise it, so the tests choose the arguments and the moment themselves.
// The small callbacks below play the host's mutex functions; two of them add to counters that are
// never reset and so run on across tests. The slot tests plug and unplug simulated tokens while
// the module runs, some with a second thread blocked in a wait.
std::atomic<int> g_creates{0}, g_locks{0};
// Its address alone serves as the mutex handle; the value is not used.
int g_lockObject = 0;
CK_RV countingCreate(CK_VOID_PTR_PTR m) {
  ++g_creates;
  *m = &g_lockObject;
  return CKR_OK;
}
// Fails without writing a handle.
CK_RV failingCreate(CK_VOID_PTR_PTR) { return CKR_HOST_MEMORY; }
CK_RV noDestroy(CK_VOID_PTR) { return CKR_OK; }
CK_RV countingLock(CK_VOID_PTR) {
  ++g_locks;
  return CKR_OK;
}
CK_RV noUnlock(CK_VOID_PTR) { return CKR_OK; }
// Stands for a host whose mutex can be created but not taken.
CK_RV failingLock(CK_VOID_PTR) { return CKR_CANT_LOCK; }

// Adds nothing to the base fixture, which leaves the module uninitialised, so calls made before
// C_Initialize can be tested.
class ModuleEntry : public ModuleTest {};

TEST_F(ModuleEntry, InitialiseArgumentsAndLibraryInformation) {
  CK_INFO info;
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Gives its fixed answer even before initialisation, unlike its neighbours.
  EXPECT_EQ(f_->C_CancelFunction(0), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = countingCreate;
  args.DestroyMutex = noDestroy;
  // Two of the four callbacks are not enough: a host supplies all or none.
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  // Any non-null value would do; the structure's own address is at hand.
  args.pReserved = &args;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  // A lock that cannot be made leaves the module uninitialised.
  args = {failingCreate, noDestroy, countingLock, noUnlock, CKF_OS_LOCKING_OK, nullptr};
  // The callback's CKR_HOST_MEMORY is not passed on; the host sees CKR_CANT_LOCK.
  EXPECT_EQ(f_->C_Initialize(&args), CKR_CANT_LOCK);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Four callbacks are used, whatever the flags say.
  args = {countingCreate, noDestroy, countingLock, noUnlock, CKF_OS_LOCKING_OK, nullptr};
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  // One creation in total, so the refused arguments above never reached the callback, although
  // they named it.
  EXPECT_EQ(g_creates, 1);
  CK_ULONG n = 0;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_GE(g_locks, 1);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  int reserved = 0;
  // The refusal leaves the module initialised, as the C_GetInfo call after it shows.
  EXPECT_EQ(f_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
  EXPECT_EQ(info.libraryVersion.major, 6);
  EXPECT_EQ(info.libraryVersion.minor, 80);
  // These fields are filled up with zero bytes rather than blanks: 14 characters and 18 zeros make
  // the 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            std::string("Velmorin Corp.") + std::string(18, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            std::string("Tovelin PKCS #11 Library") + std::string(8, '\0'));
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Session handle 1 was never opened, yet the answer is that the function is unsupported, so the
  // handle is not judged first.
  EXPECT_EQ(f_->C_GetOperationState(1, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);

  // The function list carries its own version, 2.2, apart from the 2.11 that C_GetInfo reports.
  EXPECT_EQ(f_->version.major, 2);
  EXPECT_EQ(f_->version.minor, 2);
  M_EXT_FUNCTION_LIST* ext = nullptr;
  ASSERT_NE(ext_, nullptr);
  ASSERT_EQ(ext_(&ext), CKR_OK);
  EXPECT_EQ(ext->version, 1u);
  // The list's own entry for fetching it is the same address that dlsym found.
  EXPECT_EQ(ext->M_GetExtFunctionList, ext_);
}

TEST_F(ModuleEntry, SettingsOthersCanReadAreNotUsedAndTheLogSaysWhy) {
  plug("a", "first");  // a 65-byte HID token, which only the settings' device filter finds
  const std::string settings = dir_.path() + "/hid_token.conf";
  chmod(settings.c_str(), 0644);
  // The host's user is told on standard error too: without its settings the module finds no token.
  testing::internal::CaptureStderr();
  // The result is kept and checked only after the capture has ended, so a failure cannot leave
  // standard error redirected.
  const CK_RV initialised = f_->C_Initialize(nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(initialised, CKR_OK);
  EXPECT_NE(said.find(settings), std::string::npos) << said;
  EXPECT_NE(said.find("chmod 600 " + settings), std::string::npos) << said;
  // Exactly one line is printed, holding both the path and the command that repairs the mode.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(slots(CK_TRUE).empty());
  EXPECT_NE(moduleLog().find("the HID settings are not used: " + settings), std::string::npos) << moduleLog();
  EXPECT_NE(moduleLog().find("chmod 600 " + settings), std::string::npos) << moduleLog();
  // Settings take effect at initialisation, so the corrected mode needs a finalise and a new
  // start.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);

  chmod(settings.c_str(), 0600);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

TEST_F(ModuleEntry, AMutexThatCannotBeHadFailsTheModuleInsteadOfBeingSkipped) {
  plug("a", "first");
  // A filter of this test's own: the API mutex's name follows it, and no earlier test of this process
  // made that mutex.
  const std::string filter = "tr5400,blocked,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250";
  const std::string settings = dir_.path() + "/hid_token.conf";
  testsupport::writeFile(settings, "[hid_token]\ndevice_filter = " + filter + "\n");
  chmod(settings.c_str(), 0600);
  // The two mutexes fail with different codes, so each row carries its own expected result beside
  // the path of its lock file.
  const struct {
    const char* which;
    std::string file;
    CK_RV result;
  } mutexes[] = {
      {"library lock", plat::NamedMutex::filePath("Global\\Q7D_Pkcs11Mutex"), CKR_CANT_LOCK},
      {"smart-key API mutex", plat::NamedMutex::filePath("Global\\" + filter), CKR_FUNCTION_FAILED},
  };
  // What stands at the mutex's name instead of a lock file of this user's.
  const std::function<int(const std::string&)> blockers[] = {
      [](const std::string& f) { return mkfifo(f.c_str(), 0600); },
      [](const std::string& f) { return symlink("/dev/null", f.c_str()); },
      [](const std::string& f) { return mkdir(f.c_str(), 0700); },
  };
  CK_INFO info;
  for (const auto& m : mutexes)
    for (size_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(std::string(m.which) + ", blocker " + std::to_string(b));
      // The blocker has to be in place before C_Initialize, or the call would simply create its
      // lock file and succeed.
      ASSERT_EQ(blockers[b](m.file), 0);
      EXPECT_EQ(f_->C_Initialize(nullptr), m.result);
      EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
      // remove() deletes a pipe, a symbolic link or an empty directory alike, which frees the name
      // for the next blocker.
      ASSERT_EQ(remove(m.file.c_str()), 0);
    }
  EXPECT_NE(moduleLog().find(mutexes[0].file), std::string::npos) << moduleLog();
  EXPECT_NE(moduleLog().find("the smart-key API's mutex cannot be had"), std::string::npos) << moduleLog();

  // A host's lock callback that fails: its calls fail, none runs unserialised.
  CK_C_INITIALIZE_ARGS args = {countingCreate, noDestroy, failingLock, noUnlock, CKF_OS_LOCKING_OK, nullptr};
  // Initialising succeeds with this lock, and the failure appears at the first call that needs it.
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_FUNCTION_FAILED);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);

  // After all those failures a plain start works and finds the token, so none of them left
  // anything behind that blocks the module.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

class ModuleSlots : public ModuleTest {};

TEST_F(ModuleSlots, SlotListsInfoAndTokenInfo) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Four slots are listed even with no token plugged.
  EXPECT_EQ(slots(CK_FALSE), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
  EXPECT_TRUE(slots(CK_TRUE).empty());
  plug("a", "first");
  plug("b", "second", hidsim::Transport::Cdrom);
  // Tokens plugged after C_Initialize appear at the next listing, without a restart.
  EXPECT_EQ(slots(CK_TRUE), (std::vector<CK_SLOT_ID>{0, 1}));
  CK_SLOT_ID one[1];
  CK_ULONG n = 1;
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
  // The count is raised to the number needed although the call failed.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, one, nullptr), CKR_ARGUMENTS_BAD);

  CK_SLOT_INFO si;
  // Slot information is given even for slot 17, outside the four listed; 6 becomes 7 when a token
  // is present, since CKF_TOKEN_PRESENT is 1.
  ASSERT_EQ(f_->C_GetSlotInfo(17, &si), CKR_OK);
  EXPECT_EQ(si.flags, 6u);
  EXPECT_EQ(text(si.slotDescription, 64), "Tovelin Token Slot");
  ASSERT_EQ(f_->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(si.flags, 7u);
  EXPECT_EQ(si.hardwareVersion.major, 6);
  EXPECT_EQ(si.firmwareVersion.minor, 1);  // the simulator's firmware 2.1

  CK_TOKEN_INFO ti;
  // Token information is stricter about the slot number than slot information is.
  EXPECT_EQ(f_->C_GetTokenInfo(9, &ti), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
  // Labels are gathered in a set because the test does not assume which token took which slot.
  std::set<std::string> labels{text(ti.label, 32)};
  EXPECT_EQ(text(ti.manufacturerID, 32), "Velmorin Corp.");
  EXPECT_EQ(ti.model[0], 'K');
  // The byte after the letter is zero, so the model field is not padded with blanks.
  EXPECT_EQ(ti.model[1], 0);
  EXPECT_EQ(ti.hardwareVersion.major, 6);
  EXPECT_EQ(ti.firmwareVersion.major, 6);
  EXPECT_EQ(ti.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(ti.ulTotalPublicMemory, 0x20000u);
  ASSERT_EQ(f_->C_GetTokenInfo(1, &ti), CKR_OK);
  labels.insert(text(ti.label, 32));
  EXPECT_EQ(labels, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(text(ti.serialNumber, 16).substr(0, 7), "SERIAL-");
}

TEST_F(ModuleSlots, UnplugEndsAWaitAndItsSessionsAndFreedSlotsAreReused) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  plug("a", "first");
  plug("b", "second");
  ASSERT_EQ(slots(CK_TRUE).size(), 2u);
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
  // Which token got slot 0 is not fixed, so its label decides the one to unplug.
  const std::string idAtZero = text(ti.label, 32) == "first" ? "a" : "b";
  const CK_SESSION_HANDLE s = open(0);
  EXPECT_GE(s, 1000u);
  // 99 is no slot in use, so a number written by the module stands out.
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);

  auto wait = std::async(std::launch::async, [&] {
    CK_SLOT_ID got = 99;
    CK_RV rv = f_->C_WaitForSlotEvent(0, &got, nullptr);
    return std::make_pair(rv, got);
  });
  // The timeout shows that the wait really blocks; the unplug afterwards is what ends it.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sim_->unplug(idAtZero);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [rv, got] = wait.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(got, 0u);
  CK_SESSION_INFO info;
  EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  // The remaining token keeps its number instead of moving down to slot 0.
  EXPECT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{1});
  // Every slot once, also with the token at slot 1 alone.
  EXPECT_EQ(slots(CK_FALSE), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));

  // A new token takes the freed slot 0 again.
  plug("c", "third");
  // Polls without blocking, at most 100 times, because the arrival of the new token may not be
  // recorded at once.
  for (int i = 0; i < 100 && f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK; ++i) {
  }
  EXPECT_EQ(slot, 0u);
  ASSERT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(text(ti.label, 32), "third");
  const CK_SESSION_HANDLE s2 = open(0);
  // Handles keep rising, so the old session's number is not given to a new session.
  EXPECT_GT(s2, s);
}

TEST_F(ModuleSlots, TheChangedSlotTableHoldsEightSlots) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 99;
  ASSERT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);  // starts the thread
  // Nine tokens fill slots 0 to 8, one more change than the table can hold.
  for (int i = 0; i < 9; ++i) plug("t" + std::to_string(i), "token " + std::to_string(i));
  // The event thread takes them in: slot 8 shows a token once all nine are there.
  CK_SLOT_INFO si{};
  // Waits up to 500 times 20 ms, about ten seconds, and stops as soon as slot 8 shows its token.
  for (int i = 0; i < 500 && !(si.flags & CKF_TOKEN_PRESENT); ++i) {
    ASSERT_EQ(f_->C_GetSlotInfo(8, &si), CKR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(si.flags & CKF_TOKEN_PRESENT);
  std::set<CK_SLOT_ID> reported;
  while (f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) reported.insert(slot);
  // Nine slots changed but eight are reported, since a full table takes no further entry.
  EXPECT_EQ(reported.size(), 8u);
}

TEST_F(ModuleSlots, FinalizeFromAnotherThreadEndsABlockingWait) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  plug("a", "first");
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  auto wait = std::async(std::launch::async, [&] {
    CK_SLOT_ID got = 99;
    return f_->C_WaitForSlotEvent(0, &got, nullptr);
  });
  // Checks that the wait is still pending before C_Finalize runs, so the result below comes from
  // the shutdown.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The woken call reports the module as uninitialised, the same answer that a blocking wait begun
  // after the shutdown gets.
  EXPECT_EQ(wait.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SLOT_ID got = 0;
  EXPECT_EQ(f_->C_WaitForSlotEvent(0, &got, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The module starts again cleanly.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

}  // namespace
