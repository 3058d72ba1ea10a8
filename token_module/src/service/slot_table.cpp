#include "forever.h"
#include "slot_table.h"

#include <array>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "device_window.h"
#include "exchange.h"
#include "ip_cache.h"
#include "pki/pkilib.h"
#include "plat/dynload.h"
#include "plat/process.h"
#include "service_log.h"

namespace tovelin {

std::atomic<bool> isFirstProcess{false};

namespace {

// Module-wide state lives for the whole process and is never destroyed: the window thread, host
// threads and the module's unload code may still use it while the static destructors run at exit.
SlotEntry* slots() {
  static Forever<std::array<SlotEntry, kSlotCount>> table;
  return table.get().data();
}
std::atomic<bool> g_initialized{false};

// Slot-event state: the pending bytes, the event and its lock. Waiters hold a reference, so
// s_Finalize can drop it while woken waiters still leave.
struct SlotEvents {
  std::mutex lock;  // slotEventLock
  std::condition_variable event;
  uint8_t pending[kSlotCount] = {};
  bool finalized = false;
};
// The current slot-event state and the lock of that pointer.
struct SlotEventsRef {
  std::mutex lock;
  std::shared_ptr<SlotEvents> events;
};
SlotEventsRef& slotEvents() {
  static Forever<SlotEventsRef> ref;
  return ref.get();
}

std::shared_ptr<SlotEvents> currentEvents() {
  std::lock_guard<std::mutex> g(slotEvents().lock);
  return slotEvents().events;
}

bool containsNoCase(const std::string& haystack, const char* needle) {
  std::string h = haystack, n = needle;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h.find(n) != std::string::npos;
}

void randomPause() { std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 10 + 1)); }

// Binds a found device following the slot rules: the slot the shared section names for its key,
// else this process's first free slot (recording the key there). Caller holds serviceLock().
void bindFound(uint32_t key, const std::string& path, bool massStorage,
               std::unique_ptr<plat::Device> presence) {
  SharedSection& shared = sharedSection();
  auto bindAt = [&](int i) {
    SlotEntry& e = slots()[i];
    e.bind(key, std::move(presence));
    e.deviceHandle = true;  // bound even when the presence handle could not be opened
    e.isMassStorage = massStorage ? 1 : 0;
    std::string up = path.substr(0, kDevicePathSize - 1);
    std::memcpy(e.devicePath, up.c_str(), up.size() + 1);
    uppercaseAscii(e.devicePath, up.size());
    if (isFirstProcess) theCache().init(i);
  };
  for (int i = 0; i < kSlotCount; ++i) {
    // Only a slot that is free here: a stale or colliding record must not evict a bound token.
    if (shared.slotDeviceKey(i) == key && !slots()[i].isPresent()) {
      bindAt(i);
      break;
    }
  }
  for (int i = 0; i < kSlotCount; ++i) {
    if (slots()[i].isPresent() && slots()[i].deviceKey == key) {
      TLOG_INFO("scanslot device existed in slot %u with sessionId %u path %s", i, key,
                slots()[i].devicePath);
      return;
    }
  }
  for (int i = 0; i < kSlotCount; ++i) {
    if (!slots()[i].isPresent()) {
      bindAt(i);
      shared.setSlotDeviceKey(i, key);
      TLOG_INFO("scanslot device added to slot %u with sessionId %u", i, key);
      return;
    }
  }
  TLOG_WARN("scanslot no free slot for device with sessionId %u", key);
}

}  // namespace

// ---- SlotEntry

void SlotEntry::clear() {
  deviceKey = 0;
  std::memset(cachedVersion, 0, sizeof cachedVersion);
  std::memset(cachedSerial, 0, sizeof cachedSerial);
  std::memset(cachedLabel, 0, sizeof cachedLabel);
  std::memset(devicePath, 0, sizeof devicePath);
  isMassStorage = 0;
  deviceHandle = false;
  presenceHandle.reset();
  readEvent = false;
}

void SlotEntry::bind(uint32_t key, std::unique_ptr<plat::Device> handle) {
  clear();
  deviceKey = key;
  if (handle) {
    presenceHandle = std::move(handle);
    deviceHandle = true;
  }
}

void SlotEntry::release() {
  presenceHandle.reset();
  closeReadEvent();
  std::memset(devicePath, 0, sizeof devicePath);
  clear();
}

bool SlotEntry::createReadEvent() {
  readEvent = true;
  return true;
}

void SlotEntry::closeReadEvent() { readEvent = false; }

SlotEntry& slotEntry(int slot) { return slots()[slot]; }

std::recursive_mutex& serviceLock() {
  static Forever<std::recursive_mutex> m;
  return m.get();
}

// ---- SharedSection

void removeModuleObjects() {
  ipCache::removeNamedObjects();
  ipCondVar::removeNamedObject();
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
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    for (int i = 0; i < kSlotCount; ++i) slots()[i].release();
  }
  resetExchangeState();  // the link keys are wiped here
  theCache().release();
  destroyObjectEventBlock();
}

bool serviceInitialized() { return g_initialized; }

// ---- service entry points

int s_Initialize() {
  initPkiLibrary();
  // Attaches when nothing did yet (the path then names this code's file), and counts a forked child.
  processAttach(plat::modulePathOf(reinterpret_cast<const void*>(&s_Initialize)));
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    for (int i = 0; i < kSlotCount; ++i) slots()[i].release();
  }
  resetExchangeState();
  try {
    auto events = std::make_shared<SlotEvents>();
    std::lock_guard<std::mutex> g(slotEvents().lock);
    slotEvents().events = std::move(events);
  } catch (const std::exception&) {
    TLOG_ERROR("Creating event failed with code %d", errno);
    return kRvGeneralError;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(plat::currentProcessId()));
  g_initialized = true;
  scanSlots();
  return kRvOk;
}

