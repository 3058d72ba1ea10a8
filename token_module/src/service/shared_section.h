// The section that every process loading the module shares, and the module's attach to and detach
// from a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/ipc.h"
#include "status.h"

namespace tovelin {

// The 72-byte section shared by all processes that load the same module file. It lives in named
// shared memory keyed by that file's path; a companion area of the same block records the ids of the
// attached processes, so that a process that crashed is not counted, and the first process to attach
// while none lives finds the section zero-filled. The last process to detach removes the section,
// and the last process of any copy of the module its other named objects.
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
  plat::SharedMemory processes_;  // every process of every copy of the module
  std::string name_;
  int32_t pid_ = 0;  // the process that attached; a forked child inherits the mapping, not the record
};

SharedSection& sharedSection();

// The error for named memory of the module that could not be had (what: its name in the log), with a
// log line that names /dev/shm and the cause: CKR_HOST_MEMORY when /dev/shm has no room (bytes or
// entries), `otherwise` for anything else (a gate held past the call's wait, a refused file).
Error sharedMemoryFailure(const char* what, int error, Rv otherwise);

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

}  // namespace tovelin
