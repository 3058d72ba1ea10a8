// Driver entry, device creation, plug and play, power and removal of the virtual readers.
#include <cstring>
#include <mutex>
#include <new>

#include "TovelinVSC.h"
#include "vcr_extension.h"

namespace tovelin_vcr {

namespace {

// Packed with 'S' in the lowest byte, so it reads "SCS4" in little-endian memory. The free in
// freeReaderExtension must pass the same tag as the allocation in vcrAddDevice.
constexpr ULONG kReaderTag = ('4' << 24) | ('S' << 16) | ('C' << 8) | 'S';  // "SCS4"
// describeReader stores a pointer to this table in the reader capabilities, so it needs static
// storage that outlives the devices.
ULONG kDataRates[] = {9600, 19200, 38400, 57600, 115200};

// Units 0..3; a flag is set while a device owns the unit.
std::mutex unitMutex;
// Guarded by unitMutex; static storage starts it out all false, so every unit is free at load.
bool unitUsed[kMaxUnits];

// Picks the lowest free unit: with 0, 1 and 2 taken and 1 then freed, the next device becomes unit
// 1 again. Returns -1 when all four are owned.
int takeUnit() {
  std::lock_guard<std::mutex> lock(unitMutex);
  for (ULONG n = 0; n < kMaxUnits; ++n) {
    if (!unitUsed[n]) {
      unitUsed[n] = true;
      return static_cast<int>(n);
    }
  }
  return -1;
}

// Out-of-range numbers are ignored, and freeing a free unit changes nothing.
void freeUnit(ULONG n) {
  std::lock_guard<std::mutex> lock(unitMutex);
  if (n < kMaxUnits) unitUsed[n] = false;
}

// Keeps one step of history. A query-stop on a started device gives previous 1 and current 2, and
// the cancel in vcrPnp copies the 1 back. The remove case also reads the previous state, so each
// state change must go through here exactly once.
void setPnpState(DEVICE_EXTENSION* ext, PnpState state) {
  ext->previousPnpState = ext->pnpState.load();
  ext->pnpState = state;
}

// Does no bounds check: the text and its terminating zero must fit the library's fixed buffer.
// "Tovelin" gives a length of 8.
void setVendorString(VENDOR_STRING* s, const char* text) {
  s->Length = static_cast<USHORT>(strlen(text) + 1);  // with its terminating zero
  memcpy(s->Buffer, text, s->Length);
}

// Must run before SmartcardInitialize, which allocates the request and reply buffers from the
// sizes set here. UnitNo is also the only record of the device's unit: the ATR, the event names
// and freeUnit all take it from there.
void describeReader(SMARTCARD_EXTENSION* sc, ULONG unit) {
  sc->Version = SMCLIB_VERSION;
  setVendorString(&sc->VendorAttr.VendorName, "Tovelin");
  setVendorString(&sc->VendorAttr.IfdType, "Virtual Card Reader");
  sc->VendorAttr.UnitNo = unit;
  sc->VendorAttr.IfdVersion.VersionMajor = 3;
  sc->VendorAttr.IfdVersion.VersionMinor = 2;
  sc->VendorAttr.IfdVersion.BuildNumber = 1;
  sc->VendorAttr.IfdSerialNo.Length = 0;
  auto& caps = sc->ReaderCapabilities;
  caps.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  caps.ReaderType = SCARD_READER_TYPE_VENDOR;
  caps.MechProperties = 0;
  caps.Channel = 0;
  // Matches the cardPresent of 0 that vcrAddDevice sets; the two have to agree, since the D3 path
  // derives one from the other.
  caps.CurrentState = SCARD_ABSENT;
  caps.CLKFrequency.Default = caps.CLKFrequency.Max = 4000;
  caps.DataRate.Default = caps.DataRate.Max = 10750;
  caps.MaxIFSD = 254;
  caps.DataRatesSupported.List = kDataRates;
  caps.DataRatesSupported.Entries = sizeof kDataRates / sizeof kDataRates[0];
  sc->SmartcardRequest.BufferSize = 288;
  sc->SmartcardReply.BufferSize = 288;
  // SmartcardDeviceControl calls back through this table, so these functions run inside
  // vcrDeviceControl, under its remove lock.
  sc->ReaderFunction[RDF_CARD_POWER] = vcrCardPower;
  sc->ReaderFunction[RDF_TRANSMIT] = vcrTransmit;
  sc->ReaderFunction[RDF_CARD_TRACKING] = vcrCardTracking;
  sc->ReaderFunction[RDF_SET_PROTOCOL] = vcrSetProtocol;
  sc->ReaderFunction[RDF_IOCTL_VENDOR] = vcrVendorIoctl;
}

// The extension was built with placement new in pool memory, hence the explicit destructor before
// the pool is freed. Clearing the pointer makes a second call harmless.
void freeReaderExtension(SMARTCARD_EXTENSION* sc) {
  if (!sc->ReaderExtension) return;
  sc->ReaderExtension->~READER_EXTENSION();
  ExFreePoolWithTag(sc->ReaderExtension, kReaderTag);
  sc->ReaderExtension = nullptr;
}

// Releases what a device holds and deletes it; the unit is freed by the caller.
void destroyDevice(DEVICE_OBJECT* device) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;
  if (sc->ReaderExtension) {
    // The worker takes the spin lock in OsData and reads the reader extension, so it has to end
    // before SmartcardExit and freeReaderExtension.
    vcrStopWorker(sc->ReaderExtension);
    vcrCloseUserEvent(sc->ReaderExtension);
  }
  // The buffer is null when creation failed before the interface was registered.
  if (ext->interfaceName.Buffer) {
    IoSetDeviceInterfaceState(&ext->interfaceName, 0);
    RtlFreeUnicodeString(&ext->interfaceName);
  }
  SmartcardExit(sc);
  freeReaderExtension(sc);
  if (ext->lowerDevice) IoDetachDevice(ext->lowerDevice);
  ext->lowerDevice = nullptr;
  IoDeleteDevice(device);
}

// Leaves IoStatus.Information alone, so callers set it first where it matters. The status is
// returned from the parameter because the request may be gone once it is completed.
NTSTATUS completeRequest(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS passDown(DEVICE_EXTENSION* ext, IRP* irp) {
  // No completion routine is set, so the lower driver can reuse this stack location. The request
  // belongs to the lower driver after the call.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lowerDevice, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the request stays valid for
// vcrCallLowerDriver. A request cancelled on its way reports STATUS_CANCELLED whatever the lower
// driver answered.
NTSTATUS lowerDone(DEVICE_OBJECT*, IRP* irp, void* context) {
  if (irp->Cancel) irp->IoStatus.Status = STATUS_CANCELLED;
  KeSetEvent(static_cast<KEVENT*>(context), 0, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void powerRequestDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK*) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, 0);
}

// Issues a device power request and waits for it; its status when it cannot be issued.
NTSTATUS requestDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state) {
  // Lives on this stack, so the function may not return while the request is pending:
  // powerRequestDone still has to signal it.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  POWER_STATE power;
  power.DeviceState = state;
  NTSTATUS status = PoRequestPowerIrp(device, IRP_MN_SET_POWER, power, powerRequestDone, &done, nullptr);
  // Only STATUS_PENDING means the request was issued and the callback will come; waiting after
  // another status would never end.
  if (status != STATUS_PENDING) return status;
  KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  return STATUS_SUCCESS;
}

}  // namespace

