// User-space stand-in for the smart-card reader driver library: the SMARTCARD_EXTENSION a reader driver
// fills in, the library's dispatch of the standard smart-card requests (attributes, power, protocol,
// transmit, card tracking) to the driver's reader functions, its remove lock and the T=0 / T=1 request
// and reply steps.
//
// Requests arrive METHOD_BUFFERED: one system buffer of max(input, output) bytes. Every read of the
// input and every write of the output is bounded by the length the caller declared.
#pragma once

#include "plat/kernel.h"

namespace plat::smclib {

using namespace plat::kernel;

constexpr ULONG SMCLIB_VERSION = 0x150;
constexpr ULONG MAXIMUM_ATR_LENGTH = 33;

// Card states.
constexpr ULONG SCARD_UNKNOWN = 0;
constexpr ULONG SCARD_ABSENT = 1;
constexpr ULONG SCARD_PRESENT = 2;
constexpr ULONG SCARD_SWALLOWED = 3;
constexpr ULONG SCARD_POWERED = 4;
constexpr ULONG SCARD_NEGOTIABLE = 5;
constexpr ULONG SCARD_SPECIFIC = 6;

// Protocols.
constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0;
constexpr ULONG SCARD_PROTOCOL_T0 = 1;
constexpr ULONG SCARD_PROTOCOL_T1 = 2;
constexpr ULONG SCARD_PROTOCOL_RAW = 0x10000;

// Power request minor codes.
constexpr ULONG SCARD_POWER_DOWN = 0;
constexpr ULONG SCARD_COLD_RESET = 1;
constexpr ULONG SCARD_WARM_RESET = 2;

constexpr ULONG SCARD_READER_TYPE_VENDOR = 0xF0;

// Reader function slots.
constexpr int RDF_CARD_POWER = 0;
constexpr int RDF_TRANSMIT = 1;
constexpr int RDF_CARD_EJECT = 2;
constexpr int RDF_READER_SWALLOW = 3;
constexpr int RDF_CARD_TRACKING = 4;
constexpr int RDF_SET_PROTOCOL = 5;
constexpr int RDF_DEBUG_LEVEL = 6;
constexpr int RDF_CARD_CONFISCATE = 7;
constexpr int RDF_IOCTL_VENDOR = 8;
constexpr int RDF_ATR_PARSE = 9;
constexpr int RDF_READER_FUNCTIONS = 16;

constexpr ULONG SCARD_CTL_CODE(ULONG code) {
  return CTL_CODE(FILE_DEVICE_SMARTCARD, code, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr ULONG IOCTL_SMARTCARD_POWER = SCARD_CTL_CODE(1);
constexpr ULONG IOCTL_SMARTCARD_GET_ATTRIBUTE = SCARD_CTL_CODE(2);
constexpr ULONG IOCTL_SMARTCARD_SET_ATTRIBUTE = SCARD_CTL_CODE(3);
constexpr ULONG IOCTL_SMARTCARD_TRANSMIT = SCARD_CTL_CODE(5);
constexpr ULONG IOCTL_SMARTCARD_IS_PRESENT = SCARD_CTL_CODE(10);
constexpr ULONG IOCTL_SMARTCARD_IS_ABSENT = SCARD_CTL_CODE(11);
constexpr ULONG IOCTL_SMARTCARD_SET_PROTOCOL = SCARD_CTL_CODE(12);
constexpr ULONG IOCTL_SMARTCARD_GET_STATE = SCARD_CTL_CODE(14);

// Attributes answered from the extension.
constexpr ULONG SCARD_ATTR_VENDOR_NAME = 0x00010100;
constexpr ULONG SCARD_ATTR_VENDOR_IFD_TYPE = 0x00010101;
constexpr ULONG SCARD_ATTR_VENDOR_IFD_VERSION = 0x00010102;
constexpr ULONG SCARD_ATTR_VENDOR_IFD_SERIAL_NO = 0x00010103;
constexpr ULONG SCARD_ATTR_PROTOCOL_TYPES = 0x00030120;
constexpr ULONG SCARD_ATTR_CURRENT_PROTOCOL_TYPE = 0x00080201;
constexpr ULONG SCARD_ATTR_ATR_STRING = 0x00090303;
constexpr ULONG SCARD_ATTR_DEVICE_UNIT = 0x7FFF0001;

// The protocol header in front of transmitted and received data.
struct SCARD_IO_REQUEST {
  ULONG dwProtocol;
  ULONG cbPciLength;  // header and protocol information, in bytes
};

struct SMARTCARD_EXTENSION;
using PSMARTCARD_EXTENSION = SMARTCARD_EXTENSION*;
using PREADER_FUNCTION = NTSTATUS (*)(SMARTCARD_EXTENSION*);

struct VENDOR_STRING {
  USHORT Length = 0;
  UCHAR Buffer[32] = {};
};

struct OS_DEP_DATA {
  DEVICE_OBJECT* DeviceObject = nullptr;
  IRP* CurrentIrp = nullptr;
  IRP* NotificationIrp = nullptr;  // the waiting card-tracking request, written under the cancel spin lock
  KSPIN_LOCK SpinLock;
  std::mutex requestMutex;  // one standard request at a time
};

// Counted remove lock: requests hold it, removal waits until none does and refuses new ones.
struct SmartcardRemoveLock {
  std::mutex m;
  std::condition_variable cv;
  int holders = 0;
  bool removed = false;
};

struct READER_EXTENSION;  // the driver's own

struct SMARTCARD_EXTENSION {
  ULONG Version = 0;
  struct {
    VENDOR_STRING VendorName;
    VENDOR_STRING IfdType;
    ULONG UnitNo = 0;
    struct {
      UCHAR VersionMajor = 0;
      UCHAR VersionMinor = 0;
      USHORT BuildNumber = 0;
    } IfdVersion;
    VENDOR_STRING IfdSerialNo;
  } VendorAttr;
  struct {
    ULONG SupportedProtocols = 0;
    ULONG ReaderType = 0;
    ULONG MechProperties = 0;
    ULONG Channel = 0;
    ULONG CurrentState = SCARD_UNKNOWN;  // changed under OsData->SpinLock
    struct {
      ULONG Default = 0, Max = 0;
    } CLKFrequency, DataRate;
    ULONG MaxIFSD = 0;
    struct {
      ULONG* List = nullptr;
      UCHAR Entries = 0;
    } DataRatesSupported;
  } ReaderCapabilities;
  struct {
    struct {
      UCHAR Buffer[64] = {};
      UCHAR Length = 0;
    } ATR;
    struct {
      ULONG Supported = 0;
      ULONG Selected = 0;
    } Protocol;
  } CardCapabilities;
  struct {
    UCHAR* Buffer = nullptr;
    ULONG BufferSize = 0;
    ULONG BufferLength = 0;
  } SmartcardRequest, SmartcardReply;
  PREADER_FUNCTION ReaderFunction[RDF_READER_FUNCTIONS] = {};
  OS_DEP_DATA* OsData = nullptr;
  READER_EXTENSION* ReaderExtension = nullptr;
  ULONG MajorIoControlCode = 0;
  ULONG MinorIoControlCode = 0;
  struct {
    UCHAR* RequestBuffer = nullptr;
    ULONG RequestBufferLength = 0;
    UCHAR* ReplyBuffer = nullptr;
    ULONG ReplyBufferLength = 0;
    ULONG_PTR* Information = nullptr;
  } IoRequest;
  SmartcardRemoveLock RemoveLock;
};

NTSTATUS SmartcardInitialize(SMARTCARD_EXTENSION* ext);
void SmartcardExit(SMARTCARD_EXTENSION* ext);
// Handles a device-control request: answers the standard ones from the extension, calls the reader
// functions and, for any other code, the vendor function. Completes the request unless it is pending.
NTSTATUS SmartcardDeviceControl(SMARTCARD_EXTENSION* ext, IRP* irp);

NTSTATUS SmartcardAcquireRemoveLock(SMARTCARD_EXTENSION* ext);
void SmartcardReleaseRemoveLock(SMARTCARD_EXTENSION* ext);
// Releases the caller's hold, refuses new holders and waits until the others are gone.
void SmartcardReleaseRemoveLockAndWait(SMARTCARD_EXTENSION* ext);

// Reads the ATR in CardCapabilities and sets the card's supported protocols.
NTSTATUS SmartcardUpdateCardCapabilities(SMARTCARD_EXTENSION* ext);

// Moves the caller's command (after its SCARD_IO_REQUEST header) into SmartcardRequest.
NTSTATUS SmartcardT0Request(SMARTCARD_EXTENSION* ext);
NTSTATUS SmartcardT1Request(SMARTCARD_EXTENSION* ext);
// Moves SmartcardReply (BufferLength bytes) to the caller behind a SCARD_IO_REQUEST header.
NTSTATUS SmartcardT0Reply(SMARTCARD_EXTENSION* ext);
NTSTATUS SmartcardT1Reply(SMARTCARD_EXTENSION* ext);

}  // namespace plat::smclib
