// User-space stand-in for the kernel services the reader drivers call: device objects and stacks, IRPs
// with their completion and cancellation, plug-and-play and power requests, device interfaces, spin
// locks, events, named kernel objects, system threads, pool and the few file calls of the export driver.
//
// The shapes follow what a WDM driver expects, so driver code reads as it would on its own system. The
// "kernel" lives in the process: named objects, the cancel spin lock and the device-interface table are
// process-wide. What a plug-and-play manager and an I/O manager do for a driver (adding a device, sending
// the start, opening a device and sending it requests) is in plat/devicemanager.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::kernel {

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void*;
using KIRQL = UCHAR;
using KPRIORITY = int32_t;

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Status codes, one table: name, value.
#define PLAT_KERNEL_STATUS_TABLE(X)              \
  X(STATUS_SUCCESS, 0x00000000)                  \
  X(STATUS_PENDING, 0x00000103)                  \
  X(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016) \
  X(STATUS_UNSUCCESSFUL, 0xC0000001)             \
  X(STATUS_NOT_IMPLEMENTED, 0xC0000002)          \
  X(STATUS_INVALID_PARAMETER, 0xC000000D)        \
  X(STATUS_NO_SUCH_DEVICE, 0xC000000E)           \
  X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010)   \
  X(STATUS_END_OF_FILE, 0xC0000011)              \
  X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)         \
  X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)    \
  X(STATUS_DELETE_PENDING, 0xC0000056)           \
  X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)   \
  X(STATUS_DEVICE_DATA_ERROR, 0xC000009C)        \
  X(STATUS_DEVICE_NOT_READY, 0xC00000A3)         \
  X(STATUS_NOT_SUPPORTED, 0xC00000BB)            \
  X(STATUS_CANCELLED, 0xC0000120)                \
  X(STATUS_DEVICE_BUSY, 0x80000011)              \
  X(STATUS_INVALID_HANDLE, 0xC0000008)           \
  X(STATUS_ACCESS_DENIED, 0xC0000022)            \
  X(STATUS_IO_DEVICE_ERROR, 0xC0000185)          \
  X(STATUS_DEVICE_PROTOCOL_ERROR, 0xC0000186)    \
  X(STATUS_UNRECOGNIZED_MEDIA, 0xC0000014)       \
  X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)

#define PLAT_KERNEL_STATUS_CONST(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value);
PLAT_KERNEL_STATUS_TABLE(PLAT_KERNEL_STATUS_CONST)
#undef PLAT_KERNEL_STATUS_CONST

// Name of a status for logs and test messages ("0x..." for one outside the table).
std::string statusName(NTSTATUS status);

// Interrupt request levels: only the two the drivers tell apart.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL irql);

// ---- strings and debug output

struct UNICODE_STRING {
  USHORT Length = 0;  // bytes, without a terminator
  USHORT MaximumLength = 0;
  wchar_t* Buffer = nullptr;
};
using PUNICODE_STRING = UNICODE_STRING*;

// Points the string at a constant text (not copied, nothing to free).
void RtlInitUnicodeString(UNICODE_STRING* dst, const wchar_t* src);
// Frees a string that the stand-in allocated (interface names).
void RtlFreeUnicodeString(UNICODE_STRING* s);
std::wstring toWString(const UNICODE_STRING& s);
// Kernel names here are ASCII; anything else becomes '?'.
std::string toAscii(const std::wstring& s);

// Debug output of drivers, kept (the last 1000 lines) in a list that tests read.
void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> debugLines();
void clearDebugLines();

// ---- pool

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePoolWithTag(void* p, ULONG tag);
void ExFreePool(void* p);
// Pool blocks not yet freed (tests check that a removed device leaves none).
size_t poolBlocksInUse();
// Makes one allocation fail: the one after `succeeding` more that succeed (tests of the out-of-pool paths).
void failPoolAllocation(int succeeding);

// ---- spin locks, events, threads

struct KSPIN_LOCK {
  std::mutex m;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  EVENT_TYPE type = NotificationEvent;
  bool signaled = false;
  std::mutex m;
  std::condition_variable cv;
};
using PKEVENT = KEVENT*;
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state.
int32_t KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
int32_t KeReadStateEvent(KEVENT* event);

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PKSTART_ROUTINE = void (*)(void* context);

enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
struct LARGE_INTEGER {
  int64_t QuadPart = 0;
};
// Waits on an event or a thread. A null timeout waits for ever; otherwise a negative value in
// 100-nanosecond units. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
NTSTATUS KeWaitForSingleObject(KEVENT* event, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout);
NTSTATUS KeWaitForSingleObject(KTHREAD* thread, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout);

struct OBJECT_ATTRIBUTES {
  const UNICODE_STRING* ObjectName = nullptr;
  ULONG Attributes = 0;
};
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* a, const UNICODE_STRING* name, ULONG attributes,
                                       HANDLE, void*) {
  a->ObjectName = name;
  a->Attributes = attributes;
}

constexpr ULONG THREAD_ALL_ACCESS = 0x1FFFFF;
NTSTATUS PsCreateSystemThread(HANDLE* handle, ULONG access, OBJECT_ATTRIBUTES* attributes, HANDLE process,
                              void* clientId, PKSTART_ROUTINE start, void* context);
// Ends the calling system thread (never returns).
[[noreturn]] void PsTerminateSystemThread(NTSTATUS status);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
// System threads still running (tests check that a removed device leaves none).
size_t systemThreadsRunning();
// Makes the next PsCreateSystemThread fail (tests of the out-of-resources paths).
void failNextSystemThread();

// ---- objects and handles
// Every kernel object (event, thread, device) is counted: handles and references keep it alive.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG access, void* type, KPROCESSOR_MODE mode,
                                   void** object, void* info);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
NTSTATUS ZwClose(HANDLE handle);
// Kernel objects alive (events, threads, devices) and open handles.
size_t kernelObjectsAlive();
size_t openHandles();

// Creates or opens the named synchronization event (not signalled when created) and a handle to it.
PKEVENT IoCreateSynchronizationEvent(const UNICODE_STRING* name, HANDLE* handle);
// The named event if it exists (a reference the caller releases with ObDereferenceObject), else null.
PKEVENT openNamedEvent(const std::wstring& name);

// ---- devices, drivers, IRPs

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT*, IRP*);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT*, DEVICE_OBJECT*);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT*);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT*, IRP*);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT*, IRP*, void*);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_SMARTCARD = 0x31;
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
  return (type << 16) | (access << 14) | (function << 2) | method;
}

constexpr ULONG DO_BUFFERED_IO = 0x4;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;

enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

struct DEVICE_CAPABILITIES {
  USHORT Size = sizeof(DEVICE_CAPABILITIES);
  USHORT Version = 1;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved : 14;
  ULONG Address = 0;
  ULONG UINumber = 0;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum] = {};
  SYSTEM_POWER_STATE SystemWake = PowerSystemUnspecified;
  DEVICE_POWER_STATE DeviceWake = PowerDeviceUnspecified;
  ULONG D1Latency = 0;
  ULONG D2Latency = 0;
  ULONG D3Latency = 0;
  DEVICE_CAPABILITIES()
      : DeviceD1(0),
        DeviceD2(0),
        LockSupported(0),
        EjectSupported(0),
        Removable(0),
        DockDevice(0),
        UniqueID(0),
        SilentInstall(0),
        RawDeviceOK(0),
        SurpriseRemovalOK(0),
        WakeFromD0(0),
        WakeFromD1(0),
        WakeFromD2(0),
        WakeFromD3(0),
        HardwareDisabled(0),
        NonDynamic(0),
        WarmEjectSupported(0),
        NoDisplayInUI(0),
        Reserved(0) {}
};
static_assert(sizeof(DEVICE_CAPABILITIES) >= 64, "the record a driver checks holds at least 64 bytes");

struct IO_STATUS_BLOCK {
  NTSTATUS Status = 0;
  ULONG_PTR Information = 0;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction = 0;
  UCHAR MinorFunction = 0;
  UCHAR Control = 0;  // SL_PENDING_RETURNED
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
    } DeviceIoControl{};
    struct {
      POWER_STATE_TYPE Type;
      POWER_STATE State;
    } Power{};
    struct {
      DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities{};
  } Parameters;
  DEVICE_OBJECT* DeviceObject = nullptr;
  PIO_COMPLETION_ROUTINE CompletionRoutine = nullptr;
  void* Context = nullptr;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
