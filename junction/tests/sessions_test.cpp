// The virtual slot table, the session map and the functions that reach a module through them.
#include <gtest/gtest.h>

#include <cstring>

#include "junction_host.h"

using namespace junction_test;
using testsupport::TempDir;

namespace {

// Two stub modules started behind a junction.
struct TwoModules {
  // Members are destroyed in reverse order, so the directory outlives the junction, whose modules
  // and log lie in it.
  TempDir dir{"junction"};
  std::string a, b;
  std::unique_ptr<Junction> j;
  CK_FUNCTION_LIST_PTR l = nullptr;

  TwoModules(const std::string& scriptA, const std::string& scriptB) {
    a = stubModule(dir, "a", scriptA);
    b = stubModule(dir, "b", scriptB);
    // The order {a, b} matters to the tests: a's slots get the lower virtual numbers, then b's
    // follow.
    j = std::make_unique<Junction>(dir, configText(dir.file("j.log"), {a, b}));
    l = j->list();
    // EXPECT and not ASSERT, here and in open(): a fatal assertion returns without a value, which
    // neither a constructor nor a function with a result can do.
    EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
  }
  // The handle stays 0 if the open fails, and the test then runs on with it.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(l->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // The stub's C_Sign wants no C_SignInit and writes four bytes, so eight are room enough.
  CK_RV sign(CK_SESSION_HANDLE h) {
    CK_BYTE data[4] = {1, 2, 3, 4}, sig[8];
    CK_ULONG len = sizeof sig;
    return l->C_Sign(h, data, sizeof data, sig, &len);
  }
  std::string log() { return testsupport::readFile(dir.file("j.log")); }
};

TEST(JunctionSlots, NumberingPresenceAndBufferRules) {
  // a: real slots 0 (token) and 1 (no token); b: slot 5 with a token, slot 9 listed with a token but
  // absent to C_GetSlotInfo.
  TwoModules m("slot 0 1\nslot 1 0\n", "slot 5 1\nslot 9 1 absent\n");
  EXPECT_EQ(m.j->slots(false), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
  // Real slots 0, 1, 5 and 9 become 0, 1, 2 and 3. Virtual slot 3 is left out here although b
  // lists real slot 9 as having a token, because its C_GetSlotInfo says otherwise.
  EXPECT_EQ(m.j->slots(true), (std::vector<CK_SLOT_ID>{0, 2}));

  CK_SLOT_ID one[1];
  CK_ULONG n = 1;
  // There is room for one id but four are needed: the call fails and still stores the needed count
  // in n.
  EXPECT_EQ(m.l->C_GetSlotList(CK_FALSE, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(m.l->C_GetSlotList(CK_FALSE, one, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(countOf(m.log(), "Count is 4\n"), 1u);

  CK_SLOT_INFO info;
  EXPECT_EQ(m.l->C_GetSlotInfo(2, &info), CKR_OK);
  // The field is padded with blanks and has no terminator, so exactly the 11 characters of the
  // expected text are taken.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 11), "stub slot 5");
  EXPECT_EQ(m.l->C_GetSlotInfo(4, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(countOf(m.log(), "Returned:  3 CKR_SLOT_ID_INVALID\n"), 1u);
}

TEST(JunctionSlots, SlotForwardersReachTheRealSlot) {
  TwoModules m("slot 0 1\n", "slot 7 0\n");
  m.j->slots();
  CK_TOKEN_INFO info;
  // Slot a/0 is virtual 0, so virtual 1 is b's slot 7. It has no token, and the log shows the code
  // 0xE0 in decimal, 224, with no token fields after it.
  EXPECT_EQ(m.l->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
  std::string log = m.log();
  EXPECT_EQ(countOf(log, "GetTokenInfo realslot 7 \n"), 1u);
  EXPECT_EQ(countOf(log, "GetTokenInfo returned 224 \n"), 1u);
  EXPECT_EQ(countOf(log, "label:"), 0u);

  CK_ULONG count = 0;
  ASSERT_EQ(m.l->C_GetMechanismList(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 3u);
  CK_MECHANISM_INFO mi;
  // The stub accepts any mechanism type. This one lies in the vendor range, so the log has no name
  // for it and prints the hex value.
  ASSERT_EQ(m.l->C_GetMechanismInfo(1, 0x80001234UL, &mi), CKR_OK);
  CK_UTF8CHAR label[32];
  // A token label is 32 bytes without a terminator. 'L' is 0x4C, which gives the eight groups of
  // four bytes expected in the dump below.
  std::memset(label, 'L', sizeof label);
  ASSERT_EQ(m.l->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("87654321")), 8, label),
            CKR_OK);
  EXPECT_NE(testsupport::readFile(m.dir.file("b.calls")).find("C_InitToken slot=7"), std::string::npos);
  log = m.log();
  EXPECT_EQ(countOf(log, "[out] pMechanismList[3]: \n"), 1u);
  EXPECT_EQ(countOf(log, " Unknown Mechanism (80001234)  \n"), 1u);
  EXPECT_EQ(countOf(log, "( Sign Verify )\n"), 1u);
  EXPECT_EQ(countOf(log, "[in] pLabel[32] "), 1u);
  EXPECT_EQ(countOf(log, "    4C4C4C4C 4C4C4C4C 4C4C4C4C 4C4C4C4C 4C4C4C4C 4C4C4C4C 4C4C4C4C 4C4C4C4C\n"),
            1u);
  // The PIN passed to C_InitToken must not show up in the log.
  EXPECT_EQ(countOf(log, "87654321"), 0u);
}

TEST(JunctionSessions, SameRealHandleFromTwoModulesGivesDistinctHandles) {
  TwoModules m("slot 0 1\n", "slot 0 1\n");
  m.j->slots();
  const CK_SESSION_HANDLE first = m.open(0);   // a's real 1
  const CK_SESSION_HANDLE second = m.open(1);  // b's real 1
  const CK_SESSION_HANDLE third = m.open(0);   // a's real 2: its rule number 2 is taken
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);

  ASSERT_EQ(m.sign(second), CKR_OK);
  ASSERT_EQ(m.sign(third), CKR_OK);
  // The stub writes a bare "C_Sign" line and then one with the handle, so matching the number
  // counts each call once and proves which real handle was used.
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("b.calls")), "C_Sign 1"), 1u);
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("a.calls")), "C_Sign 2"), 1u);

  // Closing b's session leaves a's session with the same real handle working.
  ASSERT_EQ(m.l->C_CloseSession(second), CKR_OK);
  EXPECT_EQ(m.sign(second), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m.sign(first), CKR_OK);
  // Only the call through first adds this line. The refused call on second reached neither
  // module's session 1.
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("a.calls")), "C_Sign 1"), 1u);

  CK_SESSION_INFO info;
  ASSERT_EQ(m.l->C_GetSessionInfo(first, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 0u);
  EXPECT_EQ(m.l->C_GetSessionInfo(99, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m.l->C_CloseSession(99), CKR_SESSION_HANDLE_INVALID);
  // Handle 99 is turned down by the junction itself, so a sees no close at all; the one earlier
  // close went to b.
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("a.calls")), "C_CloseSession"), 0u);
}

