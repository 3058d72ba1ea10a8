#include "shared_section.h"

#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device_window.h"
#include "exchange.h"
#include "forever.h"
#include "object_events.h"
#include "plat/process.h"
#include "service_log.h"
#include "slot_table.h"
#include "token_cache.h"
#include "token_locks.h"

namespace tovelin {

void removeModuleObjects() {
  ipCache::removeNamedObjects();
  ObjectEventBlock::removeNamedObject();
  removeTokenLockObjects();
}

namespace {
constexpr size_t kPidTableOffset = SharedSection::kSectionSize;
constexpr size_t kSharedBytes = kPidTableOffset + 4 * SharedSection::kMaxProcesses;
}  // namespace

uint32_t* SharedSection::word(size_t offset) const {
  return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(mem_.data()) + offset);
}

namespace {

// Every process that has any copy of the module loaded, whatever its file. The named objects other
// than the section are the same for all copies (a token's locks, the cache, the object-event block),
// so they go only with the last of these processes.
const char* const kModuleProcessesName = "Global\\TovelinModuleProcesses";
constexpr size_t kModuleProcessesBytes = 4 * SharedSection::kMaxProcesses;

// Drops the ids of processes that are gone from a table of process ids and adds or removes this
// process; returns how many live processes it then holds. *wasEmpty tells whether none lived before
// this process was added.
int32_t updateProcessTable(uint32_t* pids, size_t count, bool add, bool* wasEmpty = nullptr) {
  const int32_t self = plat::currentProcessId();
  int32_t live = 0;
  bool present = false;
  for (size_t i = 0; i < count; ++i) {
    const int32_t pid = static_cast<int32_t>(pids[i]);
    if (pid == 0) continue;
    if (pid == self) {
      if (!add) {
        pids[i] = 0;
        continue;
      }
      present = true;
    } else if (!plat::isProcessRunning(pid)) {
      pids[i] = 0;
      continue;
    }
    ++live;
  }
  if (wasEmpty) *wasEmpty = live == 0 && !present;
  if (add && !present) {
    for (size_t i = 0; i < count; ++i) {
      if (pids[i] == 0) {
        pids[i] = static_cast<uint32_t>(self);
        break;
      }
    }
    ++live;
  }
  return live;
}

}  // namespace

namespace {

// Takes one of the attach locks within what the call may still wait: a process stopped while it
// attaches or detaches holds it, and no call waits on it longer than on anything else.
bool takeAttachLock(plat::NamedLock& lock) {
  const bool taken = lock.valid() && lock.lockFor(static_cast<int>(plat::WaitBudget::remaining().count()));
  if (!taken)
    TLOG_ERROR("attach: the module's lock in /dev/shm cannot be had (%s)",
               std::strerror(errno ? errno : EIO));
  return taken;
}

}  // namespace

Error sharedMemoryFailure(const char* what, int error, Rv otherwise) {
  const bool full = error == ENOSPC || error == EDQUOT;
  if (full)
    TLOG_ERROR("%s: /dev/shm has no room for the module's shared memory (%s)", what, std::strerror(error));
  else
    TLOG_ERROR("%s: the module's shared memory in /dev/shm cannot be had (%s)", what,
               std::strerror(error ? error : EIO));
  return Error(full ? rv::HostMemory : otherwise, what);
}