// Passes the request down, waits for it and keeps it: the caller completes it.
NTSTATUS vcrCallLowerDriver(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three ones ask for the routine on success, on error and on cancel, so the event is set
  // however the request ends.
  IoSetCompletionRoutine(irp, lowerDone, &done, 1, 1, 1);
  bool power = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
  NTSTATUS status = power ? PoCallDriver(ext->lowerDevice, irp) : IoCallDriver(ext->lowerDevice, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  // Read from the request, not from the call's result, which may be just STATUS_PENDING and does
  // not show a status changed by lowerDone.
  return irp->IoStatus.Status;
}

NTSTATUS vcrCreate(DEVICE_OBJECT* device, IRP* irp) {
  irp->IoStatus.Information = 0;
  // Only a fully removed device refuses an open; the stopped and pending states still accept one.
  return completeRequest(
      irp, deviceExtension(device)->pnpState == kRemoved ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
}

NTSTATUS vcrClose(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Information = 0;
  return completeRequest(irp, STATUS_SUCCESS);
}

NTSTATUS vcrSystemControl(DEVICE_OBJECT* device, IRP* irp) { return passDown(deviceExtension(device), irp); }

NTSTATUS vcrDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  SMARTCARD_EXTENSION* sc = &deviceExtension(device)->SmartcardExtension;
  // Keeps vcrRemoveDevice from freeing the extensions while the library works on them. A failed
  // acquire holds nothing, so that path does not release.
  NTSTATUS status = SmartcardAcquireRemoveLock(sc);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Information = 0;
    return completeRequest(irp, status);
  }
  // The library completes the request itself or leaves it pending, as for card tracking, so it
  // must not be touched afterwards.
  status = SmartcardDeviceControl(sc, irp);
  SmartcardReleaseRemoveLock(sc);
  return status;
}

