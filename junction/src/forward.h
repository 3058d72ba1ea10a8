// The one frame of the junction's entry points: log the call, find the owning module, call it without
// any junction lock, log what came back, and never let an exception leave.
#pragma once
#include <new>

#include "calllog.h"
#include "printers.h"
#include "state.h"

namespace junction {

// A module entry that the module's list leaves empty is answered for it.
template <typename Fn, typename... Args>
CK_RV invoke(Fn fn, Args... args) {
  return fn ? fn(args...) : CKR_FUNCTION_NOT_SUPPORTED;
}

// The value an out-argument holds, 0 for a null pointer.
inline CK_ULONG deref(const CK_ULONG* p) { return p ? *p : 0; }

// Runs an entry point's body and maps anything thrown to a result.
template <typename Body>
CK_RV guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// A function that acts on a session: in() writes the input lines, call(record) calls the module with the
// real handle, out() writes the output lines after CKR_OK.
template <typename In, typename Call, typename Out>
CK_RV sessionCall(const char* name, CK_SESSION_HANDLE hSession, In in, Call call, Out out) {
  return guarded([&] {
    LogBatch batch;
    const bool log = logActive();
    if (log) {
      logCallBanner(name);
      logInValue("hSession", hSession);
      in();
    }
    auto session = junctionState().tables.resolveSession(hSession);
    if (!session) return logReturnValue(CKR_SESSION_HANDLE_INVALID);
    const CK_RV rv = call(*session);
    if (log && rv == CKR_OK) out();
    return logReturnValue(rv);
  });
}

// A function that acts on a slot: the same with the slot table in place of the session map.
template <typename In, typename Call, typename Out>
CK_RV slotCall(const char* name, CK_SLOT_ID slotID, In in, Call call, Out out) {
  return guarded([&] {
    LogBatch batch;
    const bool log = logActive();
    if (log) {
      logCallBanner(name);
      logInValue("slotID", slotID);
      in();
    }
    auto slot = junctionState().tables.findVirtualSlot(slotID);
    if (!slot) return logReturnValue(CKR_SLOT_ID_INVALID);
    const CK_RV rv = call(*slot);
    if (log && rv == CKR_OK) out();
    return logReturnValue(rv);
  });
}

inline void logMechanism(CK_MECHANISM_PTR pMechanism) {
  if (!pMechanism) return;
  LogText().line() << "pMechanism->type=" << nameOrNull(lookupEnumName(kMechanismType, pMechanism->mechanism))
                   << '\n';
}

inline void logInTemplate(const char* name, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  logCountHeader("[in]", name, count);
  printAttributeTemplate(tmpl, count);
}

inline void none() {}

}  // namespace junction
