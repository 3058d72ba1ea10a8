// The slot watcher: clients register their token and are called back on the watcher's thread when
// it is removed from its slot.
#pragma once
#include "kmtvxe/kmtvxe.h"

namespace kmtvxe {

// waitForSlotEvent returns these, not a status: 0 registered, 1 refused.
constexpr int kWatchRegistered = 0;
constexpr int kWatchRefused = 1;

// Starts the watcher thread once per process.
void initializeSlotWatcher();
// Registers a client of the slot's token. kWatchRegistered or kWatchRefused (no such slot, or the
// slot has 100 clients already).
int addSlotWatcher(int slotIndex, const char* tokenSerial, const char* authId, SlotEventCallback callback,
                   void* context);

}  // namespace kmtvxe