TEST(JunctionSessions, SingleModuleKeepsRealHandles) {
  // An empty script leaves b without slots, so only a's handles are in play.
  TwoModules m("slot 0 1\nslot 3 1\n", "");
  m.j->slots();
  for (int round = 0; round < 3; ++round) {
    CK_SESSION_HANDLE h = m.open(1);
    // The stub counts up and does not reuse closed handles, so the rounds give 1, 2 and 3.
    EXPECT_EQ(h, static_cast<CK_SESSION_HANDLE>(round + 1));
    CK_SESSION_INFO info;
    ASSERT_EQ(m.l->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);  // the module's slot 3
    ASSERT_EQ(m.l->C_CloseSession(h), CKR_OK);
  }
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(m.l->C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(m.l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // Handle 4 follows the three opens above, so the two refused calls used up no session in the
  // module.
  EXPECT_EQ(m.open(0), 4u);  // the lock was released
}

TEST(JunctionSessions, CloseAllClearsTheSlotEvenWhenTheModuleFails) {
  // The code is hex: 30 is CKR_DEVICE_ERROR. The stub returns it before erasing anything, so the
  // handle is refused below by the junction's own map and not by the module.
  TwoModules m("slot 0 1\nrv C_CloseAllSessions 30\n", "slot 0 1\n");
  m.j->slots();
  const CK_SESSION_HANDLE onA = m.open(0), onB = m.open(1);
  EXPECT_EQ(m.l->C_CloseAllSessions(0), CKR_DEVICE_ERROR);
  EXPECT_EQ(m.sign(onA), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(m.sign(onB), CKR_OK);
  // An unknown slot is answered here with the session error, not with CKR_SLOT_ID_INVALID.
  EXPECT_EQ(m.l->C_CloseAllSessions(7), CKR_SESSION_HANDLE_INVALID);
}

TEST(JunctionSessions, SessionsFollowTheirModuleWhenSlotsAreRenumbered) {
  TwoModules m("slot 0 1\n", "slot 0 1\n");
  m.j->slots();
  const CK_SESSION_HANDLE onB = m.open(1);
  // a is dropped and added back last: b's slot is now virtual slot 0, a's slot 1.
  CK_SLOT_ID zero = 0;
  // The argument points to a slot id, and only the module owning that slot is finalized, so b and
  // its session live on.
  ASSERT_EQ(m.l->C_Finalize(&zero), CKR_OK);
  ASSERT_EQ(m.l->C_Initialize(nullptr), CKR_OK);
  m.j->slots();
  ASSERT_EQ(m.sign(onB), CKR_OK);
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("b.calls")), "C_Sign 1"), 1u);
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("a.calls")), "C_Sign"), 0u);
  CK_SESSION_INFO info;
  ASSERT_EQ(m.l->C_GetSessionInfo(onB, &info), CKR_OK);
  // The slot is reported by its present number: the session was opened on virtual slot 1, which is
  // now 0.
  EXPECT_EQ(info.slotID, 0u);
}

TEST(JunctionSessions, FinalizeForgetsTheModulesSessions) {
  TwoModules m("slot 0 1\n", "");
  m.j->slots();
  const CK_SESSION_HANDLE h = m.open(0);
  ASSERT_EQ(m.l->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(m.l->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(m.sign(h), CKR_SESSION_HANDLE_INVALID);
  // The old handle is refused before any call goes out to the restarted module.
  EXPECT_EQ(countOf(testsupport::readFile(m.dir.file("a.calls")), "C_Sign"), 0u);
  // The module starts again at 1, and so does the junction: the old pair does not linger.
  EXPECT_EQ(m.open(0), h);
}

}  // namespace
