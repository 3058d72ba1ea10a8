#include "forever.h"
#include "device_window.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "object_events.h"
#include "shared_section.h"
#include "token_cache.h"
#include "plat/device.h"
#include "plat/notify.h"
#include "plat/process.h"
#include "service_log.h"
#include "slot_table.h"
#include "token_commands.h"
#include "transport.h"

namespace tovelin {

std::atomic<bool> notificationsEnabled{false};

namespace {

constexpr uint32_t kDeviceChange = 0x219;  // WM_DEVICECHANGE
constexpr uint32_t kArrival = 0x8000;      // DBT_DEVICEARRIVAL
constexpr uint32_t kRemoveComplete = 0x8004;
constexpr const char* kTip = "Tovelin smart token";

std::atomic<CloseAllSessionsHook> g_closeAllSessions{nullptr};

struct Window {
  std::thread thread;
  int ownerPid = 0;  // the process that started the thread; a forked child has only a copy
  std::atomic<bool> stop{false};
  plat::DeviceWatcher watcher;
  plat::MessageReceiver receiver;
};

// The running window, if any. Never destroyed with the process's statics: the thread may outlive
// them (a host that leaves without C_Finalize), and the exit code stops it first.
struct WindowRef {
  std::mutex lock;
  Window* window = nullptr;
};
WindowRef& current() {
  static Forever<WindowRef> ref;
  return ref.get();
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void logMessage(uint32_t message, uint64_t wParam) {
  TLOG_DEBUG("%s : message %x \twParam %x (we are interested in %x/%x)", "WndProc", message,
             static_cast<unsigned>(wParam), kArrival, kRemoveComplete);
}

void showBalloon(const std::string& text) { plat::trayIcon(plat::kTrayModify, text); }

// The token's description for a balloon; false when the token cannot be asked.
bool describe(int slot, std::string& out) {
  if (slot < 0 || slot >= kSlotCount) return false;
  wchar_t text[kDescribeTokenChars] = {};
  if (describeToken(slot, text) != 0) return false;
  out.clear();
  for (size_t i = 0; i < kDescribeTokenChars && text[i]; ++i)
    out += (text[i] > 0 && text[i] < 0x80) ? static_cast<char>(text[i]) : '?';
  return true;
}

// Binds this process's first free slot to an arriving token. Returns the slot, -1 when the table
// is full or the token is already bound here (a token seen by the start-up scan as well).
int bindArrival(uint32_t key, const std::string& path, bool massStorage) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  for (int i = 0; i < kSlotCount; ++i)
    if (slotEntry(i).isPresent() && slotEntry(i).deviceKey == key) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    SlotEntry& e = slotEntry(i);
    if (e.isPresent()) continue;
    e.bind(key, nullptr);  // bound with no presence handle behind it
    e.isMassStorage = massStorage ? 1 : 0;
    std::string up = path.substr(0, kDevicePathSize - 1);
    std::memcpy(e.devicePath, up.c_str(), up.size() + 1);
    uppercaseAscii(e.devicePath, up.size());
    sharedSection().setSlotDeviceKey(i, key);
    if (isFirstProcess) theCache().init(i);
    return i;
  }
  return -1;
}

void announceArrival(int slot) {
  raiseSlotEvent(slot);
  bool describedOk = true;
  if (acquireTrayIcon(false)) {
    std::string d;
    describedOk = describe(slot, d);
    if (describedOk) showBalloon(connectedText(d));
  }
  if (describedOk)
    TLOG_INFO("device added to slot %lu with sessionId %u", static_cast<unsigned long>(slot),
              slotEntry(slot).deviceKey);
}

// Releases a slot whose token left: sessions first (without the service lock, since closing them
// takes the module's lock), then the entry, the shared record and the cache area.
void releaseSlot(int slot, uint32_t key) {
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    std::memset(slotEntry(slot).devicePath, 0, kDevicePathSize);
  }
  if (CloseAllSessionsHook hook = g_closeAllSessions.load()) hook(slot);
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    SlotEntry& e = slotEntry(slot);
    if (e.isPresent() && e.deviceKey == key) e.release();
  }
  unbindReadEvent(slot);
  sharedSection().setSlotDeviceKey(slot, 0);
  sharedSection().zeroRemovalWord(slot);
  theCache().deleteData(slot, kCacheWholeArea);
  TLOG_INFO("device removed at slot %u", slot);
  raiseSlotEvent(slot);
}

