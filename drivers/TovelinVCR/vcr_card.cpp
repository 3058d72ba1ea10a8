// The virtual card: power, reset and protocol, transmission to the export driver, card tracking, the
// vendor requests of the reader service and the card event worker.
#include <cstring>
#include <string>

#include "TovelinVSC.h"
#include "vcr_extension.h"

namespace tovelin_vcr {

void virtualCardAtr(ULONG unit, UCHAR atr[kAtrLength]) {
  static const UCHAR prefix[] = {0x3B, 0x8E, 0x40, 0x14, 0x48};
  static const char text[] = "Tovelin V R ";
  memcpy(atr, prefix, sizeof prefix);
  memcpy(atr + sizeof prefix, text, sizeof text - 1);
  atr[kAtrLength - 1] = static_cast<UCHAR>('0' + (unit < kMaxUnits ? unit : kMaxUnits - 1));
}

namespace {
std::wstring unitDigit(ULONG unit) {
  return std::wstring(1, static_cast<wchar_t>(L'0' + (unit <= 2 ? unit : 3)));
}
}  // namespace

std::wstring insertEventName(ULONG unit) { return L"\\BaseNamedObjects\\INSERT_EVENT_" + unitDigit(unit); }
std::wstring removeEventName(ULONG unit) { return L"\\BaseNamedObjects\\REMOVE_EVENT_" + unitDigit(unit); }

namespace {

constexpr KPRIORITY kWorkerPriority = 16;

NTSTATUS createEvent(VcrNamedEvent* e, const std::wstring& name) {
  size_t n = std::min(name.size(), sizeof e->nameBuffer / sizeof e->nameBuffer[0] - 1);
  wmemcpy(e->nameBuffer, name.data(), n);
  e->nameBuffer[n] = 0;
  RtlInitUnicodeString(&e->name, e->nameBuffer);
  e->event = IoCreateSynchronizationEvent(&e->name, &e->handle);
  if (!e->event) return STATUS_INSUFFICIENT_RESOURCES;
  ObReferenceObject(e->event);
  KeClearEvent(e->event);
  return STATUS_SUCCESS;
}

void closeEvent(VcrNamedEvent* e) {
  PKEVENT event = e->event;
  e->event = nullptr;
  if (e->handle && NT_SUCCESS(ZwClose(e->handle))) e->handle = nullptr;
  if (event) ObDereferenceObject(event);
}

// Creates the unit's events and starts the card event worker.
NTSTATUS startWorker(SMARTCARD_EXTENSION* sc) {
  READER_EXTENSION* reader = sc->ReaderExtension;
  const ULONG unit = sc->VendorAttr.UnitNo;
  reader->stopWorker = 0;
  NTSTATUS status = createEvent(&reader->insertEvent, insertEventName(unit));
  if (NT_SUCCESS(status)) status = createEvent(&reader->removeEvent, removeEventName(unit));
  HANDLE thread = nullptr;
  if (NT_SUCCESS(status))
    status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, vcrCardEventThread, sc);
  if (NT_SUCCESS(status)) {
    void* object = nullptr;
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
    reader->workerThread = static_cast<PKTHREAD>(object);
    ZwClose(thread);
    return STATUS_SUCCESS;
  }
  // No worker: no events either, so that the next request tries again.
  closeEvent(&reader->insertEvent);
  closeEvent(&reader->removeEvent);
  return STATUS_INSUFFICIENT_RESOURCES;
}

bool eventsExist(READER_EXTENSION* reader) { return reader->insertEvent.event && reader->removeEvent.event; }

NTSTATUS failNoResources(SMARTCARD_EXTENSION* sc) {
  *sc->IoRequest.Information = 0;
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Length of the export driver's answer, which it cannot report: a READ BINARY that succeeded carries
// P3 data bytes before its status word, every other answer is the status word alone. The reply buffer
// is cleared before the command, so a stale status word is never taken for a fresh one.
ULONG t0ReplyLength(const UCHAR* request, ULONG requestLength, const UCHAR* reply, ULONG replySize) {
  if (requestLength >= 5 && request[1] == 0xB0) {
    ULONG p3 = request[4];
    if (p3 + 2 <= replySize && reply[p3] == 0x90 && reply[p3 + 1] == 0x00) return p3 + 2;
  }
  return reply[0] != 0 ? 2 : 0;
}

}  // namespace

void vcrPowerDownCard(SMARTCARD_EXTENSION* sc) {
  READER_EXTENSION* reader = sc->ReaderExtension;
  KIRQL irql;
  KeAcquireSpinLock(&sc->OsData->SpinLock, &irql);
  reader->cardPower = kCardPoweredDown;
  sc->ReaderCapabilities.CurrentState = reader->cardPresent ? SCARD_PRESENT : SCARD_ABSENT;
  KeReleaseSpinLock(&sc->OsData->SpinLock, irql);
}

NTSTATUS vcrCardPower(SMARTCARD_EXTENSION* sc) {
  switch (sc->MinorIoControlCode) {
    case SCARD_POWER_DOWN:
      vcrPowerDownCard(sc);
      return STATUS_SUCCESS;
    case SCARD_COLD_RESET:
    case SCARD_WARM_RESET:
      return vcrResetCard(sc);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS vcrResetCard(SMARTCARD_EXTENSION* sc) {
  if (sc->IoRequest.ReplyBufferLength < kAtrLength) return STATUS_BUFFER_TOO_SMALL;
  sc->ReaderExtension->cardPower = kCardPowered;
  UCHAR atr[kAtrLength];
  virtualCardAtr(sc->VendorAttr.UnitNo, atr);
  memcpy(sc->IoRequest.ReplyBuffer, atr, kAtrLength);
  memcpy(sc->CardCapabilities.ATR.Buffer, atr, kAtrLength);
  sc->CardCapabilities.ATR.Length = kAtrLength;
  *sc->IoRequest.Information = kAtrLength;
  sc->SmartcardReply.BufferLength = kAtrLength;
  return SmartcardUpdateCardCapabilities(sc);
}

NTSTATUS vcrSetProtocol(SMARTCARD_EXTENSION* sc) {
  // The caller's buffer must hold the protocol that is answered.
  if (sc->IoRequest.ReplyBufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  sc->SmartcardReply.BufferLength = 0;
  sc->SmartcardRequest.BufferLength = 1;
  sc->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
  ULONG selected = SCARD_PROTOCOL_T0;
  memcpy(sc->IoRequest.ReplyBuffer, &selected, sizeof selected);
  *sc->IoRequest.Information = sizeof selected;
  return STATUS_SUCCESS;
}

namespace {

using CardCommand = NTSTATUS (*)(const UCHAR*, ULONG, UCHAR*, ULONG, DEVICE_OBJECT*);

// One protocol's way through: the library's request step, the export driver, the library's reply step.
NTSTATUS transmitWith(SMARTCARD_EXTENSION* sc, NTSTATUS (*requestStep)(SMARTCARD_EXTENSION*),
                      CardCommand send, NTSTATUS (*replyStep)(SMARTCARD_EXTENSION*), bool t0) {
  auto& request = sc->SmartcardRequest;
  auto& reply = sc->SmartcardReply;
  NTSTATUS status = requestStep(sc);
  if (!NT_SUCCESS(status)) return status;
  memset(reply.Buffer, 0, reply.BufferSize);
  // The card's own status does not decide the result: the reply step does.
  send(request.Buffer, request.BufferLength, reply.Buffer, reply.BufferSize, sc->OsData->DeviceObject);
  // The export driver answers nothing on T=1.
  reply.BufferLength =
      t0 ? t0ReplyLength(request.Buffer, request.BufferLength, reply.Buffer, reply.BufferSize) : 0;
  return replyStep(sc);
}

}  // namespace

NTSTATUS vcrTransmit(SMARTCARD_EXTENSION* sc) {
  switch (sc->CardCapabilities.Protocol.Selected) {
    case SCARD_PROTOCOL_T0:
      return transmitWith(sc, SmartcardT0Request, tovelin_vsc::SendT0CmdReader, SmartcardT0Reply, true);
    case SCARD_PROTOCOL_T1:
      return transmitWith(sc, SmartcardT1Request, tovelin_vsc::SendT1CmdReader, SmartcardT1Reply, false);
    case SCARD_PROTOCOL_UNDEFINED:
      return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS vcrCardTracking(SMARTCARD_EXTENSION* sc) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = sc->OsData->NotificationIrp;
  IoSetCancelRoutine(irp, vcrCancelTracking);
  // Cancelled before the routine was in place: nobody else will complete it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    sc->OsData->NotificationIrp = nullptr;
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

void vcrCancelTracking(DEVICE_OBJECT* device, IRP* irp) {
  deviceExtension(device)->SmartcardExtension.OsData->NotificationIrp = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

IRP* vcrTakeTrackingIrp(SMARTCARD_EXTENSION* sc) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IRP* irp = sc->OsData->NotificationIrp;
  // A null cancel routine means the cancel routine runs and completes the request itself.
  if (irp && IoSetCancelRoutine(irp, nullptr))
    sc->OsData->NotificationIrp = nullptr;
  else
    irp = nullptr;
  IoReleaseCancelSpinLock(irql);
  return irp;
}

NTSTATUS vcrVendorIoctl(SMARTCARD_EXTENSION* sc) {
  READER_EXTENSION* reader = sc->ReaderExtension;
  switch (sc->MajorIoControlCode) {
    case VCR_IOCTL_INSERT_CARD:
      if (reader->cardPresent) return STATUS_SUCCESS;
      if (!eventsExist(reader) && !NT_SUCCESS(startWorker(sc))) return failNoResources(sc);
      KeSetEvent(reader->insertEvent.event, 0, 0);
      return STATUS_SUCCESS;
    case VCR_IOCTL_REMOVE_CARD:
      if (!reader->cardPresent) return STATUS_SUCCESS;
      if (eventsExist(reader)) {
        KeSetEvent(reader->removeEvent.event, 0, 0);
        return STATUS_SUCCESS;
      }
      return NT_SUCCESS(startWorker(sc)) ? STATUS_SUCCESS : failNoResources(sc);
    case VCR_IOCTL_USER_EVENT:
    case VCR_IOCTL_USER_EVENT_ALT:
      if (reader->userEvent.event) {
        KeSetEvent(reader->userEvent.event, 0, 0);
        return STATUS_SUCCESS;
      }
      return NT_SUCCESS(createEvent(&reader->userEvent, kUserEventName)) ? STATUS_SUCCESS
                                                                         : failNoResources(sc);
    case VCR_IOCTL_CREATE_EVENT:
      if (sc->IoRequest.ReplyBufferLength < sizeof kCreateEventText) return STATUS_BUFFER_TOO_SMALL;
      memcpy(sc->IoRequest.ReplyBuffer, kCreateEventText, sizeof kCreateEventText);
      *sc->IoRequest.Information = sizeof kCreateEventText - 1;
      return reader->userEvent.event ? STATUS_SUCCESS : failNoResources(sc);
  }
  return STATUS_NOT_IMPLEMENTED;
}

void vcrCardEventThread(void* context) {
  auto* sc = static_cast<SMARTCARD_EXTENSION*>(context);
  READER_EXTENSION* reader = sc->ReaderExtension;
  KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
  for (;;) {
    PKEVENT event = reader->cardPresent ? reader->removeEvent.event : reader->insertEvent.event;
    KeWaitForSingleObject(event, Executive, KernelMode, 0, nullptr);
    if (reader->stopWorker) PsTerminateSystemThread(STATUS_SUCCESS);

    KIRQL irql;
    KeAcquireSpinLock(&sc->OsData->SpinLock, &irql);
    const bool wasPresent = reader->cardPresent != 0;
    auto& state = sc->ReaderCapabilities.CurrentState;
    if (wasPresent)
      state = SCARD_ABSENT;
    else
      state = reader->cardPower == kCardPoweredDown ? SCARD_PRESENT : SCARD_SWALLOWED;
    // A cancelled request is the cancel routine's to complete; one taken here was not cancelled.
    IRP* tracking = vcrTakeTrackingIrp(sc);
    // Flipped before the waiter hears of it, so that its next request sees the new card state.
    reader->cardPresent = wasPresent ? 0 : 1;
    // A request that came while this change was under way asked for what just happened: its signal
    // must not turn into a second change later.
    KeClearEvent(wasPresent ? reader->removeEvent.event : reader->insertEvent.event);
    KeReleaseSpinLock(&sc->OsData->SpinLock, irql);

    if (tracking) {
      tracking->IoStatus.Information = 0;
      tracking->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(tracking, IO_NO_INCREMENT);
    }
  }
}

void vcrStopWorker(READER_EXTENSION* reader) {
  if (!reader->insertEvent.event || !reader->removeEvent.event || !reader->workerThread) return;
  reader->stopWorker = 1;
  // Both: the worker may be between two waits, about to wait on either.
  KeSetEvent(reader->insertEvent.event, 0, 0);
  KeSetEvent(reader->removeEvent.event, 0, 0);
  KeWaitForSingleObject(reader->workerThread, Executive, KernelMode, 0, nullptr);
  ObDereferenceObject(reader->workerThread);
  reader->workerThread = nullptr;
  reader->stopWorker = 0;
  closeEvent(&reader->insertEvent);
  closeEvent(&reader->removeEvent);
}

void vcrCloseUserEvent(READER_EXTENSION* reader) {
  if (reader->userEvent.event) closeEvent(&reader->userEvent);
}

}  // namespace tovelin_vcr
