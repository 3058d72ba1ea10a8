// The per-process table of four slots, device discovery, the slot events and the service's entry
// points (start, end, slot list, slot events, version).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/device.h"
#include "status.h"

namespace tovelin {

struct TokenLink;

inline constexpr int kSlotCount = 4;
inline constexpr size_t kDevicePathSize = 255;

// One PKCS#11 slot of this process and the token bound to it.
struct SlotEntry {
  uint32_t deviceKey = 0;  // names the bound device across processes; 0 when free
  uint8_t cachedVersion[4] = {};
  uint8_t cachedSerial[16] = {};
  uint8_t cachedLabel[32] = {};
  char devicePath[kDevicePathSize] = {};  // upper case
  uint8_t isMassStorage = 0;
  // Set exactly while a token is bound (a non-empty deviceHandle, in the slot table's description).
  bool bound = false;
  // For a HID token found by the start-up scan: a presence handle, never used for I/O.
  std::unique_ptr<plat::Device> presenceHandle;
  // The HID transport's overlapped-read record is bound (readEvent), for one exchange.
  bool readRecordBound = false;
  // Tells this binding apart from every other binding of any entry; 0 while free.
  uint64_t binding = 0;
  // What the exchange keeps for the binding's life (exchange.h); dropped with the binding.
  std::shared_ptr<TokenLink> link;

  void clear();
  // Clears the entry and binds it to the device of that key.
  void bind(uint32_t key, std::unique_ptr<plat::Device> presence);
  void release();
  bool isPresent() const { return bound; }
  // Binding and unbinding the read record, under their usual names.
  void createReadEvent() { readRecordBound = true; }
  void closeReadEvent() { readRecordBound = false; }
};

// Slot i's entry; read or change it under serviceLock().
SlotEntry& slotEntry(int slot);
// ServiceLock: guards the slot table and the slot caches.
std::recursive_mutex& serviceLock();

// Set by C_Initialize when attachCount is below 2.
extern std::atomic<bool> isFirstProcess;
// True from a successful s_Initialize to s_Finalize.
bool serviceInitialized();

Rv s_Initialize();
Rv s_Finalize();
Rv s_GetSlotList(uint8_t present[kSlotCount]);
// flags 1 (CKF_DONT_BLOCK) polls; anything else blocks until an event or s_Finalize.
Rv s_WaitForSlotEvent(unsigned long flags, unsigned long* slot);
Rv s_GetServiceVersion(uint8_t version[2]);
void scanSlots();
// Marks the slot's event pending and wakes the waiters (the arrival and removal handling).
void raiseSlotEvent(int slot);
// Releases every slot entry (the module's unload).
void releaseSlots();
// Drops what the exchanges keep of every binding (connections, device mutexes), leaving the
// bindings: s_Finalize, and the process detach, after which the last attached process may remove
// the named objects.
void dropSlotLinks();

bool isProcessRunning(int pid);
bool isHidDeviceGone(const std::string& path);
void uppercaseAscii(char* text, size_t length);
// Device paths and names compare without regard to ASCII letter case.
bool containsNoCase(const std::string& haystack, const char* needle);

// Keys that name a device across processes.
uint32_t hidDeviceKey(const std::string& interfacePath);
uint32_t driveDeviceKey(char letter);

}  // namespace tovelin