void volumeArrival(uint32_t mask) {
  pause(250);
  uint32_t handled = 0;
  for (int n = 0; n < 30; ++n) {
    uint32_t bit = 1u << n;
    if (!(mask & bit)) continue;
    char letter = static_cast<char>('A' + n);
    std::string volume = plat::volumePath(letter);
    std::optional<uint32_t> number;
    {
      auto handle = plat::openDevice(volume, plat::DeviceAccess::None);
      if (!handle) {
        TLOG_WARN("Error, Can't get device handle");
        return;
      }
      number = handle->deviceNumber();
      if (!number) {
        TLOG_WARN("Can't get device number");
        return;
      }
    }
    for (const auto& disk : plat::enumerateDiskInterfaces()) {
      TLOG_DEBUG("device path is %s", disk.path.c_str());
      if (!containsNoCase(disk.path, "velmorin") || !containsNoCase(disk.path, "usb")) continue;
      auto handle = plat::openDevice(disk.path, plat::DeviceAccess::None);
      if (!handle) {
        TLOG_WARN("Error, Can't get device handle");
        break;
      }
      auto diskNumber = handle->deviceNumber();
      if (!diskNumber) {
        TLOG_WARN("Error, Can't get device number");
        break;
      }
      if (*diskNumber != *number) continue;
      handled |= bit;
      int slot = bindArrival(bit, volume, true);
      if (slot >= 0) announceArrival(slot);
      break;
    }
    if (mask == bit || handled == mask) break;
  }
}

void volumeRemoval(uint32_t mask) {
  pause(250);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    uint32_t key;
    {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      const SlotEntry& e = slotEntry(slot);
      if (!e.isPresent() || !e.isMassStorage || !(e.deviceKey & mask)) continue;
      key = e.deviceKey;
    }
    releaseSlot(slot, key);
    if (acquireTrayIcon(false)) showBalloon("Tovelin token removed.");
    if (key == mask) break;
  }
}

void interfaceChange(bool arrival, const std::string& name) {
  if (!containsNoCase(name, "VID_E854") || !containsNoCase(name, "PID_1230")) return;
  std::string up = name;
  uppercaseAscii(&up[0], up.size());
  uint32_t key = hidDeviceKey(up);
  TLOG_DEBUG("path: %s", up.c_str());
  TLOG_DEBUG("session Id: %u", key);
  pause(5);
  if (arrival) {
    int slot = bindArrival(key, up, false);
    if (slot >= 0) announceArrival(slot);
    return;
  }
  if (!isHidDeviceGone(name)) return;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      const SlotEntry& e = slotEntry(slot);
      if (!e.isPresent()) continue;
      TLOG_DEBUG("to remove device at slot %u", slot);
      if (e.deviceKey != key) continue;
    }
    releaseSlot(slot, key);
    break;
  }
  if (acquireTrayIcon(false)) showBalloon("Tovelin token removed. ");
}

void deviceChange(const plat::DeviceEvent& ev) {
  bool arrival = ev.kind == plat::DeviceEvent::Arrival;
  logMessage(kDeviceChange, arrival ? kArrival : kRemoveComplete);
  pause(std::rand() % 10 + 1);
  if (ev.device.kind == plat::DeviceKind::Hid) {
    interfaceChange(arrival, ev.device.path);
  } else if (ev.device.drive >= 'A' && ev.device.drive <= 'Z') {
    // A disk with a removable volume announces that volume, as the volume broadcast does.
    uint32_t mask = 1u << (ev.device.drive - 'A');
    if (arrival)
      volumeArrival(mask);
    else
      volumeRemoval(mask);
  }
}

