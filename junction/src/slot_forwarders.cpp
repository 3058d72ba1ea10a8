// The functions that take a virtual slot ID: each reaches the owning module with its real slot ID.
#include "forward.h"

using namespace junction;

namespace {
// Stands in for a logging step where a forwarder has nothing to print: no input besides the slot
// ID, or no output at all, as in C_InitToken.
const auto kNone = [] {};
}  // namespace

extern "C" {

// The module fills the host's pInfo directly; just the slot ID is swapped. With two modules of two
// slots each, virtual slot 3 reaches the second module under the ID it listed second.
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return slotCall(
      "C_GetSlotInfo", slotID, kNone,
      [&](const SlotRoute& r) { return invoke(r.module->C_GetSlotInfo, r.realSlotId, pInfo); },
      [&] {
        logOutHeader("pInfo");
        printSlotInfo(pInfo);
      });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return slotCall(
      "C_GetTokenInfo", slotID, kNone,
      [&](const SlotRoute& r) {
        {
          // The inner braces end this LogText before the module is called; the result gets a
          // LogText of its own.
          LogText out;
          out.line() << "GetTokenInfo realslot ";
          out.dec(static_cast<int>(r.realSlotId)) << " \n";
        }
        const CK_RV rv = invoke(r.module->C_GetTokenInfo, r.realSlotId, pInfo);
        LogText out;
        out.line() << "GetTokenInfo returned ";
        // The cast to int serves the log text alone: the host receives rv at full width.
        out.dec(static_cast<int>(rv)) << " \n";
        return rv;
      },
      [&] {
        logOutHeader("pInfo");
        printTokenInfo(pInfo);
      });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return slotCall(
      "C_GetMechanismList", slotID, kNone,
      [&](const SlotRoute& r) {
        // A null pMechanismList is passed on as it is, since in PKCS#11 that asks for the count
        // alone.
        return invoke(r.module->C_GetMechanismList, r.realSlotId, pMechanismList, pulCount);
      },
      [&] {
        // pulCount is read when this lambda runs, not when it is built, so it can show the count
        // the module stored.
        logOutMechanismCount(deref(pulCount));
        printMechanismList(pMechanismList, deref(pulCount));
      });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return slotCall(
      "C_GetMechanismInfo", slotID, [&] { printMechanismName(type); },
      [&](const SlotRoute& r) { return invoke(r.module->C_GetMechanismInfo, r.realSlotId, type, pInfo); },
      [&] {
        logOutHeader("pInfo");
        printMechanismInfo(type, pInfo);
      });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  // The label has a fixed length of 32 bytes; the PIN is never logged.
  return slotCall(
      "C_InitToken", slotID, [&] { logInBuffer("pLabel[32]", pLabel, 32); },
      [&](const SlotRoute& r) { return invoke(r.module->C_InitToken, r.realSlotId, pPin, ulPinLen, pLabel); },
      kNone);
}

}  // extern "C"
