/*
 * Keeps a fixed array of session records and, beside it, two per-slot atomics for the slot's
 * login. Public methods take lock_ once and then rely on helpers that expect it held; the mutex is
 * not recursive, so one public method calling another would deadlock. An entry is taken by open()
 * and freed by assigning a default Session_Record. A login is recorded twice, in the session
 * states and in the slot atomics, and endLoginLocked resets both.
 */
#include "session_table.h"

#include <atomic>

#include "exchange.h"
#include "forever.h"
#include "slot_table.h"
#include "token_locks.h"

namespace tovelin11 {
namespace {

// Without a system call: the session table is asked at every call.
uint32_t self() { return static_cast<uint32_t>(tovelin::thisProcessId()); }

std::atomic<bool> g_slotLoggedIn[tovelin::kSlotCount];
// -1 stands for no login. Elements left out of the list would start at 0, which is CKU_SO, so the
// list must match kSlotCount.
std::atomic<int> g_slotLoginUserType[tovelin::kSlotCount] = {-1, -1, -1, -1};

}  // namespace

// Read-only and read/write user sessions both give CKU_USER. Public states give -1, not 0, because
// 0 is CKU_SO.
int Session_Record::loginUserType() const {
  switch (state) {
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
      return CKU_USER;
    case CKS_RW_SO_FUNCTIONS:
      return CKU_SO;
    case kStateRwVendor2:
      return 2;
    case kStateRwVendor3:
      return 3;
    default:
      return -1;
  }
}

// The first match wins: a session with both a search and a signature active reports 1. The search
// is compared with kNoSearch because its idle value is not zero.
int Session_Record::activeOperation() const {
  if (findState != kNoSearch) return 1;
  if (signActive) return 2;
  if (verifyActive) return 3;
  if (decryptActive) return 4;
  if (encryptActive) return 5;
  if (digestActive) return 6;
  return 0;
}

bool SessionTable::isOwnOnSlot(const Session_Record& s, CK_SLOT_ID slot) {
  return !s.isFree() && s.processId == self() && s.slotID == slot;
}

const Session_Record* SessionTable::findLocked(CK_SESSION_HANDLE handle) const {
  // Handles are positive 32-bit numbers; anything else names no session.
  if (handle == 0 || handle > 0x7FFFFFFF) return nullptr;
  // The range check above also protects this cast: 0xFFFFFFFF would become -1, the handle of free
  // entries. A match owned by another process ends the search with nothing.
  for (const auto& s : records_)
    if (s.handle == static_cast<int32_t>(handle)) return s.processId == self() ? &s : nullptr;
  return nullptr;
}

Session_Record* SessionTable::findLocked(CK_SESSION_HANDLE handle) {
  return const_cast<Session_Record*>(static_cast<const SessionTable*>(this)->findLocked(handle));
}

// Leaves nextSessionHandle_ and the slot atomics alone, so handles given out earlier are not
// issued again.
void SessionTable::clear() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& s : records_) s = Session_Record();
}

std::optional<Session_Record> SessionTable::find(CK_SESSION_HANDLE handle) {
  std::lock_guard<std::mutex> g(lock_);
  Session_Record* s = findLocked(handle);
  if (!s) return std::nullopt;
  // A login whose key an exchange dropped (the token holds another, or nobody knows which) is over:
  // every call from now on goes as a public one.
  const int slot = static_cast<int>(s->slotID);
  // Runs before the copy is made, so the caller already sees the public state. The bound check
  // comes first because slot indexes the atomics.
  if (slot < tovelin::kSlotCount && g_slotLoggedIn[slot] && !tovelin::slotSessionKey(slot))
    endLoginLocked(s->slotID);
  return *s;
}

void SessionTable::endLogin(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> g(lock_);
  endLoginLocked(slot);
}

// Needs lock_ held and a slot below kSlotCount. Access mode survives: state 5 (kStateRwVendor2)
// becomes 2, read/write public, and 1, read-only user, becomes 0.
void SessionTable::endLoginLocked(CK_SLOT_ID slot) {
  for (auto& s : records_)
    if (isOwnOnSlot(s, slot)) s.state = s.isReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  setSlotLoggedIn(static_cast<int>(slot), false);
  setSlotLoginUserType(static_cast<int>(slot), -1);
}

int SessionTable::countOnSlot(CK_SLOT_ID slot, int* readWrite) const {
  std::lock_guard<std::mutex> g(lock_);
  int all = 0, rw = 0;
  for (const auto& s : records_) {
    if (!isOwnOnSlot(s, slot)) continue;
    ++all;
    if (s.isReadWrite()) ++rw;
  }
  if (readWrite) *readWrite = rw;
  return all;
}

// The state is stored as given, so the caller must keep the slot's login from changing between
// choosing it and this call; C_OpenSession holds moduleLock across both.
std::optional<CK_SESSION_HANDLE> SessionTable::open(CK_SLOT_ID slot, CK_FLAGS flags, void* application,
                                                    CK_NOTIFY notify, int32_t state) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& s : records_) {
    if (!s.isFree()) continue;
    s = Session_Record();
    s.processId = self();
    s.notify = notify;
    s.application = application;
    s.handle = nextSessionHandle_++;
    s.slotID = static_cast<uint32_t>(slot);
    s.flags = static_cast<uint32_t>(flags);
    s.state = state;
    return static_cast<CK_SESSION_HANDLE>(s.handle);
  }
  return std::nullopt;
}

// The copy keeps the record's shared search template and crypto state alive until the caller drops
// it.
std::optional<Session_Record> SessionTable::close(CK_SESSION_HANDLE handle) {
  std::lock_guard<std::mutex> g(lock_);
  Session_Record* s = findLocked(handle);
  if (!s) return std::nullopt;
  Session_Record closed = *s;
  *s = Session_Record();
  return closed;
}

// Does not touch the slot's login; C_CloseAllSessions ends that afterwards.
int SessionTable::closeAll(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> g(lock_);
  int freed = 0;
  for (auto& s : records_) {
    if (!isOwnOnSlot(s, slot)) continue;
    s = Session_Record();
    ++freed;
  }
  return freed;
}

// Counts entries of any process. The handle and process test matters for slot 0, since free
// entries also carry slotID 0.
bool SessionTable::slotHasSessions(CK_SLOT_ID slot) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& s : records_)
    if (s.slotID == slot && (s.handle != -1 || s.processId != 0)) return true;
  return false;
}

SessionTable& sessionTable() {
  static tovelin::Forever<SessionTable> table;
  return table.get();
}

// These four index without a check, so slot must lie in 0 to kSlotCount - 1. Flag and type are
// separate atomics: a reader without a common lock can see one changed before the other.
bool isSlotLoggedIn(int slot) { return g_slotLoggedIn[slot]; }
int slotLoginUserType(int slot) { return g_slotLoginUserType[slot]; }
void setSlotLoggedIn(int slot, bool loggedIn) { g_slotLoggedIn[slot] = loggedIn; }
void setSlotLoginUserType(int slot, int userType) { g_slotLoginUserType[slot] = userType; }

}  // namespace tovelin11