// Builds a device in steps: unit, device object, reader extension, library, attachment, interface.
// Each failure after the device exists calls destroyDevice, which goes by the fields filled so
// far, and then freeUnit, which destroyDevice leaves to its caller.
NTSTATUS vcrAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  int unit = takeUnit();
  if (unit < 0) return STATUS_INSUFFICIENT_RESOURCES;

  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD, 0, 1, &device);
  if (!NT_SUCCESS(status)) {
    freeUnit(unit);
    return status;
  }
  // The empty braces zero all fields, so destroyDevice can tell by null pointers which steps were
  // reached.
  DEVICE_EXTENSION* ext = new (device->DeviceExtension) DEVICE_EXTENSION{};
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;

  void* reader = ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), kReaderTag);
  if (!reader) {
    destroyDevice(device);
    freeUnit(unit);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  sc->ReaderExtension = new (reader) READER_EXTENSION{};
  sc->ReaderExtension->smartcardExtension = sc;
  // Starts as powered, so a system request for the working state finds nothing to do until
  // something powers the card down.
  sc->ReaderExtension->cardPower = kCardPowered;
  sc->ReaderExtension->cardPresent = 0;
  describeReader(sc, static_cast<ULONG>(unit));
  status = SmartcardInitialize(sc);
  if (!NT_SUCCESS(status)) {
    destroyDevice(device);
    freeUnit(unit);
    return status;
  }

  // OsData exists only after SmartcardInitialize. vcrTransmit passes this device on to the export
  // driver.
  sc->OsData->DeviceObject = device;
  ext->lowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
  if (!ext->lowerDevice) {
    destroyDevice(device);
    freeUnit(unit);
    return STATUS_UNSUCCESSFUL;
  }

  status = IoRegisterDeviceInterface(pdo, &kReaderInterfaceClass, nullptr, &ext->interfaceName);
  if (!NT_SUCCESS(status)) {
    destroyDevice(device);
    freeUnit(unit);
    return status;
  }
  IoSetDeviceInterfaceState(&ext->interfaceName, 1);

  // With DO_POWER_PAGABLE, power requests arrive at passive level, which vcrPower needs because it
  // waits for device power requests.
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Cleared last: until then the I/O manager refuses to open the device.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

// Called with the remove lock held by vcrPnp, after the remove request has gone down. It gives the
// lock back and frees both extensions, so the caller may not use the device afterwards.
void vcrRemoveDevice(DEVICE_OBJECT* device) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;
  READER_EXTENSION* reader = sc->ReaderExtension;

  if (reader->workerThread) vcrStopWorker(reader);
  vcrCloseUserEvent(reader);
  if (ext->interfaceName.Buffer) IoSetDeviceInterfaceState(&ext->interfaceName, 0);
  // Comes after the worker's events are closed, because their names are built from the unit number
  // and a new device may take this unit at once.
  freeUnit(sc->VendorAttr.UnitNo);

  // With the worker stopped, no card event will complete a waiting tracking request. If its cancel
  // routine already owns it, null comes back and nothing is completed twice.
  if (IRP* tracking = vcrTakeTrackingIrp(sc)) {
    tracking->IoStatus.Information = 0;
    completeRequest(tracking, STATUS_SUCCESS);
  }

  // Gives back the lock taken in vcrPnp and waits until all other holders have released theirs;
  // only then can the library data go.
  SmartcardReleaseRemoveLockAndWait(sc);
  SmartcardExit(sc);

  RtlFreeUnicodeString(&ext->interfaceName);
  freeReaderExtension(sc);
  IoDetachDevice(ext->lowerDevice);
  ext->lowerDevice = nullptr;
  IoDeleteDevice(device);
}

namespace {

NTSTATUS answerCapabilities(IRP* irp) {
  DEVICE_CAPABILITIES* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  // The caller's structure is checked before anything is written to it; a missing, differently
  // versioned or too small one fails the request.
  if (!caps || caps->Version != 1 || caps->Size < 64) return STATUS_UNSUCCESSFUL;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Sleeping states already mapped to D0 keep it; the others become D3.
  for (auto s : {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3})
    if (caps->DeviceState[s] != PowerDeviceD0) caps->DeviceState[s] = PowerDeviceD3;
  caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
  caps->DeviceD1 = 1;
  caps->DeviceD2 = 0;
  caps->WakeFromD0 = caps->WakeFromD1 = caps->WakeFromD2 = caps->WakeFromD3 = 0;
  return STATUS_SUCCESS;
}

}  // namespace

