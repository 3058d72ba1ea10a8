// The slot list and the functions that open, close and describe sessions: they keep the slot table and the
// session map.
#include "forward.h"

using namespace junction;

extern "C" {

// Serves both halves of the usual two-call pattern: with pSlotList null only the count is written,
// and with an array *pulCount is its capacity on entry and the number of slots on return. The
// numbers handed out are the ones C_OpenSession and C_CloseAllSessions take as slotID, not the
// modules' own.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_GetSlotList");
    logInValue("tokenPresent", tokenPresent);
    if (!pulCount) return logReturnValue(CKR_ARGUMENTS_BAD);
    JunctionState& st = junctionState();
    std::vector<CK_SLOT_ID> ids;
    CK_RV rv = st.tables.listSlots(st.modules.functionLists(), tokenPresent != CK_FALSE, ids);
    if (rv != CKR_OK) return logReturnValue(rv);
    // With three slots and *pulCount at 2 the host gets 3 back and its array stays untouched. A
    // capacity equal to the count passes.
    if (pSlotList && *pulCount < ids.size()) {
      *pulCount = ids.size();
      return logReturnValue(CKR_BUFFER_TOO_SMALL);
    }
    if (pSlotList) std::copy(ids.begin(), ids.end(), pSlotList);
    *pulCount = ids.size();
    if (logActive()) {
      logOutHeader("pSlotList");
      printSlotList(pSlotList, *pulCount);
      logOutHex("*pulCount", *pulCount);
    }
    return logReturnValue(CKR_OK);
  });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_OpenSession");
    if (logActive()) {
      logInValue("slotID", slotID);
      logInValue("flags", flags);
      logLine(formatLogText("pApplication=%p\n", pApplication));
      // %p takes a void pointer, so the callback's function pointer needs the cast.
      logLine(formatLogText("Notify=%p\n", reinterpret_cast<void*>(Notify)));
    }
    if (!phSession) return logReturnValue(CKR_ARGUMENTS_BAD);
    bool slotFound = false;
    const CK_RV rv =
        junctionState().tables.openSession(slotID, flags, pApplication, Notify, phSession, slotFound);
    logOutHex("*phSession", *phSession);
    return logReturnValue(rv);
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_CloseSession");
    logInValue("hSession", hSession);
    JunctionState& st = junctionState();
    auto session = st.tables.resolveSession(hSession);
    if (!session) return logReturnValue(CKR_SESSION_HANDLE_INVALID);
    const CK_RV rv = invoke(session->module->C_CloseSession, session->realHandle);
    // The mapping goes only once the module has agreed to close, so a failed close leaves hSession
    // resolvable and the host can try again.
    if (rv == CKR_OK) st.tables.clearSession(hSession);
    return logReturnValue(rv);
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_CloseAllSessions");
    logInValue("slotID", slotID);
    JunctionState& st = junctionState();
    auto slot = st.tables.findVirtualSlot(slotID);
    if (!slot) return logReturnValue(CKR_SESSION_HANDLE_INVALID);
    // The module is given its own slot number, since the host's number means nothing to it.
    const CK_RV rv = invoke(slot->module->C_CloseAllSessions, slot->realSlotId);
    st.tables.clearSlotSessions(*slot);
    return logReturnValue(rv);
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return guarded([&] {
    LogBatch batch;
    logCallBanner("C_GetSessionInfo");
    logInValue("hSession", hSession);
    JunctionState& st = junctionState();
    auto session = st.tables.resolveSession(hSession);
    if (!session) return logReturnValue(CKR_SESSION_HANDLE_INVALID);
    const CK_RV rv = invoke(session->module->C_GetSessionInfo, session->realHandle, pInfo);
    // The module fills in its own slot number, which must be replaced before the host or the log
    // reads it. A session opened on slot 2 whose slot now has number 3 reports 3; if the lookup
    // finds no number, it reports 2 as at opening.
    if (rv == CKR_OK && pInfo) {
      // The slot's number now, should the table have been renumbered since the session was opened.
      pInfo->slotID =
          st.tables.virtualSlotOf(st.modules.functionLists(), session->module, session->realSlotId)
              .value_or(session->virtualSlotId);
      if (logActive()) {
        logOutHeader("pInfo");
        printSessionInfo(pInfo);
      }
    }
    return logReturnValue(rv);
  });
}

}  // extern "C"
