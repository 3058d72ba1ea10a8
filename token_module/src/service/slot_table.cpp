#include "slot_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "device_window.h"
#include "exchange.h"
#include "forever.h"
#include "pki/pkilib.h"
#include "plat/device.h"
#include "plat/dynload.h"
#include "plat/process.h"
#include "service_log.h"
#include "shared_section.h"
#include "token_cache.h"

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

void randomPause() { std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 10 + 1)); }

// Binds a found device following the slot rules: the slot the shared section names for its key,
// else this process's first free slot (recording the key there). Caller holds serviceLock().
void bindFound(uint32_t key, const std::string& path, bool massStorage,
               std::unique_ptr<plat::Device> presence) {
  SharedSection& shared = sharedSection();
  auto bindAt = [&](int i) {
    SlotEntry& e = slots()[i];
    e.bind(key, std::move(presence));  // bound even when the presence handle could not be opened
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
  binding = 0;
  link.reset();
  std::memset(cachedVersion, 0, sizeof cachedVersion);
  std::memset(cachedSerial, 0, sizeof cachedSerial);
  std::memset(cachedLabel, 0, sizeof cachedLabel);
  std::memset(devicePath, 0, sizeof devicePath);
  isMassStorage = 0;
  bound = false;
  presenceHandle.reset();
  readRecordBound = false;
}

void SlotEntry::bind(uint32_t key, std::unique_ptr<plat::Device> presence) {
  static std::atomic<uint64_t> bindings{0};
  clear();
  deviceKey = key;
  binding = ++bindings;
  presenceHandle = std::move(presence);
  bound = true;
}

void SlotEntry::release() {
  presenceHandle.reset();
  closeReadEvent();
  std::memset(devicePath, 0, sizeof devicePath);
  clear();
}

SlotEntry& slotEntry(int slot) { return slots()[slot]; }

std::recursive_mutex& serviceLock() {
  static Forever<std::recursive_mutex> m;
  return m.get();
}

bool serviceInitialized() { return g_initialized; }

// ---- service entry points

Rv s_Initialize() {
  initPkiLibrary();
  // Attaches when nothing did yet (the path then names this code's file), and counts a forked child.
  // Without the shared section the processes cannot share a token: the call fails (the cause, in
  // /dev/shm, is in the log).
  if (!processAttach(plat::modulePathOf(reinterpret_cast<const void*>(&s_Initialize)))) {
    TLOG_ERROR("s_Initialize: the module's shared section in /dev/shm cannot be had");
    return rv::HostMemory;
  }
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
    return rv::GeneralError;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(plat::currentProcessId()));
  g_initialized = true;
  scanSlots();
  return rv::Ok;
}

Rv s_Finalize() {
  // The window first: left running, it could take the icon again right after it was given up.
  stopWindowThread();
  releaseTrayIcon();
  g_initialized = false;
  // The bindings stay until the next start; their connections and mappings go now.
  dropSlotLinks();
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
  return rv::Ok;
}

Rv s_GetSlotList(uint8_t present[kSlotCount]) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  for (int i = 0; i < kSlotCount; ++i) present[i] = slots()[i].isPresent() ? 1 : 0;
  return rv::Ok;
}

Rv s_WaitForSlotEvent(unsigned long flags, unsigned long* slot) {
  TLOG_INFO("s_WaitForSlotEvent");
  *slot = 0;
  auto events = currentEvents();
  if (!events) return rv::CryptokiNotInitialized;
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
    return takePending() ? rv::Ok : rv::NoEvent;
  }
  TLOG_DEBUG("%s: blocking mode  ", "s_WaitForSlotEvent");
  // A waiter whose event another waiter took waits again rather than reporting slot 0.
  for (;;) {
    if (events->finalized || !g_initialized) return rv::CryptokiNotInitialized;
    if (takePending()) return rv::Ok;
    events->event.wait(lock);
  }
}

void releaseSlots() {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  for (int i = 0; i < kSlotCount; ++i) slots()[i].release();
}

void dropSlotLinks() {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  for (int i = 0; i < kSlotCount; ++i) slots()[i].link.reset();
}

void raiseSlotEvent(int slot) {
  auto events = currentEvents();
  if (!events || slot < 0 || slot >= kSlotCount) return;
  std::lock_guard<std::mutex> g(events->lock);
  events->pending[slot] = 1;
  events->event.notify_all();
}

Rv s_GetServiceVersion(uint8_t version[2]) {
  version[0] = 3;
  version[1] = 103;
  return rv::Ok;
}

namespace {

// Without a token the host lists four empty slots: its user is told once a process, for each text, on
// standard error and in the log, which folder was searched and what lies there.
void tellWhenNoToken() {
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    for (int i = 0; i < kSlotCount; ++i)
      if (slots()[i].isPresent()) return;
  }
  // The texts' hashes, the latest few: no heap memory, which would be left behind when the host unloads
  // the module (Forever is never destroyed).
  struct Told {
    std::mutex lock;
    std::array<size_t, 8> hashes{};
    size_t count = 0;
  };
  static Forever<Told> told;
  const std::string said = plat::noTokenText();
  const size_t hash = std::hash<std::string>{}(said);
  {
    Told& t = told.get();
    std::lock_guard<std::mutex> g(t.lock);
    const auto end = t.hashes.begin() + static_cast<std::ptrdiff_t>(std::min(t.count, t.hashes.size()));
    if (std::find(t.hashes.begin(), end, hash) != end) return;
    t.hashes[t.count++ % t.hashes.size()] = hash;
  }
  TLOG_WARN("%s", said.c_str());
  std::fprintf(stderr, "tovelin11: %s\n", said.c_str());
}

}  // namespace

// The scan itself: binds the tokens present.
static void scanDevices();

void scanSlots() {
  scanDevices();
  tellWhenNoToken();
}

static void scanDevices() {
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
}

bool isProcessRunning(int pid) { return plat::isProcessRunning(pid); }

bool isHidDeviceGone(const std::string& path) {
  for (const auto& hid : plat::enumerateHidInterfaces())
    if (hid.path == path) return false;
  return true;
}

bool containsNoCase(const std::string& haystack, const char* needle) {
  std::string h = haystack, n = needle;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h.find(n) != std::string::npos;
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