// Holds the remove lock across the request. Each case either completes the request or passes it
// down, never both, and leaves by the common release at the end, except removal.
NTSTATUS vcrPnp(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;
  NTSTATUS status = SmartcardAcquireRemoveLock(sc);
  if (!NT_SUCCESS(status)) return completeRequest(irp, status);

  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The lower drivers must have started before this device counts as started, so the request
      // is kept and completed here afterwards.
      status = vcrCallLowerDriver(device, irp);
      if (NT_SUCCESS(status)) {
        IoSetDeviceInterfaceState(&ext->interfaceName, 1);
        setPnpState(ext, kStarted);
      }
      completeRequest(irp, status);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
      setPnpState(ext, minor == IRP_MN_QUERY_STOP_DEVICE ? kStopPending
                       : minor == IRP_MN_STOP_DEVICE     ? kStopped
                                                         : kRemovePending);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = passDown(ext, irp);
      break;
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = vcrCallLowerDriver(device, irp);
      // Undoes the single step recorded by setPnpState, for example from kRemovePending back to
      // kStarted.
      ext->pnpState = ext->previousPnpState.load();
      completeRequest(irp, status);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      setPnpState(ext, kSurpriseRemoved);
      IoSetDeviceInterfaceState(&ext->interfaceName, 0);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = passDown(ext, irp);
      break;
    case IRP_MN_REMOVE_DEVICE:
      setPnpState(ext, kRemoved);
      // setPnpState has just moved the old state into previousPnpState. After a surprise removal
      // the interface is already off.
      if (ext->previousPnpState != kSurpriseRemoved) IoSetDeviceInterfaceState(&ext->interfaceName, 0);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // Sent down first, since vcrRemoveDevice detaches from the lower device and clears the
      // pointer.
      status = passDown(ext, irp);
      vcrRemoveDevice(device);  // releases the remove lock
      return status;
    case IRP_MN_QUERY_CAPABILITIES:
      status = completeRequest(irp, answerCapabilities(irp));
      break;
    default:
      status = passDown(ext, irp);
      break;
  }
  SmartcardReleaseRemoveLock(sc);
  return status;
}

namespace {

// Runs once the lower drivers have reached D0. It publishes the card state, wakes a waiting
// tracking request if a card is present, and finishes what vcrPower began, including the release
// of its remove lock.
NTSTATUS vcrPowerUpDone(DEVICE_OBJECT* device, IRP* irp, void*) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;
  READER_EXTENSION* reader = sc->ReaderExtension;
  // A completion routine that lets completion continue must pass the pending mark up itself.
  if (irp->PendingReturned) IoMarkIrpPending(irp);

  IRP* tracking = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&sc->OsData->SpinLock, &irql);
  bool present = reader->cardPresent != 0;
  sc->ReaderCapabilities.CurrentState = present ? SCARD_PRESENT : SCARD_ABSENT;
  // The stack re-reads a card that lost power.
  if (present) tracking = vcrTakeTrackingIrp(sc);
  KeReleaseSpinLock(&sc->OsData->SpinLock, irql);
  // Completed only after the spin lock is released, as completion can run other drivers' code.
  if (tracking) {
    tracking->IoStatus.Information = 0;
    completeRequest(tracking, STATUS_SUCCESS);  // taken before any cancel
  }

  reader->cardPower = kCardPowered;
  SmartcardReleaseRemoveLock(sc);
  PoSetPowerState(device, DevicePowerState, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State);
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

// Ends a system power request whose device power request could not be issued. The next power
// request is started first, because the request may not be touched after completion.
NTSTATUS powerFail(DEVICE_EXTENSION* ext, IRP* irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  completeRequest(irp, status);
  SmartcardReleaseRemoveLock(&ext->SmartcardExtension);
  return status;
}

// Common exit for power requests that need no completion routine; it releases the remove lock
// taken in vcrPower, so callers return right away.
NTSTATUS powerPassDown(DEVICE_EXTENSION* ext, IRP* irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = PoCallDriver(ext->lowerDevice, irp);
  SmartcardReleaseRemoveLock(&ext->SmartcardExtension);
  return status;
}

}  // namespace

