// Requests (IRPs) of the kernel stand-in: their stacks, completion and cancellation, and the power
// manager's requests.
#include "plat/kernel.h"

namespace plat::kernel {

namespace {

// Allocated once and never freed, so the lock still works for threads and static destructors that
// run while the process exits.
std::mutex& cancelLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

// ---- IRPs

IRP* IoAllocateIrp(size_t stackSize) {
  auto* irp = new IRP;
  // Slot 0 belongs to the sender, and drivers use the slots from 1 up. With a stackSize of 2 the
  // indexes are 0 to 2; at() throws when a request is passed further down than that.
  irp->stack.resize(stackSize + 1);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  return irp;
}

void IoFreeIrp(IRP* irp) { delete irp; }

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->stack.at(irp->current); }
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return &irp->stack.at(irp->current + 1); }
// Undoes in advance the increment in IoCallDriver, so the driver below gets this same location,
// with the completion routine that the driver above set in it.
void IoSkipCurrentIrpStackLocation(IRP* irp) { --irp->current; }

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *IoGetCurrentIrpStackLocation(irp);
  // The copied routine belongs to the driver above; kept here, it would run twice on completion.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// Must come after IoCopyCurrentIrpStackLocationToNext, which clears the routine, and before
// IoCallDriver, which moves the stack on. The three flags are ignored: the routine runs on
// success, error and cancellation alike.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, BOOLEAN, BOOLEAN,
                            BOOLEAN) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
}

void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  ++irp->current;
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  location->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[location->MajorFunction];
  // Completed here so that the routines above still run. The request may be freed by then, so the
  // status is returned as a constant.
  if (!dispatch) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

void IoCompleteRequest(IRP* irp, int) {
  // Walks up the stack: each location holds the routine that the driver above it set.
  while (irp->current >= 1) {
    size_t location = irp->current;
    IO_STACK_LOCATION& here = irp->stack[location];
    bool pending = here.Control & SL_PENDING_RETURNED;
    PIO_COMPLETION_ROUTINE routine = here.CompletionRoutine;
    void* context = here.Context;
    // Moved up before the call, so a routine finds its own driver's location current. From
    // location 2, the routine stored there runs with current at 1 and the device of slot 1.
    irp->current = location - 1;
    irp->PendingReturned = pending;
    if (routine) {
      // The routine has taken the request over and may have freed it, so it is not touched again.
      // A later IoCompleteRequest goes on from the current location.
      if (routine(irp->stack[location - 1].DeviceObject, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
        return;
    } else if (pending && location - 1 >= 1) {
      // Without a routine the pending mark is carried up here; a routine that wants it passed on
      // must mark it itself, from PendingReturned.
      irp->stack[location - 1].Control |= SL_PENDING_RETURNED;
    }
  }
  // Taken out first: the callback may free the request.
  auto done = std::move(irp->onCompleted);
  irp->onCompleted = nullptr;
  if (done) done(irp);
}

void IoAcquireCancelSpinLock(KIRQL* irql) {
  cancelLock().lock();
  KeRaiseIrql(DISPATCH_LEVEL, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  KeLowerIrql(irql);
  cancelLock().unlock();
}

// The exchange is atomic, so a driver and IoCancelIrp never both get the same routine. Null back
// means that none was set or that the other side took it.
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
  return irp->CancelRoutine.exchange(routine);
}

BOOLEAN IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken: a driver that sets its routine and then reads Cancel cannot
  // miss the cancellation.
  irp->Cancel = 1;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return 0;
  }
  // The level that the routine has to hand to IoReleaseCancelSpinLock.
  irp->CancelIrql = irql;
  // The routine releases the cancel spin lock itself.
  routine(irp->stack[irp->current].DeviceObject, irp);
  return 1;
}

// ---- power manager

void PoStartNextPowerIrp(IRP*) {}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }

POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  POWER_STATE previous;
  if (type == SystemPowerState) {
    previous.SystemState = device->systemPower;
    device->systemPower = state.SystemState;
  } else {
    previous.DeviceState = device->devicePower;
    device->devicePower = state.DeviceState;
  }
  return previous;
}

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE done, void* context, IRP** out) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(device);
  IRP* irp = IoAllocateIrp(top->StackSize);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = state;
  // The callback gets the device that the caller named, not the top of its stack. It runs before
  // the free because it is given a pointer into the request.
  irp->onCompleted = [device, minor, state, done, context](IRP* finished) {
    if (done) done(device, minor, state, context, &finished->IoStatus);
    IoFreeIrp(finished);
  };
  // Stored before the call, since the request may be completed and freed inside it.
  if (out) *out = irp;
  IoCallDriver(top, irp);
  return STATUS_PENDING;
}

}  // namespace plat::kernel
