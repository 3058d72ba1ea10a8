/*
 * Serves smart card IOCTLs on behalf of a reader driver, passing the hardware work to the
 * callbacks in ext->ReaderFunction. SmartcardInitialize must succeed before SmartcardDeviceControl
 * runs, because OsData holds the locks. An ordinary request is laid out in ext->IoRequest under
 * requestMutex, handled, and completed; a card-tracking request bypasses that and may stay parked
 * in OsData->NotificationIrp. The T=0 and T=1 helpers move commands and answers between IoRequest
 * and the driver's own buffers, so they work only while a request is being handled. The remove
 * lock holds off removal until running calls have finished.
 */
#include "plat/smclib.h"

#include <cstring>
#include <new>

namespace plat::smclib {

namespace {

constexpr ULONG kPoolTag = 0x424C4D53;  // "SMLB"
constexpr ULONG kHeaderSize = sizeof(SCARD_IO_REQUEST);

// Copies the bytes instead of casting, since the value may lie at an unaligned address.
ULONG readUlong(const UCHAR* p) {
  ULONG v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A reply that does not fit is refused whole: nothing is copied and Information keeps the 0 set by
// SmartcardDeviceControl.
NTSTATUS replyBytes(SMARTCARD_EXTENSION* ext, const void* data, ULONG length) {
  if (ext->IoRequest.ReplyBufferLength < length) return STATUS_BUFFER_TOO_SMALL;
  if (length) memcpy(ext->IoRequest.ReplyBuffer, data, length);
  *ext->IoRequest.Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS replyUlong(SMARTCARD_EXTENSION* ext, ULONG value) { return replyBytes(ext, &value, sizeof value); }

// A null slot means the driver does not offer that function. The callback gets only ext, so
// IoRequest and the minor code must be filled in beforehand.
NTSTATUS callReader(SMARTCARD_EXTENSION* ext, int function) {
  PREADER_FUNCTION f = ext->ReaderFunction[function];
  return f ? f(ext) : STATUS_NOT_SUPPORTED;
}

NTSTATUS getAttribute(SMARTCARD_EXTENSION* ext) {
  if (ext->IoRequest.RequestBufferLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  const auto& vendor = ext->VendorAttr;
  switch (readUlong(ext->IoRequest.RequestBuffer)) {
    case SCARD_ATTR_VENDOR_NAME:
      return replyBytes(ext, vendor.VendorName.Buffer, vendor.VendorName.Length);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
      return replyBytes(ext, vendor.IfdType.Buffer, vendor.IfdType.Length);
    case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
      return replyBytes(ext, vendor.IfdSerialNo.Buffer, vendor.IfdSerialNo.Length);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
      // Major goes in the top byte, minor in the next and the build in the low 16 bits: 2, 1 and 5
      // give 0x02010005.
      return replyUlong(ext, (ULONG{vendor.IfdVersion.VersionMajor} << 24) |
                                 (ULONG{vendor.IfdVersion.VersionMinor} << 16) |
                                 vendor.IfdVersion.BuildNumber);
    case SCARD_ATTR_DEVICE_UNIT:
      return replyUlong(ext, vendor.UnitNo);
    case SCARD_ATTR_PROTOCOL_TYPES:
      return replyUlong(ext, ext->ReaderCapabilities.SupportedProtocols);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
      return replyUlong(ext, ext->CardCapabilities.Protocol.Selected);
    case SCARD_ATTR_ATR_STRING:
      return replyBytes(ext, ext->CardCapabilities.ATR.Buffer, ext->CardCapabilities.ATR.Length);
  }
  return STATUS_NOT_SUPPORTED;
}

ULONG currentState(SMARTCARD_EXTENSION* ext) {
  KIRQL irql;
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  ULONG state = ext->ReaderCapabilities.CurrentState;
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  return state;
}

// IS_PRESENT / IS_ABSENT: answered at once when the card is already so, else left pending with the
// driver until the card changes.
NTSTATUS trackCard(SMARTCARD_EXTENSION* ext, IRP* irp, bool wantPresent) {
  if (!ext->ReaderFunction[RDF_CARD_TRACKING]) return STATUS_NOT_SUPPORTED;
  KIRQL irql;
  KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
  ULONG state = ext->ReaderCapabilities.CurrentState;
  // States up to and including SCARD_ABSENT count as no card, and anything above it as a card
  // present.
  if (wantPresent ? state > SCARD_ABSENT : state <= SCARD_ABSENT) {
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
    return STATUS_SUCCESS;
  }
  KIRQL cancelIrql;
  // The cancel lock is taken inside the extension's spin lock, here and below; keep that order. It
  // guards NotificationIrp, which has room for one waiter, so a second request gets
  // STATUS_DEVICE_BUSY and the first stays parked.
  IoAcquireCancelSpinLock(&cancelIrql);
  bool busy = ext->OsData->NotificationIrp != nullptr;
  if (!busy) ext->OsData->NotificationIrp = irp;
  IoReleaseCancelSpinLock(cancelIrql);
  if (busy) {
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  // Marked before the driver sees the request, because once the driver holds it, it may be
  // completed elsewhere.
  IoMarkIrpPending(irp);
  // Under the spin lock, so that the card cannot change before the driver holds the request.
  NTSTATUS status = ext->ReaderFunction[RDF_CARD_TRACKING](ext);
  // The driver did not keep the request, so the parking is undone: slot, cancel routine and
  // pending mark are cleared, and SmartcardDeviceControl can complete it as an ordinary
  // synchronous one.
  if (status != STATUS_PENDING) {
    IoAcquireCancelSpinLock(&cancelIrql);
    ext->OsData->NotificationIrp = nullptr;
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    IoGetCurrentIrpStackLocation(irp)->Control &= ~SL_PENDING_RETURNED;
  }
  KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
  return status;
}

// A control code holds the device type in its upper 16 bits and the function number in bits 2 to
// 13. Functions from 2048 up are left to vendors: 0x00312000 holds function 0x800, which is 2048,
// so it is not standard.
bool isStandardCode(ULONG code) {
  return (code >> 16) == FILE_DEVICE_SMARTCARD && ((code >> 2) & 0xFFF) < 2048;
}

// The request is a header of cbPciLength bytes followed by the command. With an 8-byte header and
// 12 bytes in total the command is 4 bytes long: T=1 passes on 4, T=0 passes on 5 with a zero
// added at index 4.
NTSTATUS moveRequest(SMARTCARD_EXTENSION* ext, bool t0) {
  const ULONG length = ext->IoRequest.RequestBufferLength;
  if (length < kHeaderSize) return STATUS_INVALID_PARAMETER;
  ULONG header = readUlong(ext->IoRequest.RequestBuffer + offsetof(SCARD_IO_REQUEST, cbPciLength));
  // The upper bound keeps the unsigned subtraction below from wrapping round to a huge length.
  if (header < kHeaderSize || header > length) return STATUS_INVALID_PARAMETER;
  ULONG apdu = length - header;
  if (apdu < 4) return STATUS_INVALID_PARAMETER;
  // A T=0 command always carries P3; a bare header gets P3 = 0.
  ULONG needed = t0 && apdu == 4 ? 5 : apdu;
  // Compares the padded size, so that the added P3 byte fits as well.
  if (needed > ext->SmartcardRequest.BufferSize) return STATUS_BUFFER_TOO_SMALL;
  memcpy(ext->SmartcardRequest.Buffer, ext->IoRequest.RequestBuffer + header, apdu);
  if (needed > apdu) ext->SmartcardRequest.Buffer[4] = 0;
  ext->SmartcardRequest.BufferLength = needed;
  return STATUS_SUCCESS;
}

// Puts a protocol header in front of the driver's answer. An answer needs at least the two status
// bytes; with an 8-byte header, those two alone make Information 10.
NTSTATUS moveReply(SMARTCARD_EXTENSION* ext) {
  ULONG length = ext->SmartcardReply.BufferLength;
  if (length < 2 || length > ext->SmartcardReply.BufferSize) return STATUS_DEVICE_PROTOCOL_ERROR;
  if (ext->IoRequest.ReplyBufferLength < kHeaderSize + length) return STATUS_BUFFER_TOO_SMALL;
  SCARD_IO_REQUEST header{ext->CardCapabilities.Protocol.Selected, kHeaderSize};
  memcpy(ext->IoRequest.ReplyBuffer, &header, kHeaderSize);
  memcpy(ext->IoRequest.ReplyBuffer + kHeaderSize, ext->SmartcardReply.Buffer, length);
  *ext->IoRequest.Information = kHeaderSize + length;
  return STATUS_SUCCESS;
}

}  // namespace

// The caller sets Version and both buffer sizes first. The extension's pointers are assigned only
// after all three allocations have succeeded, so a failure leaves them as they were.
NTSTATUS SmartcardInitialize(SMARTCARD_EXTENSION* ext) {
  if (ext->Version < SMCLIB_VERSION) return STATUS_UNSUCCESSFUL;
  if (!ext->SmartcardRequest.BufferSize || !ext->SmartcardReply.BufferSize) return STATUS_INVALID_PARAMETER;
  void* osData = ExAllocatePoolWithTag(NonPagedPool, sizeof(OS_DEP_DATA), kPoolTag);
  auto* request =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, ext->SmartcardRequest.BufferSize, kPoolTag));
  auto* reply =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, ext->SmartcardReply.BufferSize, kPoolTag));
  if (!osData || !request || !reply) {
    ExFreePool(osData);
    ExFreePool(request);
    ExFreePool(reply);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Pool memory is raw, and OS_DEP_DATA contains a mutex that must be constructed. SmartcardExit
  // runs the matching destructor by hand before freeing the memory.
  ext->OsData = new (osData) OS_DEP_DATA;
  memset(request, 0, ext->SmartcardRequest.BufferSize);
  memset(reply, 0, ext->SmartcardReply.BufferSize);
  ext->SmartcardRequest.Buffer = request;
  ext->SmartcardReply.Buffer = reply;
  return STATUS_SUCCESS;
}

// No request may still be running, as SmartcardDeviceControl uses the locks inside OsData.
void SmartcardExit(SMARTCARD_EXTENSION* ext) {
  if (ext->OsData) {
    ext->OsData->~OS_DEP_DATA();
    ExFreePool(ext->OsData);
    ext->OsData = nullptr;
  }
  ExFreePool(ext->SmartcardRequest.Buffer);
  ExFreePool(ext->SmartcardReply.Buffer);
  ext->SmartcardRequest.Buffer = nullptr;
  ext->SmartcardReply.Buffer = nullptr;
}

// Each success must be paired with one release; a refused call holds nothing and must not be
// released.
NTSTATUS SmartcardAcquireRemoveLock(SMARTCARD_EXTENSION* ext) {
  std::lock_guard<std::mutex> lock(ext->RemoveLock.m);
  if (ext->RemoveLock.removed) return STATUS_DELETE_PENDING;
  ++ext->RemoveLock.holders;
  return STATUS_SUCCESS;
}

void SmartcardReleaseRemoveLock(SMARTCARD_EXTENSION* ext) {
  std::lock_guard<std::mutex> lock(ext->RemoveLock.m);
  if (--ext->RemoveLock.holders == 0) ext->RemoveLock.cv.notify_all();
}

// The caller must hold the lock itself, and that hold is given up here. Setting removed first
// stops new holders, so the count can only fall: with the caller and one other, it drops to 1 and
// the wait ends at the other's release.
void SmartcardReleaseRemoveLockAndWait(SMARTCARD_EXTENSION* ext) {
  std::unique_lock<std::mutex> lock(ext->RemoveLock.m);
  ext->RemoveLock.removed = true;
  --ext->RemoveLock.holders;
  ext->RemoveLock.cv.wait(lock, [ext] { return ext->RemoveLock.holders <= 0; });
}

NTSTATUS SmartcardDeviceControl(SMARTCARD_EXTENSION* ext, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  NTSTATUS status = SmartcardAcquireRemoveLock(ext);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  irp->IoStatus.Information = 0;

  // Tracking uses neither IoRequest nor CurrentIrp, so it needs no requestMutex and can be parked
  // while another request is being handled.
  if (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT) {
    status = trackCard(ext, irp, code == IOCTL_SMARTCARD_IS_PRESENT);
    SmartcardReleaseRemoveLock(ext);
    // A parked request now belongs to the driver and must not be touched here. Its remove lock is
    // already released, so a waiting request does not hold up removal.
    if (status == STATUS_PENDING) return status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  {
    std::lock_guard<std::mutex> one(ext->OsData->requestMutex);
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ext->OsData->CurrentIrp = irp;
    ext->MajorIoControlCode = code;
    ext->MinorIoControlCode = 0;
    ext->IoRequest.RequestBuffer = buffer;
    // Without a system buffer both lengths become 0, so the length checks reject the request
    // before a null pointer is read.
    ext->IoRequest.RequestBufferLength = buffer ? location->Parameters.DeviceIoControl.InputBufferLength : 0;
    // Input and output share one buffer: a handler must have taken what it needs from the request
    // before writing its reply.
    ext->IoRequest.ReplyBuffer = buffer;
    ext->IoRequest.ReplyBufferLength = buffer ? location->Parameters.DeviceIoControl.OutputBufferLength : 0;
    ext->IoRequest.Information = &irp->IoStatus.Information;

    switch (code) {
      case IOCTL_SMARTCARD_GET_ATTRIBUTE:
        status = getAttribute(ext);
        break;
      case IOCTL_SMARTCARD_POWER:
      case IOCTL_SMARTCARD_SET_PROTOCOL:
        if (ext->IoRequest.RequestBufferLength < sizeof(ULONG)) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        ext->MinorIoControlCode = readUlong(ext->IoRequest.RequestBuffer);
        status = callReader(ext, code == IOCTL_SMARTCARD_POWER ? RDF_CARD_POWER : RDF_SET_PROTOCOL);
        break;
      case IOCTL_SMARTCARD_TRANSMIT:
        status = callReader(ext, RDF_TRANSMIT);
        break;
      case IOCTL_SMARTCARD_GET_STATE:
        status = replyUlong(ext, currentState(ext));
        break;
      default:
        // An unhandled standard code is refused here and does not reach the vendor callback, which
        // gets just the codes outside that range.
        status = isStandardCode(code)                    ? STATUS_NOT_SUPPORTED
                 : ext->ReaderFunction[RDF_IOCTL_VENDOR] ? ext->ReaderFunction[RDF_IOCTL_VENDOR](ext)
                                                         : STATUS_INVALID_DEVICE_REQUEST;
    }
    // Never more than the caller's buffer, whatever a reader function claimed.
    if (irp->IoStatus.Information > ext->IoRequest.ReplyBufferLength)
      irp->IoStatus.Information = ext->IoRequest.ReplyBufferLength;
    // These pointers lead into the IRP, which may be gone after IoCompleteRequest, so they are
    // cleared first and while the mutex is still held.
    ext->IoRequest = {};
    ext->OsData->CurrentIrp = nullptr;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Released after completion, so that removal cannot go ahead while the IRP is still being
  // finished.
  SmartcardReleaseRemoveLock(ext);
  return status;
}

// Walks the ATR's interface bytes to find the offered protocols and checks that the length adds up
// exactly. For 3B 80 01 81, the 80 announces a TD byte and no historical bytes; TD 01 sets bit 1
// and announces nothing more. Then i is 3, one check byte is due, 3 + 0 + 1 equals 4, and T=1 is
// supported.
NTSTATUS SmartcardUpdateCardCapabilities(SMARTCARD_EXTENSION* ext) {
  const UCHAR* atr = ext->CardCapabilities.ATR.Buffer;
  const ULONG length = ext->CardCapabilities.ATR.Length;
  if (length < 2 || length > MAXIMUM_ATR_LENGTH || (atr[0] != 0x3B && atr[0] != 0x3F))
    return STATUS_UNRECOGNIZED_MEDIA;
  ULONG historical = atr[1] & 0x0F;
  ULONG indicators = atr[1] >> 4;
  ULONG i = 2;
  ULONG protocols = 0;
  while (true) {
    for (ULONG bit = 1; bit <= 4; bit <<= 1)
      if (indicators & bit) ++i;  // TA, TB, TC
    if (!(indicators & 8)) break;
    // The skipped TA, TB and TC bytes are only counted, so i may already have passed the end. This
    // test comes before the read and also ends the loop on a chain of TD bytes that does not stop.
    if (i >= length) return STATUS_UNRECOGNIZED_MEDIA;
    UCHAR td = atr[i++];
    // One bit for each protocol number. T=15 sets bit 15, which calls for the check byte but adds
    // no supported protocol.
    protocols |= 1u << (td & 0x0F);
    indicators = td >> 4;
  }
  // A check byte follows unless T=0 is the only protocol.
  bool check = protocols & ~1u;
  if (i + historical + (check ? 1 : 0) != length) return STATUS_UNRECOGNIZED_MEDIA;
  ULONG supported = 0;
  // An ATR without TD bytes names no protocol, which means T=0.
  if (protocols == 0 || (protocols & 1)) supported |= SCARD_PROTOCOL_T0;
  if (protocols & 2) supported |= SCARD_PROTOCOL_T1;
  ext->CardCapabilities.Protocol.Supported = supported;
  return STATUS_SUCCESS;
}

NTSTATUS SmartcardT0Request(SMARTCARD_EXTENSION* ext) { return moveRequest(ext, true); }
NTSTATUS SmartcardT1Request(SMARTCARD_EXTENSION* ext) { return moveRequest(ext, false); }
NTSTATUS SmartcardT0Reply(SMARTCARD_EXTENSION* ext) { return moveReply(ext); }
NTSTATUS SmartcardT1Reply(SMARTCARD_EXTENSION* ext) { return moveReply(ext); }

}  // namespace plat::smclib
