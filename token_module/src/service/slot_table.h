// The per-process slot table, the section shared by every process that loads the module, device
// discovery and the slot events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/device.h"
#include "plat/ipc.h"

namespace tovelin {

inline constexpr int kSlotCount = 4;
inline constexpr size_t kDevicePathSize = 255;

// PKCS#11 results the service layer returns itself.
inline constexpr int kRvOk = 0;
inline constexpr int kRvHostMemory = 2;
inline constexpr int kRvGeneralError = 5;
inline constexpr int kRvNoEvent = 8;
inline constexpr int kRvDeviceError = 0x30;
inline constexpr int kRvDeviceMemory = 0x31;
inline constexpr int kRvTokenNotPresent = 0xE0;
inline constexpr int kRvBufferTooSmall = 0x150;
inline constexpr int kRvNotInitialized = 0x190;

struct SlotEntry {
  uint32_t deviceKey = 0;
  uint8_t cachedVersion[4] = {};
  uint8_t cachedSerial[16] = {};
  uint8_t cachedLabel[32] = {};
  char devicePath[kDevicePathSize] = {};
  uint8_t isMassStorage = 0;
  // Bound marker; for a HID token found by the start-up scan also a presence handle (no I/O).
  bool deviceHandle = false;
  std::unique_ptr<plat::Device> presenceHandle;
  // The overlapped-read record of the HID transport (bound per exchange).
  bool readEvent = false;

  void clear();
  void bind(uint32_t key, std::unique_ptr<plat::Device> handle);
  void release();
  bool isPresent() const { return deviceHandle; }
  bool createReadEvent();
  void closeReadEvent();
};

// Slot i's entry; read or change it under serviceLock().
SlotEntry& slotEntry(int slot);
// ServiceLock: guards the slot table and the slot caches.
std::recursive_mutex& serviceLock();

// The 72-byte section shared by all processes that load the same module file. It lives in named
// shared memory keyed by that file's path; a companion area of the same block records the ids of the
// attached processes, so that a process that crashed is not counted, and the first process to attach
// while none lives finds the section zero-filled.
//   0  i32  attachCount        8  u32[4]  slotDeviceKey
//   40 u32[4] zeroed on removal  56 u32[4] zeroed at login      (other bytes reserved)
class SharedSection {
 public:
  static constexpr size_t kSectionSize = 72;
  static constexpr size_t kMaxProcesses = 1024;

  // Attaches this process (the process-attach of the module). False when the memory cannot be had.
  bool attach(const std::string& modulePath);
  // Detaches this process (the process-detach of the module).
  void detach();
  bool attached() const { return mem_.valid(); }
  const std::string& name() const { return name_; }

  int32_t attachCount() const;
  uint32_t slotDeviceKey(int slot) const;
  void setSlotDeviceKey(int slot, uint32_t key);
  void zeroRemovalWord(int slot);  // offset 40
  void zeroLoginWord(int slot);    // offset 56

 private:
  int32_t recount(bool add);
  uint32_t* word(size_t offset) const;
  plat::SharedMemory mem_;
  std::string name_;
  int32_t pid_ = 0;  // the process that attached; a forked child inherits the mapping, not the record
};

SharedSection& sharedSection();

// Removes the named objects of the module: the cache, the object-event block and the per-token
// locks. The last process to detach calls it.
void removeModuleObjects();

// Process attach and detach of the module: tovelin11 calls these with its own file path; tests with
// a path of their choice. s_Initialize attaches with the path of the file that holds this code when
// nothing attached before; in a forked child it records the child, which inherited only the mapping.
bool processAttach(const std::string& modulePath);
void processDetach();
// The module leaves the process (unloaded, or the process ends): detaches, and gives back what the
// layer holds: slot entries, link keys (wiped), the cache mapping and the object-event block.
void processUnload();

// Set by C_Initialize when attachCount is below 2.
extern std::atomic<bool> isFirstProcess;
// True from a successful s_Initialize to s_Finalize.
bool serviceInitialized();

int s_Initialize();
int s_Finalize();
int s_GetSlotList(uint8_t present[kSlotCount]);
int s_WaitForSlotEvent(unsigned long flags, unsigned long* slot);
int s_GetServiceVersion(uint8_t version[2]);
int scanSlots();
// Marks the slot's event pending and wakes the waiters (the arrival and removal handling).
void raiseSlotEvent(int slot);

bool isProcessRunning(int pid);
bool isHidDeviceGone(const std::string& path);
void uppercaseAscii(char* text, size_t length);

// Keys that name a device across processes.
uint32_t hidDeviceKey(const std::string& interfacePath);
uint32_t driveDeviceKey(char letter);

}  // namespace tovelin
