// The virtual slot table and the session map, both under junctionLock.
//
// Hosts see the slots of all modules numbered 0, 1, 2, ... in module order, and session handles of the
// junction's own; the tables map both back to the owning module.
#pragma once
#include <mutex>
#include <optional>
#include <vector>

#include "p11.h"

namespace junction {

struct VirtualSlotEntry {
  CK_SLOT_ID virtualSlotId;
  CK_SLOT_ID realSlotId;
  CK_FUNCTION_LIST_PTR module;
  bool present;
};

struct SlotRoute {
  CK_FUNCTION_LIST_PTR module;
  CK_SLOT_ID realSlotId;
};

// One open session: the module that opened it, on which of its slots, and both handles.
struct SessionMapRecord {
  CK_SLOT_ID virtualSlotId;
  CK_FUNCTION_LIST_PTR module;
  CK_SLOT_ID realSlotId;
  CK_SESSION_HANDLE realHandle;
  CK_SESSION_HANDLE virtualHandle;
};

class VirtualTables {
 public:
  // Rebuilds the slot table from the modules (null entries skipped) and gives the virtual IDs of all slots,
  // or of the slots with a token. A module's failure ends the rebuild with its code.
  CK_RV listSlots(const std::vector<CK_FUNCTION_LIST_PTR>& modules, bool tokenPresent,
                  std::vector<CK_SLOT_ID>& ids);
  std::optional<SlotRoute> findVirtualSlot(CK_SLOT_ID virtualSlotId) const;
  // The virtual slot of a module's real slot; rebuilds the table once when it has no such entry.
  std::optional<CK_SLOT_ID> virtualSlotOf(const std::vector<CK_FUNCTION_LIST_PTR>& modules,
                                          CK_FUNCTION_LIST_PTR module, CK_SLOT_ID realSlotId);

  // Opens a session on the owning module with the lock held and maps it; slotFound tells a missing slot.
  CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR phSession, bool& slotFound);
  // The record of an open virtual handle whose slot is still in the table.
  std::optional<SessionMapRecord> resolveSession(CK_SESSION_HANDLE virtualHandle) const;
  // Forgets the one session a close resolved.
  void clearSession(CK_SESSION_HANDLE virtualHandle);
  // Forgets every session of the module's real slot.
  void clearSlotSessions(const SlotRoute& slot);
  // Forgets every session of a finalised module (all modules when null).
  void clearModuleSessions(CK_FUNCTION_LIST_PTR module);

 private:
  CK_RV updateSlotlist(const std::vector<CK_FUNCTION_LIST_PTR>& modules);
  const VirtualSlotEntry* findEntry(CK_SLOT_ID virtualSlotId) const;

  mutable std::mutex junctionLock_;
  std::vector<VirtualSlotEntry> slots_;
  std::vector<SessionMapRecord> sessions_;
};

}  // namespace junction
