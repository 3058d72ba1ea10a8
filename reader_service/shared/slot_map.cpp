/*
 * Keeps slot entries as fixed-size records in named shared memory, which one side creates and
 * fills and others map read-only.
 */
#include "slot_map.h"

#include <cstring>

namespace rdrsvc {

void writeSlotMapEntry(void* view, size_t i, const SlotMapEntry& entry) {
  if (!view || i >= kSlotMapEntries) return;
  // Record i starts at i * kSlotMapEntrySize: the unit byte, then kSerialSize serial bytes;
  // readSlotMapEntry must keep the same layout.
  auto* at = static_cast<uint8_t*>(view) + i * kSlotMapEntrySize;
  at[0] = entry.unit;
  memcpy(at + 1, entry.serial.data(), kSerialSize);
}

SlotMapEntry readSlotMapEntry(const void* view, size_t i) {
  SlotMapEntry entry;
  // A null view or an index out of range gives a default-constructed entry, not an error.
  if (!view || i >= kSlotMapEntries) return entry;
  const auto* at = static_cast<const uint8_t*>(view) + i * kSlotMapEntrySize;
  entry.unit = at[0];
  memcpy(entry.serial.data(), at + 1, kSerialSize);
  return entry;
}

bool SlotMap::create(uid_t* replacedOwner) {
  return mem_.createForReaders(kSlotMapName, kSlotMapSize, replacedOwner);
}

bool SlotMap::openExisting() { return mem_.openReadOnly(kSlotMapName, kSlotMapSize); }

void SlotMap::write(size_t i, const SlotMapEntry& entry) {
  // Without created() the write is silently dropped, since openExisting maps the memory read-only.
  if (mem_.created()) writeSlotMapEntry(mem_.data(), i, entry);
}

void SlotMap::remove() { plat::SharedMemory::remove(kSlotMapName); }

SlotMapEntry SlotMap::read(size_t i) const { return readSlotMapEntry(mem_.data(), i); }

}  // namespace rdrsvc
