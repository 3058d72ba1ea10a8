// The object-event block that every process loading the module shares: the last certificate created
// or deleted on any slot, and the process that shows the notification-area icon.
//
// 36 bytes of named memory "OBJCondSTR1", all fields 32-bit little-endian except the first:
//   +0 eventPending (byte)  +4 objectClass  +8 slotId (1000: none)  +12 eventCode (40 created,
//   50 deleted)  +16..+28 reserved  +32 iconOwnerPid (-1: none)
// The fields are read and written without a lock, one aligned access each; a writer sets
// eventPending last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/ipc.h"

namespace tovelin {

inline constexpr size_t kEventBlockSize = 36;

// The holder of the block in this process (also known as ipCondVar).
class ObjectEventBlock {
 public:
  // Opens or creates the block; throws Error(rv::HostMemory) after 100 failed attempts 300 ms apart, or
  // sooner once the call's one wait is spent (plat::WaitBudget).
  ObjectEventBlock();
  virtual ~ObjectEventBlock();
  ObjectEventBlock(const ObjectEventBlock&) = delete;
  ObjectEventBlock& operator=(const ObjectEventBlock&) = delete;

  bool created() const { return created_; }
  // Removes the block's name (mappings stay valid).
  static void removeNamedObject();

  uint8_t eventPending() const;
  int32_t objectClass() const;
  int32_t slotId() const;
  int32_t eventCode() const;
  int32_t iconOwnerPid() const;
  void setIconOwnerPid(int32_t pid);
  // Sets iconOwnerPid to desired only while it still holds expected (two processes may race for it).
  bool exchangeIconOwnerPid(int32_t expected, int32_t desired);

  // Records a certificate event, eventPending last.
  void postEvent(int32_t objectClass, int32_t slotId, int32_t eventCode);
  // Takes the pending event atomically: false when none (or another taker won it); otherwise fills
  // the outs and resets the block.
  bool takeEvent(int32_t* objectClass, int32_t* slotId, int32_t* eventCode);
  // Forgets the pending event's code (a blocking wait waits for the next event).
  void discardEventCode();

 private:
  int32_t load(size_t offset) const;
  void store(size_t offset, int32_t value);
  void resetIf(size_t offset, int32_t expected, int32_t reset);
  plat::SharedMemory mem_;
  bool created_ = false;
};

using ipCondVar = ObjectEventBlock;

// The module's one block: created by C_Initialize (createObjectEventBlock throws Error), null before.
// It stays until the next C_Initialize replaces it or the module is unloaded, when no thread uses it.
ObjectEventBlock* objectEventBlock();
void createObjectEventBlock();
void destroyObjectEventBlock();

}  // namespace tovelin