int s_Finalize() {
  // The window first: left running, it could take the icon again right after it was given up.
  stopWindowThread();
  releaseTrayIcon();
  g_initialized = false;
  std::shared_ptr<SlotEvents> events;
  {
    std::lock_guard<std::mutex> g(slotEvents().lock);
    events = std::move(slotEvents().events);
  }
  if (events) {
    std::lock_guard<std::mutex> g(events->lock);
    events->finalized = true;
    events->event.notify_all();
  }
  return kRvOk;
}

int s_GetSlotList(uint8_t present[kSlotCount]) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  for (int i = 0; i < kSlotCount; ++i) present[i] = slots()[i].isPresent() ? 1 : 0;
  return kRvOk;
}

int s_WaitForSlotEvent(unsigned long flags, unsigned long* slot) {
  TLOG_INFO("s_WaitForSlotEvent");
  *slot = 0;
  auto events = currentEvents();
  if (!events) return kRvNotInitialized;
  auto takePending = [&]() -> bool {
    for (int i = 0; i < kSlotCount; ++i) {
      if (events->pending[i]) {
        events->pending[i] = 0;
        *slot = static_cast<unsigned long>(i);
        return true;
      }
    }
    return false;
  };
  std::unique_lock<std::mutex> lock(events->lock);
  if (flags == 1) {
    TLOG_DEBUG("%s: non blocking mode", "s_WaitForSlotEvent");
    return takePending() ? kRvOk : kRvNoEvent;
  }
  TLOG_DEBUG("%s: blocking mode  ", "s_WaitForSlotEvent");
  // A waiter whose event another waiter took waits again rather than reporting slot 0.
  for (;;) {
    if (events->finalized || !g_initialized) return kRvNotInitialized;
    if (takePending()) return kRvOk;
    events->event.wait(lock);
  }
}

void raiseSlotEvent(int slot) {
  auto events = currentEvents();
  if (!events || slot < 0 || slot >= kSlotCount) return;
  std::lock_guard<std::mutex> g(events->lock);
  events->pending[slot] = 1;
  events->event.notify_all();
}

int s_GetServiceVersion(uint8_t version[2]) {
  version[0] = 3;
  version[1] = 103;
  return kRvOk;
}

int scanSlots() {
  TLOG_INFO("scanSlots");
  // HID tokens.
  randomPause();
  for (const auto& hid : plat::enumerateHidInterfaces()) {
    if (!containsNoCase(hid.path, "e854") || !containsNoCase(hid.path, "1230")) continue;
    TLOG_DEBUG("device path is %s", hid.path.c_str());
    auto presence = plat::openDevice(hid.path, plat::DeviceAccess::None);
    std::string up = hid.path;
    uppercaseAscii(&up[0], up.size());
    uint32_t key = hidDeviceKey(up);
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    bindFound(key, up, false, std::move(presence));
  }

  // Removable drives and their device numbers.
  struct Drive {
    uint32_t number;
    char letter;
  };
  std::vector<Drive> drives;
  uint32_t mask = plat::removableDriveMask();
  for (int n = 0; n < 26; ++n) {
    if (!(mask & (1u << n))) continue;
    char letter = static_cast<char>('A' + n);
    auto volume = plat::openDevice(plat::volumePath(letter), plat::DeviceAccess::None);
    if (!volume) {
      TLOG_WARN("INALVID_HANDLE");
      continue;
    }
    auto number = volume->deviceNumber();
    if (!number) {
      TLOG_WARN("Can't get Dev number ,error = %d", 0);
      continue;
    }
    drives.push_back({*number, letter});
  }

  // Mass-storage tokens: the maker's disks, reached through their removable volume.
  for (const auto& disk : plat::enumerateDiskInterfaces()) {
    if (disk.path.find("Velmorin") == std::string::npos && disk.path.find("velmorin") == std::string::npos)
      continue;
    auto handle = plat::openDevice(disk.path, plat::DeviceAccess::None);
    auto number = handle ? handle->deviceNumber() : std::nullopt;
    if (!number) {
      TLOG_WARN("Device IO control Error");
      continue;
    }
    const Drive* match = nullptr;
    for (const auto& d : drives)
      if (d.number == *number) match = &d;
    if (!match) {
      // Never fall back to another drive: the exchange writes block 0 of the bound volume.
      TLOG_WARN("disk %s has no removable volume", disk.path.c_str());
      continue;
    }
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    bindFound(driveDeviceKey(match->letter), plat::volumePath(match->letter), true, nullptr);
  }
  return 0;
}

bool isProcessRunning(int pid) { return plat::isProcessRunning(pid); }

bool isHidDeviceGone(const std::string& path) {
  for (const auto& hid : plat::enumerateHidInterfaces())
    if (hid.path == path) return false;
  return true;
}

void uppercaseAscii(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

uint32_t hidDeviceKey(const std::string& interfacePath) {
  std::string up = interfacePath;
  uppercaseAscii(&up[0], up.size());
  uint64_t seed = 0;
  for (char c : up) {
    uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    seed ^= b + 0x9E3779B9ull + (seed << 6) + (seed >> 2);
  }
  return static_cast<uint32_t>(seed);
}

uint32_t driveDeviceKey(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return 1u << (up - 'A');
}

}  // namespace tovelin
