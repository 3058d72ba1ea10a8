// TovelinVCR: up to four virtual smart-card readers over the smart-card driver library. The virtual
// reader service inserts and removes each reader's card with vendor requests; the card's commands go to
// the export driver TovelinVSC.
#pragma once

#include "plat/devicemanager.h"
#include "plat/kernel.h"

namespace tovelin_vcr {

using namespace plat::kernel;

constexpr const char* kHardwareId = "Tovelin\\TovelinVCR";
constexpr ULONG kMaxUnits = 4;

// Smart-card reader device interface class.
constexpr GUID kReaderInterfaceClass = {
    0x50dd5230, 0xba8a, 0x11d1, {0xbf, 0x5d, 0x00, 0x00, 0xf8, 0x05, 0xf5, 0x30}};

// Vendor requests.
constexpr ULONG VCR_IOCTL_CREATE_EVENT =
    CTL_CODE(FILE_DEVICE_SMARTCARD, 3000, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG VCR_IOCTL_USER_EVENT =
    CTL_CODE(FILE_DEVICE_SMARTCARD, 3020, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG VCR_IOCTL_USER_EVENT_ALT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 2048, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG VCR_IOCTL_REMOVE_CARD =
    CTL_CODE(FILE_DEVICE_SMARTCARD, 3025, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG VCR_IOCTL_INSERT_CARD =
    CTL_CODE(FILE_DEVICE_SMARTCARD, 3030, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(VCR_IOCTL_CREATE_EVENT == 0x312EE0 && VCR_IOCTL_USER_EVENT == 0x312F30 &&
              VCR_IOCTL_USER_EVENT_ALT == 0x222000 && VCR_IOCTL_REMOVE_CARD == 0x312F44 &&
              VCR_IOCTL_INSERT_CARD == 0x312F58);

// Answer of VCR_IOCTL_CREATE_EVENT (with its terminating zero).
constexpr char kCreateEventText[] = "Vendor IOCTL CreateEvent and WORK_THREAD";

constexpr ULONG kAtrLength = 18;
// The fixed answer-to-reset of a reader unit (0..3).
void virtualCardAtr(ULONG unit, UCHAR atr[kAtrLength]);

// Names of a unit's events (units above 2 share the digit 3) and of the one user event.
std::wstring insertEventName(ULONG unit);
std::wstring removeEventName(ULONG unit);
constexpr const wchar_t* kUserEventName = L"\\BaseNamedObjects\\UserEvent";

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

// The driver as the kernel loader sees it, with the export driver it imports.
DriverImage driverImage();

}  // namespace tovelin_vcr