constexpr UCHAR SL_PENDING_RETURNED = 0x01;

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  struct {
    void* SystemBuffer = nullptr;
  } AssociatedIrp;
  BOOLEAN Cancel = 0;  // read and written under the cancel spin lock
  BOOLEAN PendingReturned = 0;
  std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
  KIRQL CancelIrql = 0;  // what a cancel routine passes to IoReleaseCancelSpinLock

  // Stand-in's own part. Location 0 belongs to whoever sent the request; drivers use 1 and below.
  std::vector<IO_STACK_LOCATION> stack;
  size_t current = 0;
  std::function<void(IRP*)> onCompleted;  // called once, when completion reaches the sender
};

// Allocates a request with room for a stack of that many devices (freed with IoFreeIrp).
IRP* IoAllocateIrp(size_t stackSize);
void IoFreeIrp(IRP* irp);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoSkipCurrentIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
void IoMarkIrpPending(IRP* irp);
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
constexpr int IO_NO_INCREMENT = 0;
void IoCompleteRequest(IRP* irp, int priorityBoost);
// Cancels the request: its cancel routine, if any, runs with the cancel spin lock held.
BOOLEAN IoCancelIrp(IRP* irp);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);

struct DRIVER_EXTENSION {
  PDRIVER_ADD_DEVICE AddDevice = nullptr;
};

struct DRIVER_OBJECT {
  std::string name;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  DRIVER_EXTENSION extension;
  DRIVER_EXTENSION* DriverExtension = &extension;
  PDRIVER_UNLOAD DriverUnload = nullptr;
  DEVICE_OBJECT* DeviceObject = nullptr;  // first of this driver's devices (linked by NextDevice)
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject = nullptr;
  DEVICE_OBJECT* NextDevice = nullptr;
  DEVICE_OBJECT* AttachedDevice = nullptr;  // the device above this one in its stack
  DEVICE_OBJECT* lowerDevice = nullptr;     // stand-in's own: the device below
  void* DeviceExtension = nullptr;
  ULONG DeviceType = 0;
  ULONG Flags = 0;
  size_t StackSize = 1;
  bool deleted = false;
  // Power states set with PoSetPowerState (tests read them).
  SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  std::vector<UCHAR> extensionStorage;
};

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, const UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** device);
// Marks the device deleted; its memory goes with its last reference.
void IoDeleteDevice(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lower);
// The top of the stack that holds the device.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);

// Device interfaces: symbolic links of a class registered on a physical device object.
struct GUID {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);
std::string guidText(const GUID& g);  // "{50dd5230-ba8a-11d1-bf5d-0000f805f530}"
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* classGuid, const UNICODE_STRING* reference,
                                   UNICODE_STRING* symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicLinkName, BOOLEAN enable);

struct DeviceInterfaceInfo {
  std::string path;
  GUID classGuid;
  DEVICE_OBJECT* pdo;
  bool enabled;
  int enableCount;   // transitions to enabled
  int disableCount;  // transitions to disabled, as interface removal notices go out
};
// Registered interfaces of a class (enabled only, or all of them).
std::vector<DeviceInterfaceInfo> deviceInterfaces(const GUID& classGuid, bool enabledOnly);
// Interfaces registered on one physical device.
std::vector<DeviceInterfaceInfo> deviceInterfacesOf(const DEVICE_OBJECT* pdo);
// Drops the interfaces of a physical device that goes away.
void forgetDeviceInterfaces(const DEVICE_OBJECT* pdo);

// Power manager.
void PoStartNextPowerIrp(IRP* irp);
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT*, UCHAR minor, POWER_STATE, void* context,
                                         IO_STATUS_BLOCK* status);
// Sends a power request to the top of the device's stack; the completion function runs when it ends.
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE done, void* context, IRP** irp);

// ---- files (paths "\??\<drive>:\<name>", with each drive mapped to a folder)

// Folder that stands for a drive letter; tests point "c" at a temporary folder.
void setDriveFolder(char drive, const std::string& folder);
std::string driveFolder(char drive);

constexpr ULONG FILE_READ_DATA = 0x0001;
constexpr ULONG FILE_WRITE_DATA = 0x0002;
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
NTSTATUS ZwCreateFile(HANDLE* handle, ULONG access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER* allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG disposition, ULONG options, void* eaBuffer, ULONG eaLength);
NTSTATUS ZwReadFile(HANDLE handle, HANDLE event, void* apc, void* apcContext, IO_STATUS_BLOCK* status,
                    void* buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key);
NTSTATUS ZwWriteFile(HANDLE handle, HANDLE event, void* apc, void* apcContext, IO_STATUS_BLOCK* status,
                     const void* buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key);

}  // namespace plat::kernel