bool SharedSection::attach(const std::string& modulePath) {
  // Attaching takes at most the one wait of a call, whatever another process holds.
  plat::WaitBudget budget;
  if (attached()) {
    if (pid_ == plat::currentProcessId()) return true;
    // A forked child shares its parent's mappings but is a process of its own: count it.
    plat::NamedLock everyCopy(std::string(kModuleProcessesName) + ".pids");
    if (!takeAttachLock(everyCopy)) return false;
    plat::NamedLock lock(name_ + ".pids");
    if (!takeAttachLock(lock)) return false;
    pid_ = plat::currentProcessId();
    updateProcessTable(static_cast<uint32_t*>(processes_.data()), kMaxProcesses, true);
    recount(true);
    return true;
  }
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(modulePath.data()), modulePath.size(), md);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  name_ = std::string("Global\\TovelinSharedSection_") + hex;
  // Attach and detach are serialised by these locks, taken before the memory is opened and always
  // in this order: the last process to detach removes named objects while it holds them.
  plat::NamedLock everyCopy(std::string(kModuleProcessesName) + ".pids");
  if (!takeAttachLock(everyCopy)) return false;
  plat::NamedLock lock(name_ + ".pids");
  if (!takeAttachLock(lock)) return false;
  if (!processes_.openOrCreate(kModuleProcessesName, kModuleProcessesBytes, {})) {
    sharedMemoryFailure("attach: the module's process table", errno, rv::HostMemory);
    return false;
  }
  if (!mem_.openOrCreate(name_, kSharedBytes, {})) {
    sharedMemoryFailure("attach: the module's section", errno, rv::HostMemory);
    processes_.close();
    return false;
  }
  pid_ = plat::currentProcessId();
  updateProcessTable(static_cast<uint32_t*>(processes_.data()), kMaxProcesses, true);
  recount(true);
  return true;
}

void SharedSection::detach() {
  if (!attached()) return;
  plat::WaitBudget budget;
  plat::NamedLock everyCopy(std::string(kModuleProcessesName) + ".pids");
  plat::NamedLock lock(name_ + ".pids");
  // Without the locks in time the objects are left to the next process, which finds them abandoned.
  if (!takeAttachLock(everyCopy) || !takeAttachLock(lock)) {
    mem_.close();
    processes_.close();
    std::string().swap(name_);
    return;
  }
  // Named objects go with their last process, as named kernel objects do with their last handle.
  if (recount(false) == 0) {
    plat::SharedMemory::remove(name_);
  }
  if (updateProcessTable(static_cast<uint32_t*>(processes_.data()), kMaxProcesses, false) == 0) {
    removeModuleObjects();
    plat::SharedMemory::remove(kModuleProcessesName);
  }
  mem_.close();
  processes_.close();
  std::string().swap(name_);
}

// Updates the section's table of attached processes and stores the live count, which it returns.
// The caller holds the attach locks.
int32_t SharedSection::recount(bool add) {
  bool first = false;
  const int32_t live = updateProcessTable(word(kPidTableOffset), kMaxProcesses, add, &first);
  // No live process had the module: the named memory outlived its users, but the section must start
  // zero-filled like a freshly loaded image's, or stale slot records would steer the scan.
  if (add && first)
    for (size_t offset = 0; offset < kSectionSize; offset += 4)
      __atomic_store_n(word(offset), 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(word(0), static_cast<uint32_t>(live), __ATOMIC_SEQ_CST);
  return live;
}

int32_t SharedSection::attachCount() const {
  return attached() ? static_cast<int32_t>(__atomic_load_n(word(0), __ATOMIC_SEQ_CST)) : 0;
}

uint32_t SharedSection::slotDeviceKey(int slot) const {
  return attached() ? __atomic_load_n(word(8 + 4 * static_cast<size_t>(slot)), __ATOMIC_SEQ_CST) : 0;
}

void SharedSection::setSlotDeviceKey(int slot, uint32_t key) {
  if (attached()) __atomic_store_n(word(8 + 4 * static_cast<size_t>(slot)), key, __ATOMIC_SEQ_CST);
}

void SharedSection::zeroRemovalWord(int slot) {
  if (attached()) __atomic_store_n(word(40 + 4 * static_cast<size_t>(slot)), 0u, __ATOMIC_SEQ_CST);
}

void SharedSection::zeroLoginWord(int slot) {
  if (attached()) __atomic_store_n(word(56 + 4 * static_cast<size_t>(slot)), 0u, __ATOMIC_SEQ_CST);
}

SharedSection& sharedSection() {
  static Forever<SharedSection> s;
  return s.get();
}

bool processAttach(const std::string& modulePath) { return sharedSection().attach(modulePath); }

void processDetach() {
  // The unload code may run this twice (at exit and in the library's destructor).
  if (!sharedSection().attached()) return;
  releaseTrayIcon();
  dropSlotLinks();
  sharedSection().detach();
}

void processUnload() {
  processDetach();
  releaseSlots();
  resetExchangeState();  // the link keys are wiped here
  theCache().release();
  destroyObjectEventBlock();
}

}  // namespace tovelin
