#include "shared_section.h"

#include <openssl/sha.h>

#include <cstdio>

#include "device_window.h"
#include "exchange.h"
#include "forever.h"
#include "object_events.h"
#include "plat/process.h"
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

bool SharedSection::attach(const std::string& modulePath) {
  if (attached()) {
    if (pid_ == plat::currentProcessId()) return true;
    // A forked child shares its parent's mapping but is a process of its own: count it.
    pid_ = plat::currentProcessId();
    plat::NamedLock lock(name_ + ".pids");
    lock.lock();
    recount(true);
    return true;
  }
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(modulePath.data()), modulePath.size(), md);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  name_ = std::string("Global\\TovelinSharedSection_") + hex;
  // Attach and detach are serialised by this lock, taken before the memory is opened: the last
  // process to detach removes the module's named objects while it holds it.
  plat::NamedLock lock(name_ + ".pids");
  lock.lock();
  if (!mem_.openOrCreate(name_, kSharedBytes)) return false;
  pid_ = plat::currentProcessId();
  recount(true);
  return true;
}

void SharedSection::detach() {
  if (!attached()) return;
  plat::NamedLock lock(name_ + ".pids");
  lock.lock();
  if (recount(false) == 0) {
    // The last process has gone: the module's named objects go with it, as named kernel objects do
    // when their last handle closes.
    removeModuleObjects();
    plat::SharedMemory::remove(name_);
    lock.removeFile();
  }
  mem_.close();
  std::string().swap(name_);
}

// Drops the ids of processes that are gone, adds or removes this one and stores the live count,
// which it returns. The caller holds the attach lock.
int32_t SharedSection::recount(bool add) {
  int32_t self = plat::currentProcessId();
  int32_t live = 0;
  bool present = false;
  uint32_t* pids = word(kPidTableOffset);
  for (size_t i = 0; i < kMaxProcesses; ++i) {
    int32_t pid = static_cast<int32_t>(pids[i]);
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
  if (add && !present) {
    // No live process has the module: the named memory outlived its users, but the section must
    // start zero-filled like a freshly loaded image's, or stale slot records would steer the scan.
    if (live == 0)
      for (size_t offset = 0; offset < kSectionSize; offset += 4)
        __atomic_store_n(word(offset), 0u, __ATOMIC_SEQ_CST);
    for (size_t i = 0; i < kMaxProcesses; ++i) {
      if (pids[i] == 0) {
        pids[i] = static_cast<uint32_t>(self);
        break;
      }
    }
    ++live;
  }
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