NTSTATUS vcrPower(DEVICE_OBJECT* device, IRP* irp) {
  DEVICE_EXTENSION* ext = deviceExtension(device);
  SMARTCARD_EXTENSION* sc = &ext->SmartcardExtension;
  NTSTATUS status = SmartcardAcquireRemoveLock(sc);
  if (!NT_SUCCESS(status)) {
    // Needed even on failure, or the power manager would hold back later power requests to this
    // device.
    PoStartNextPowerIrp(irp);
    return completeRequest(irp, status);  // no lock to release
  }
  READER_EXTENSION* reader = sc->ReaderExtension;
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  const auto type = location->Parameters.Power.Type;
  const POWER_STATE state = location->Parameters.Power.State;

  // Device power requests come here from the power manager, including those vcrPower issues
  // through requestDevicePower while it handles a system request.
  if (location->MinorFunction == IRP_MN_SET_POWER && type == DevicePowerState) {
    if (state.DeviceState == PowerDeviceD0) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, vcrPowerUpDone, nullptr, 1, 1, 1);
      return PoCallDriver(ext->lowerDevice, irp);  // the routine releases the remove lock
    }
    if (state.DeviceState == PowerDeviceD3) {
      // Powering down is reported before the request goes down, powering up only after it comes
      // back, so the reported state never claims more power than there is.
      PoSetPowerState(device, DevicePowerState, state);
      KIRQL irql;
      KeAcquireSpinLock(&sc->OsData->SpinLock, &irql);
      // Any state above SCARD_ABSENT counts as a card, so a swallowed card is remembered as
      // present and vcrPowerUpDone can report it again.
      reader->cardPresent = sc->ReaderCapabilities.CurrentState > SCARD_ABSENT ? 1 : 0;
      KeReleaseSpinLock(&sc->OsData->SpinLock, irql);
      // Called after the spin lock is released because vcrPowerDownCard takes the same lock, and a
      // spin lock is not recursive.
      if (reader->cardPresent) vcrPowerDownCard(sc);
      reader->cardPower = kCardPoweredDown;
    }
    return powerPassDown(ext, irp);
  }

  if (location->MinorFunction == IRP_MN_SET_POWER && type == SystemPowerState) {
    const SYSTEM_POWER_STATE s = state.SystemState;
    if (s == PowerSystemWorking || s == PowerSystemSleeping1 || s == PowerSystemSleeping2 ||
        s == PowerSystemMaximum) {
      // Skipped when already powered. Otherwise the D0 request sets cardPower in vcrPowerUpDone
      // before the system request moves on.
      if (reader->cardPower != kCardPowered) {
        status = requestDevicePower(device, PowerDeviceD0);
        if (status != STATUS_SUCCESS) return powerFail(ext, irp, status);
        POWER_STATE working;
        working.SystemState = PowerSystemWorking;
        PoSetPowerState(device, SystemPowerState, working);
      }
    } else if (s == PowerSystemSleeping3 || s == PowerSystemHibernate || s == PowerSystemShutdown) {
      if (reader->cardPower != kCardPoweredDown) {
        POWER_STATE sleeping;
        sleeping.SystemState = PowerSystemSleeping3;
        PoSetPowerState(device, SystemPowerState, sleeping);
        status = requestDevicePower(device, PowerDeviceD3);
        if (status != STATUS_SUCCESS) return powerFail(ext, irp, status);
      }
    }
    return powerPassDown(ext, irp);
  }

  if (location->MinorFunction == IRP_MN_QUERY_POWER && type == SystemPowerState &&
      (state.SystemState == PowerSystemSleeping3 || state.SystemState == PowerSystemHibernate ||
       state.SystemState == PowerSystemShutdown))
    irp->IoStatus.Status = STATUS_SUCCESS;
  // Queries, and requests not handled above, also go to the lower driver.
  return powerPassDown(ext, irp);
}

void vcrUnload(DRIVER_OBJECT* driver) {
  // Devices that never saw their removal.
  while (DEVICE_OBJECT* device = driver->DeviceObject) {
    // The unit number is read before destroyDevice deletes the extension that holds it. The
    // deletion takes the device off the driver's list, which ends the loop.
    freeUnit(deviceExtension(device)->SmartcardExtension.VendorAttr.UnitNo);
    destroyDevice(device);
  }
}

// Only fills in the dispatch table. Devices appear later, when plug and play calls vcrAddDevice.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  driver->MajorFunction[IRP_MJ_CREATE] = vcrCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = vcrClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = vcrDeviceControl;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = vcrSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = vcrPnp;
  driver->MajorFunction[IRP_MJ_POWER] = vcrPower;
  driver->DriverExtension->AddDevice = vcrAddDevice;
  driver->DriverUnload = vcrUnload;
  return STATUS_SUCCESS;
}

// Lists the export driver as an import because vcrTransmit calls its send functions directly.
DriverImage driverImage() { return DriverImage{"TovelinVCR", DriverEntry, {tovelin_vsc::exportImage()}}; }

}  // namespace tovelin_vcr
