/*
 * Numbers the slots of all modules in one sequence and gives sessions handles that are unique
 * across modules, then translates both back to the owning module. A rebuild asks each module for
 * its slots and replaces the whole slot table, while session records outlive it with their own
 * copy of module and real slot. Lookups by virtual ID never rebuild, so a listing or virtualSlotOf
 * has to fill the table first. Public methods take the one mutex and hand out copies; the two
 * private helpers expect it to be held already.
 */
#include "tables.h"

#include <algorithm>

#include "calllog.h"

namespace junction {
namespace {

// Capacity of the stack arrays below. By PKCS#11 a module with more slots answers
// CKR_BUFFER_TOO_SMALL, which ends the rebuild with that code.
constexpr CK_ULONG kMaxSlotsPerModule = 30;

}  // namespace

// Call with junctionLock_ held: it takes no lock itself, and locking the non-recursive mutex again
// would deadlock.
CK_RV VirtualTables::updateSlotlist(const std::vector<CK_FUNCTION_LIST_PTR>& modules) {
  slots_.clear();
  CK_SLOT_ID running = 0;
  for (CK_FUNCTION_LIST_PTR m : modules) {
    if (!m) continue;
    if (!m->C_GetSlotList) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_SLOT_ID present[kMaxSlotsPerModule];
    CK_SLOT_ID all[kMaxSlotsPerModule];
    CK_ULONG presentCount = kMaxSlotsPerModule;
    CK_ULONG allCount = kMaxSlotsPerModule;
    // The counts go in as array capacity and come back as the number of slots. The full list
    // decides which entries exist; this one only marks tokens, so a slot found here alone gets no
    // entry.
    CK_RV rv = m->C_GetSlotList(CK_TRUE, present, &presentCount);
    if (rv != CKR_OK) return rv;
    rv = m->C_GetSlotList(CK_FALSE, all, &allCount);
    if (rv != CKR_OK) return rv;
    // Keeps the loops inside the arrays even if a module reports success with a larger count.
    presentCount = std::min(presentCount, kMaxSlotsPerModule);
    allCount = std::min(allCount, kMaxSlotsPerModule);
    logLine(formatLogText("UpdateSlotlist: ulPresentsCount %d  \n", static_cast<int>(presentCount)));
    for (CK_ULONG k = 0; k < allCount; ++k) {
      bool isPresent = std::find(present, present + presentCount, all[k]) != present + presentCount;
      if (isPresent && m->C_GetSlotInfo) {
        CK_SLOT_INFO info;
        // Only CKR_TOKEN_NOT_PRESENT overrides the list; any other result, errors included, leaves
        // the slot marked present.
        isPresent = m->C_GetSlotInfo(all[k], &info) != CKR_TOKEN_NOT_PRESENT;
      }
      // Virtual IDs follow list position, not the module's own numbers: if the first module lists
      // 2 slots and the second lists real IDs 5 and 9, those become 2 and 3.
      slots_.push_back({running + k, all[k], m, isPresent});
    }
    running += allCount;
  }
  return CKR_OK;
}

CK_RV VirtualTables::listSlots(const std::vector<CK_FUNCTION_LIST_PTR>& modules, bool tokenPresent,
                               std::vector<CK_SLOT_ID>& ids) {
  std::lock_guard<std::mutex> g(junctionLock_);
  CK_RV rv = updateSlotlist(modules);
  if (rv != CKR_OK) return rv;
  // Cleared only after a successful rebuild, so on failure the caller's list stays untouched.
  ids.clear();
  for (const auto& e : slots_)
    if (!tokenPresent || e.present) ids.push_back(e.virtualSlotId);
  return CKR_OK;
}

// The pointer leads into slots_ and is good only while the lock is held and no rebuild has run.
const VirtualSlotEntry* VirtualTables::findEntry(CK_SLOT_ID virtualSlotId) const {
  const VirtualSlotEntry* found = nullptr;
  for (const auto& e : slots_)
    if (e.virtualSlotId == virtualSlotId) found = &e;  // the last match
  return found;
}

std::optional<SlotRoute> VirtualTables::findVirtualSlot(CK_SLOT_ID virtualSlotId) const {
  std::lock_guard<std::mutex> g(junctionLock_);
  const VirtualSlotEntry* e = findEntry(virtualSlotId);
  if (!e) return std::nullopt;
  return SlotRoute{e->module, e->realSlotId};
}

// Searches, rebuilds on a miss and searches once more; a second miss or a failed rebuild gives no
// value. A rebuild may renumber other slots too.
std::optional<CK_SLOT_ID> VirtualTables::virtualSlotOf(const std::vector<CK_FUNCTION_LIST_PTR>& modules,
                                                       CK_FUNCTION_LIST_PTR module, CK_SLOT_ID realSlotId) {
  std::lock_guard<std::mutex> g(junctionLock_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const auto& e : slots_)
      if (e.module == module && e.realSlotId == realSlotId) return e.virtualSlotId;
    // A slot the table has not seen yet (no listing so far, or a slot that came with the event).
    if (attempt == 0 && updateSlotlist(modules) != CKR_OK) break;
  }
  return std::nullopt;
}

