// The reader's device extension and reader extension, shared by the device code and the card code.
#pragma once

#include <atomic>

#include "TovelinVCR.h"
#include "plat/smclib.h"

namespace plat::smclib {

// A named kernel event as the reader keeps it.
struct VcrNamedEvent {
  wchar_t nameBuffer[48];
  UNICODE_STRING name;
  HANDLE handle;
  PKEVENT event;  // referenced
};

// The driver's part of the SMARTCARD_EXTENSION (ReaderExtension), from non-paged pool.
struct READER_EXTENSION {
  PKTHREAD workerThread;  // referenced
  std::atomic<ULONG> stopWorker;
  VcrNamedEvent userEvent;
  VcrNamedEvent insertEvent;
  VcrNamedEvent removeEvent;
  SMARTCARD_EXTENSION* smartcardExtension;
  std::atomic<ULONG> cardPresent;
  std::atomic<ULONG> cardPower;  // 1 powered, 2 powered down
};

}  // namespace plat::smclib

namespace tovelin_vcr {

using namespace plat::smclib;

enum PnpState : ULONG {
  kNotStarted = 0,
  kStarted = 1,
  kStopPending = 2,
  kStopped = 3,
  kRemovePending = 4,
  kSurpriseRemoved = 5,
  kRemoved = 6,
};

constexpr ULONG kCardPowered = 1;
constexpr ULONG kCardPoweredDown = 2;

struct DEVICE_EXTENSION {
  SMARTCARD_EXTENSION SmartcardExtension;  // first, as the library requires
  DEVICE_OBJECT* lowerDevice;
  UNICODE_STRING interfaceName;
  std::atomic<ULONG> pnpState;
  std::atomic<ULONG> previousPnpState;
};

inline DEVICE_EXTENSION* deviceExtension(DEVICE_OBJECT* device) {
  return static_cast<DEVICE_EXTENSION*>(device->DeviceExtension);
}
inline DEVICE_EXTENSION* deviceExtension(SMARTCARD_EXTENSION* ext) {
  return reinterpret_cast<DEVICE_EXTENSION*>(ext);
}

// Reader functions and vendor requests (vcr_card.cpp).
NTSTATUS vcrCardPower(SMARTCARD_EXTENSION* ext);
NTSTATUS vcrResetCard(SMARTCARD_EXTENSION* ext);
NTSTATUS vcrSetProtocol(SMARTCARD_EXTENSION* ext);
NTSTATUS vcrTransmit(SMARTCARD_EXTENSION* ext);
NTSTATUS vcrCardTracking(SMARTCARD_EXTENSION* ext);
void vcrCancelTracking(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS vcrVendorIoctl(SMARTCARD_EXTENSION* ext);
void vcrCardEventThread(void* context);
void vcrStopWorker(READER_EXTENSION* reader);
// Closes the user event of a reader that goes away.
void vcrCloseUserEvent(READER_EXTENSION* reader);
// Card present but unpowered: the power-down of vcrCardPower, also used at device power D3.
void vcrPowerDownCard(SMARTCARD_EXTENSION* ext);
// Takes the waiting card-tracking request, if its cancel routine has not run; null otherwise.
IRP* vcrTakeTrackingIrp(SMARTCARD_EXTENSION* ext);

}  // namespace tovelin_vcr
