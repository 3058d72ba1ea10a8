// The reader-to-token map that the reader service publishes and the minidriver reads: 100 bytes of named
// shared memory holding four entries of 17 bytes (reader unit, then the token's 16-byte serial number) at
// offsets 0, 17, 34 and 51; the rest is unused.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "plat/ipc.h"

namespace rdrsvc {

constexpr const char* kSlotMapName = "Global\\Tovelin_VCR_Driver_SS";
constexpr size_t kSlotMapSize = 100;
constexpr size_t kSlotMapEntries = 4;
constexpr size_t kSlotMapEntrySize = 17;
constexpr size_t kSerialSize = 16;
constexpr uint8_t kUnknownUnit = 255;

struct SlotMapEntry {
  uint8_t unit = 0;
  std::array<uint8_t, kSerialSize> serial{};
};

// Entry i of a mapped view (i below kSlotMapEntries).
void writeSlotMapEntry(void* view, size_t i, const SlotMapEntry& entry);
SlotMapEntry readSlotMapEntry(const void* view, size_t i);

// A view of the shared map. Only the reader service writes it; every user's card process reads it, so
// nobody else may point a reader at another token.
class SlotMap {
 public:
  // The writing side: makes the section afresh, owner read-write and others read-only. A leftover of this
  // user is replaced, as is one of another user when this process runs as root (its owner is told
  // through replacedOwner); otherwise false with errno EACCES when another user owns the name. The
  // section goes again with close() (or the view's end) while the name still leads to it.
  bool create(uid_t* replacedOwner = nullptr);
  // The reading side: maps the section read-only; false when it is missing, when others may write it, or
  // when neither root nor this user made it.
  bool openExisting();
  bool valid() const { return mem_.valid(); }
  // Only on a view from create().
  void write(size_t i, const SlotMapEntry& entry);
  SlotMapEntry read(size_t i) const;
  void close() { mem_.close(); }
  // Removes a section of this user's that nobody writes any more (tests clean up with it).
  static void remove();

 private:
  plat::SharedMemory mem_;
};

}  // namespace rdrsvc