CK_RV VirtualTables::openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                                 CK_SESSION_HANDLE_PTR phSession, bool& slotFound) {
  std::lock_guard<std::mutex> g(junctionLock_);
  const VirtualSlotEntry* e = findEntry(slotID);
  slotFound = e != nullptr;
  if (!e) return CKR_SLOT_ID_INVALID;
  if (!e->module->C_OpenSession) return CKR_FUNCTION_NOT_SUPPORTED;
  // The lock stays held across the module call, so no rebuild can invalidate e and no other thread
  // can claim a handle before this session is recorded.
  CK_RV rv = e->module->C_OpenSession(e->realSlotId, flags, app, notify, phSession);
  if (rv != CKR_OK) return rv;
  const CK_SESSION_HANDLE r = *phSession;
  // Starts at the real handle plus the number of open sessions sharing it. If two modules both
  // return 1, the hosts see 1 and then 2; a later real handle 2 starts at 2, finds it held and
  // becomes 3.
  CK_SESSION_HANDLE v = r + static_cast<CK_SESSION_HANDLE>(
                                std::count_if(sessions_.begin(), sessions_.end(),
                                              [r](const SessionMapRecord& s) { return s.realHandle == r; }));
  // Two modules may hand out the same handle: take the next one no open session holds.
  auto held = [this](CK_SESSION_HANDLE h) {
    // Also steps over the invalid handle, which the addition could reach by wrapping round to
    // zero.
    return h == CK_INVALID_HANDLE ||
           std::any_of(sessions_.begin(), sessions_.end(),
                       [h](const SessionMapRecord& s) { return s.virtualHandle == h; });
  };
  while (held(v)) ++v;
  sessions_.push_back({slotID, e->module, e->realSlotId, r, v});
  *phSession = v;
  return CKR_OK;
}

std::optional<SessionMapRecord> VirtualTables::resolveSession(CK_SESSION_HANDLE virtualHandle) const {
  std::lock_guard<std::mutex> g(junctionLock_);
  for (const auto& s : sessions_) {
    if (s.virtualHandle != virtualHandle) continue;
    // A rebuild can drop the slot's number while the record remains; such a session does not
    // resolve until that number is in the table again.
    if (!findEntry(s.virtualSlotId)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// Virtual handles are unique among the records, so this removes at most one; an unknown handle
// changes nothing.
void VirtualTables::clearSession(CK_SESSION_HANDLE virtualHandle) {
  std::lock_guard<std::mutex> g(junctionLock_);
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [&](const SessionMapRecord& s) { return s.virtualHandle == virtualHandle; }),
                  sessions_.end());
}

void VirtualTables::clearSlotSessions(const SlotRoute& slot) {
  std::lock_guard<std::mutex> g(junctionLock_);
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [&](const SessionMapRecord& s) {
                                   // Compares the real slot because a rebuild may have moved it to
                                   // another virtual ID since the session was opened.
                                   return s.module == slot.module && s.realSlotId == slot.realSlotId;
                                 }),
                  sessions_.end());
}

// Touches only the session map; the module's slots stay listed until the next rebuild.
void VirtualTables::clearModuleSessions(CK_FUNCTION_LIST_PTR module) {
  std::lock_guard<std::mutex> g(junctionLock_);
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [&](const SessionMapRecord& s) { return !module || s.module == module; }),
                  sessions_.end());
}

}  // namespace junction