void windowMessage(const plat::WindowMessage& m) {
  logMessage(m.message, m.wParam);
  std::string d;
  if (m.message == CertificateChangedMessage) {
    if (m.wParam != 40 && m.wParam != 50) return;
    if (!acquireTrayIcon(false) || !describe(static_cast<int>(m.lParam), d)) return;
    showBalloon(m.wParam == 40 ? "A certificate is created on token " + d + "."
                               : "A certificate is deleted form token " + d + ".");
  } else if (m.message == KeyPairProgressMessage) {
    if (m.lParam != 1 && m.lParam != 2) return;
    if (!acquireTrayIcon(false) || !describe(static_cast<int>(m.wParam), d)) return;
    showBalloon(m.lParam == 1 ? "Generating key pair on token " + d + " ..."
                              : "Key pair generated successfully.");
    pause(200);
  }
}

int WindowsThread(Window* w, std::promise<int>* created) {
  if (!w->receiver.open() || !w->watcher.start()) {
    TLOG_ERROR("WindowsThread: CreateWindowA Failed - %d", errno);
    created->set_value(3);
    return 3;
  }
  // The window's creation: register for device notifications, maybe take the icon.
  TLOG_INFO("RegisterDevice");
  TLOG_INFO("%s: ID: %d", "RegisterDevice", 0);
  if (!acquireTrayIcon(false)) TLOG_INFO("Notification in not needed in this instance.");
  created->set_value(0);
  // The message loop. Messages queued before a device change are handled before it, so a message
  // about a slot never meets a token that arrived after it was sent.
  while (!w->stop) {
    auto ev = w->watcher.next(20);
    while (auto m = w->receiver.next(0)) windowMessage(*m);
    if (ev && !w->stop) deviceChange(*ev);
  }
  w->receiver.close();
  return 0;
}

}  // namespace

void setCloseAllSessionsHook(CloseAllSessionsHook hook) { g_closeAllSessions = hook; }

std::string connectedText(const std::string& description) {
  return "Tovelin token " + description + " Connected.";
}

int startWindowThread() {
  std::lock_guard<std::mutex> g(current().lock);
  if (current().window) {
    TLOG_ERROR("WindowsThread: RegisterClass Failed - ERROR_CLASS_ALREADY_EXISTS");
    return 1;
  }
  auto w = std::make_unique<Window>();
  w->ownerPid = plat::currentProcessId();
  auto created = std::make_shared<std::promise<int>>();
  auto result = created->get_future();
  Window* raw = w.get();
  w->thread = std::thread([raw, created] { WindowsThread(raw, created.get()); });
  int rc = result.get();
  if (rc != 0) {
    w->thread.join();
    return rc;
  }
  current().window = w.release();
  return 0;
}

void stopWindowThread() {
  Window* w;
  {
    std::lock_guard<std::mutex> g(current().lock);
    w = current().window;
    current().window = nullptr;
  }
  if (!w) return;
  // A forked child has the record but not the thread, and shares the parent's socket: leave both.
  if (w->ownerPid != plat::currentProcessId()) return;
  w->stop = true;
  w->watcher.stop();
  // Asked from the window thread itself (a host that exits from a callback): it ends on its own.
  if (w->thread.get_id() == std::this_thread::get_id()) {
    w->thread.detach();
    return;
  }
  if (w->thread.joinable()) w->thread.join();
  delete w;
}

bool windowThreadRunning() {
  std::lock_guard<std::mutex> g(current().lock);
  return current().window != nullptr;
}

int acquireTrayIcon(bool checkOnly) {
  if (!notificationsEnabled) return 0;
  ObjectEventBlock* block = objectEventBlock();
  if (!block) return 0;
  int32_t self = plat::currentProcessId();
  int32_t owner = block->iconOwnerPid();
  if (owner == self) return 1;
  if (owner > 0 && isProcessRunning(owner)) return 0;
  int rv = owner > 0 ? 2 : 1;
  if (checkOnly) return rv;
  // Claim first: of two processes racing for the place, one wins and the other stays silent.
  if (!block->exchangeIconOwnerPid(owner, self)) return 0;
  if (!plat::trayIcon(plat::kTrayAdd, kTip)) {
    block->exchangeIconOwnerPid(self, owner);
    TLOG_WARN("Can't create tray icon.");
    return 0;
  }
  return rv;
}

void releaseTrayIcon() {
  if (!acquireTrayIcon(true)) return;
  if (ObjectEventBlock* block = objectEventBlock()) block->setIconOwnerPid(-1);
  plat::trayIcon(plat::kTrayDelete, "");
}

}  // namespace tovelin
