#include "plat/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>

namespace plat::kernel {

std::string statusName(NTSTATUS status) {
  switch (status) {
#define PLAT_KERNEL_STATUS_CASE(name, value) \
  case name:                                 \
    return #name;
    PLAT_KERNEL_STATUS_TABLE(PLAT_KERNEL_STATUS_CASE)
#undef PLAT_KERNEL_STATUS_CASE
    case STATUS_TIMEOUT:
      return "STATUS_TIMEOUT";
  }
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local KTHREAD* currentThread = nullptr;

// One table for every counted object and handle; destroyers run outside its lock.
struct ObjectEntry {
  int refs = 0;
  std::function<void()> destroy;
};

struct ObjectTable {
  std::mutex m;
  std::map<const void*, ObjectEntry> objects;
  std::map<HANDLE, void*> handles;  // handle -> object (kernel objects)
  std::map<HANDLE, int> files;      // handle -> file descriptor
  std::map<std::wstring, KEVENT*> namedEvents;
  uintptr_t nextHandle = 4;

  HANDLE newHandleLocked() {
    nextHandle += 4;
    return reinterpret_cast<HANDLE>(nextHandle);
  }
};

ObjectTable& table() {
  static ObjectTable* t = new ObjectTable;  // outlives every detached system thread
  return *t;
}

void registerObject(const void* object, int refs, std::function<void()> destroy) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  t.objects[object] = ObjectEntry{refs, std::move(destroy)};
}

// Drops one reference without running the destroyer; true when it was the last one.
bool dropReference(const void* object) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto o = t.objects.find(object);
  if (o == t.objects.end() || --o->second.refs > 0) return false;
  t.objects.erase(o);
  return true;
}

struct DebugLog {
  std::mutex m;
  std::vector<std::string> lines;
};
DebugLog& debugLog() {
  static DebugLog* d = new DebugLog;
  return *d;
}

struct Pool {
  std::mutex m;
  std::map<void*, ULONG> blocks;
  int failAfter = -1;  // allocations still to succeed before one fails; negative: none fails
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::mutex& cancelLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return currentIrql; }
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  *oldIrql = currentIrql;
  currentIrql = newIrql;
}
void KeLowerIrql(KIRQL irql) { currentIrql = irql; }

// ---- strings and debug output

void RtlInitUnicodeString(UNICODE_STRING* dst, const wchar_t* src) {
  dst->Buffer = const_cast<wchar_t*>(src);
  dst->Length = src ? static_cast<USHORT>(wcslen(src) * sizeof(wchar_t)) : 0;
  dst->MaximumLength = src ? static_cast<USHORT>(dst->Length + sizeof(wchar_t)) : 0;
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  delete[] s->Buffer;
  *s = UNICODE_STRING{};
}

std::wstring toWString(const UNICODE_STRING& s) {
  if (!s.Buffer) return {};
  return std::wstring(s.Buffer, s.Length / sizeof(wchar_t));
}

std::string toAscii(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

namespace {
UNICODE_STRING allocUnicode(const std::string& text) {
  UNICODE_STRING s;
  s.Buffer = new wchar_t[text.size() + 1];
  for (size_t i = 0; i < text.size(); ++i) s.Buffer[i] = static_cast<unsigned char>(text[i]);
  s.Buffer[text.size()] = 0;
  s.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(wchar_t));
  return s;
}
}  // namespace

void DbgPrint(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  if (d.lines.size() >= 1000) d.lines.erase(d.lines.begin());
  d.lines.emplace_back(text);
}

std::vector<std::string> debugLines() {
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  return d.lines;
}

void clearDebugLines() {
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  d.lines.clear();
}

// ---- pool

void* ExAllocatePoolWithTag(POOL_TYPE, size_t bytes, ULONG tag) {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  if (p.failAfter >= 0 && p.failAfter-- == 0) return nullptr;
  void* block = malloc(bytes ? bytes : 1);
  if (block) p.blocks[block] = tag;
  return block;
}

void ExFreePoolWithTag(void* block, ULONG) { ExFreePool(block); }

void ExFreePool(void* block) {
  if (!block) return;
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.blocks.erase(block);
  }
  free(block);
}

size_t poolBlocksInUse() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  return p.blocks.size();
}

void failPoolAllocation(int succeeding) {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  p.failAfter = succeeding;
}

// ---- spin locks and events

void KeInitializeSpinLock(KSPIN_LOCK*) {}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  lock->m.lock();
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
  KeLowerIrql(oldIrql);
  lock->m.unlock();
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(event->m);
  event->type = type;
  event->signaled = state != 0;
}

int32_t KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
  std::lock_guard<std::mutex> lock(event->m);
  bool previous = event->signaled;
  event->signaled = true;
  if (event->type == SynchronizationEvent)
    event->cv.notify_one();
  else
    event->cv.notify_all();
  return previous ? 1 : 0;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(event->m);
  event->signaled = false;
}

int32_t KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(event->m);
  return event->signaled ? 1 : 0;
}

namespace {
template <typename Ready>
NTSTATUS waitOn(std::mutex& m, std::condition_variable& cv, const LARGE_INTEGER* timeout, Ready ready) {
  std::unique_lock<std::mutex> lock(m);
  if (!timeout) {
    cv.wait(lock, ready);
    return STATUS_SUCCESS;
  }
  // Relative timeouts only (negative, 100 ns units), as the drivers use them.
  auto span = std::chrono::microseconds(timeout->QuadPart < 0 ? -timeout->QuadPart / 10 : 0);
  return cv.wait_for(lock, span, ready) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(KEVENT* event, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  return waitOn(event->m, event->cv, timeout, [event] {
    if (!event->signaled) return false;
    if (event->type == SynchronizationEvent) event->signaled = false;
    return true;
  });
}

// ---- system threads

struct KTHREAD {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<KPRIORITY> priority{8};
};

namespace {
std::atomic<size_t> threadsRunning{0};
std::atomic<bool> failThread{false};
struct ThreadExit {};
}  // namespace

NTSTATUS KeWaitForSingleObject(KTHREAD* thread, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  return waitOn(thread->m, thread->cv, timeout, [thread] { return thread->done; });
}

NTSTATUS PsCreateSystemThread(HANDLE* handle, ULONG, OBJECT_ATTRIBUTES*, HANDLE, void*, PKSTART_ROUTINE start,
                              void* context) {
  if (failThread.exchange(false)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* t = new KTHREAD;
  // One reference for the handle, one that the running thread drops when it ends.
  registerObject(t, 2, [t] {
    if (t->thread.joinable()) {
      if (t->thread.get_id() == std::this_thread::get_id())
        t->thread.detach();
      else
        t->thread.join();
    }
    delete t;
  });
  {
    auto& tab = table();
    std::lock_guard<std::mutex> lock(tab.m);
    *handle = tab.newHandleLocked();
    tab.handles[*handle] = t;
  }
  ++threadsRunning;
  try {
    t->thread = std::thread([t, start, context] {
      currentThread = t;
      try {
        start(context);
      } catch (const ThreadExit&) {
      }
      // Counted out before anyone hears of the end, so that a waiter sees the thread gone.
      --threadsRunning;
      bool last = dropReference(t);
      {
        std::lock_guard<std::mutex> lock(t->m);
        t->done = true;
        t->cv.notify_all();
      }
      if (last) {
        t->thread.detach();
        delete t;
      }
    });
  } catch (...) {
    --threadsRunning;
    ZwClose(*handle);
    ObDereferenceObject(t);
    *handle = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS) { throw ThreadExit{}; }

PKTHREAD KeGetCurrentThread() { return currentThread; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  return thread ? thread->priority.exchange(priority) : 0;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread ? thread->priority.load() : 0; }

size_t systemThreadsRunning() { return threadsRunning.load(); }

void failNextSystemThread() { failThread = true; }

// ---- objects and handles

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, void*, KPROCESSOR_MODE, void** object, void*) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto h = t.handles.find(handle);
  if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
  ++t.objects[h->second].refs;
  *object = h->second;
  return STATUS_SUCCESS;
}

void ObReferenceObject(void* object) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto o = t.objects.find(object);
  if (o != t.objects.end()) ++o->second.refs;
}

void ObDereferenceObject(void* object) {
  std::function<void()> destroy;
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto o = t.objects.find(object);
    if (o == t.objects.end() || --o->second.refs > 0) return;
    destroy = std::move(o->second.destroy);
    t.objects.erase(o);
  }
  if (destroy) destroy();
}

NTSTATUS ZwClose(HANDLE handle) {
  void* object = nullptr;
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto f = t.files.find(handle);
    if (f != t.files.end()) {
      ::close(f->second);
      t.files.erase(f);
      return STATUS_SUCCESS;
    }
    auto h = t.handles.find(handle);
    if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
    object = h->second;
    t.handles.erase(h);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

size_t kernelObjectsAlive() {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.objects.size();
}

size_t openHandles() {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.handles.size() + t.files.size();
}

namespace {
PKEVENT createNamedEvent(const UNICODE_STRING* name, HANDLE* handle, EVENT_TYPE type) {
  if (!name || !name->Buffer || !handle) return nullptr;
  std::wstring key = toWString(*name);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  KEVENT* event;
  auto found = t.namedEvents.find(key);
  // An event whose last reference just went is on its way out: the name gets a new one.
  if (found != t.namedEvents.end() && t.objects.count(found->second)) {
    event = found->second;
    ++t.objects[event].refs;
  } else {
    event = new KEVENT;
    event->type = type;
    t.namedEvents[key] = event;
    t.objects[event] = ObjectEntry{1, [event, key] {
                                     {
                                       auto& tab = table();
                                       std::lock_guard<std::mutex> l(tab.m);
                                       auto named = tab.namedEvents.find(key);
                                       if (named != tab.namedEvents.end() && named->second == event)
                                         tab.namedEvents.erase(named);
                                     }
                                     delete event;
                                   }};
  }
  *handle = t.newHandleLocked();
  t.handles[*handle] = event;
  return event;
}
}  // namespace

PKEVENT IoCreateSynchronizationEvent(const UNICODE_STRING* name, HANDLE* handle) {
  return createNamedEvent(name, handle, SynchronizationEvent);
}

PKEVENT openNamedEvent(const std::wstring& name) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto found = t.namedEvents.find(name);
  if (found == t.namedEvents.end() || !t.objects.count(found->second)) return nullptr;
  ++t.objects[found->second].refs;
  return found->second;
}

// ---- IRPs

IRP* IoAllocateIrp(size_t stackSize) {
  auto* irp = new IRP;
  irp->stack.resize(stackSize + 1);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  return irp;
}

void IoFreeIrp(IRP* irp) { delete irp; }

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->stack.at(irp->current); }
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return &irp->stack.at(irp->current + 1); }
void IoSkipCurrentIrpStackLocation(IRP* irp) { --irp->current; }

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  *next = *IoGetCurrentIrpStackLocation(irp);
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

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
    irp->current = location - 1;
    irp->PendingReturned = pending;
    if (routine) {
      if (routine(irp->stack[location - 1].DeviceObject, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
        return;
    } else if (pending && location - 1 >= 1) {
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

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
  return irp->CancelRoutine.exchange(routine);
}

BOOLEAN IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = 1;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return 0;
  }
  irp->CancelIrql = irql;
  // The routine releases the cancel spin lock itself.
  routine(irp->stack[irp->current].DeviceObject, irp);
  return 1;
}

// ---- devices

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, const UNICODE_STRING*, ULONG type, ULONG,
                        BOOLEAN, DEVICE_OBJECT** device) {
  auto* d = new DEVICE_OBJECT;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->extensionStorage.assign(extensionSize, 0);
  d->DeviceExtension = extensionSize ? d->extensionStorage.data() : nullptr;
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  registerObject(d, 1, [d] { delete d; });
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
  while (*link && *link != device) link = &(*link)->NextDevice;
  if (*link) *link = device->NextDevice;
  device->NextDevice = nullptr;
  device->deleted = true;
  ObDereferenceObject(device);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(target);
  if (!top || top->deleted) return nullptr;
  top->AttachedDevice = source;
  source->lowerDevice = top;
  source->StackSize = top->StackSize + 1;
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* lower) {
  if (lower->AttachedDevice) lower->AttachedDevice->lowerDevice = nullptr;
  lower->AttachedDevice = nullptr;
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// ---- device interfaces

bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string guidText(const GUID& g) {
  char text[40];
  snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {
struct InterfaceTable {
  std::mutex m;
  std::vector<DeviceInterfaceInfo> entries;
  std::map<const DEVICE_OBJECT*, int> instance;  // physical device -> instance number
  int nextInstance = 0;
};
InterfaceTable& interfaces() {
  static InterfaceTable* t = new InterfaceTable;
  return *t;
}
}  // namespace

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* classGuid, const UNICODE_STRING*,
                                   UNICODE_STRING* symbolicLinkName) {
  if (!pdo || !classGuid || !symbolicLinkName) return STATUS_INVALID_PARAMETER;
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  for (auto& e : t.entries) {
    if (e.pdo == pdo && e.classGuid == *classGuid) {
      *symbolicLinkName = allocUnicode(e.path);
      return STATUS_SUCCESS;
    }
  }
  auto found = t.instance.find(pdo);
  int number = found != t.instance.end() ? found->second : (t.instance[pdo] = t.nextInstance++);
  char path[96];
  snprintf(path, sizeof path, "\\\\?\\root#smartcardreader#%04d#%s", number, guidText(*classGuid).c_str());
  t.entries.push_back(DeviceInterfaceInfo{path, *classGuid, pdo, false, 0, 0});
  *symbolicLinkName = allocUnicode(path);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicLinkName, BOOLEAN enable) {
  if (!symbolicLinkName || !symbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::string path = toAscii(toWString(*symbolicLinkName));
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  for (auto& e : t.entries) {
    if (e.path != path) continue;
    if (e.enabled != (enable != 0)) (enable ? e.enableCount : e.disableCount)++;
    e.enabled = enable != 0;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::vector<DeviceInterfaceInfo> deviceInterfaces(const GUID& classGuid, bool enabledOnly) {
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  std::vector<DeviceInterfaceInfo> out;
  for (auto& e : t.entries)
    if (e.classGuid == classGuid && (e.enabled || !enabledOnly)) out.push_back(e);
  return out;
}

std::vector<DeviceInterfaceInfo> deviceInterfacesOf(const DEVICE_OBJECT* pdo) {
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  std::vector<DeviceInterfaceInfo> out;
  for (auto& e : t.entries)
    if (e.pdo == pdo) out.push_back(e);
  return out;
}

// Dropped with their physical device (device manager).
void forgetDeviceInterfaces(const DEVICE_OBJECT* pdo) {
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  t.entries.erase(std::remove_if(t.entries.begin(), t.entries.end(),
                                 [pdo](const DeviceInterfaceInfo& e) { return e.pdo == pdo; }),
                  t.entries.end());
  t.instance.erase(pdo);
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
  irp->onCompleted = [device, minor, state, done, context](IRP* finished) {
    if (done) done(device, minor, state, context, &finished->IoStatus);
    IoFreeIrp(finished);
  };
  if (out) *out = irp;
  IoCallDriver(top, irp);
  return STATUS_PENDING;
}

// ---- files

namespace {
std::mutex driveMutex;
std::map<char, std::string> drives;

// "\??\c:\name" -> the drive's folder and the name; empty for anything else.
std::string hostPath(const std::wstring& name) {
  const std::wstring prefix = L"\\??\\";
  if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) return {};
  wchar_t letter = name[prefix.size()];
  if (name[prefix.size() + 1] != L':' || name[prefix.size() + 2] != L'\\') return {};
  if (!iswalpha(letter)) return {};
  std::string rest;
  for (size_t i = prefix.size() + 3; i < name.size(); ++i) {
    wchar_t c = name[i];
    if (c >= 0x80 || c == 0) return {};
    rest.push_back(c == L'\\' ? '/' : static_cast<char>(c));
  }
  // No way out of the drive's folder.
  if (rest.empty() || rest.find("..") != std::string::npos) return {};
  std::string folder = driveFolder(static_cast<char>(towlower(letter)));
  if (folder.empty()) return {};
  return folder + "/" + rest;
}
}  // namespace

void setDriveFolder(char drive, const std::string& folder) {
  std::lock_guard<std::mutex> lock(driveMutex);
  drives[static_cast<char>(tolower(drive))] = folder;
}

std::string driveFolder(char drive) {
  std::lock_guard<std::mutex> lock(driveMutex);
  auto d = drives.find(static_cast<char>(tolower(drive)));
  return d != drives.end() ? d->second : std::string("/var/lib/velmorin/drive_") + drive;
}

NTSTATUS ZwCreateFile(HANDLE* handle, ULONG access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER*, ULONG, ULONG, ULONG disposition, ULONG, void*, ULONG) {
  if (!handle || !attributes || !attributes->ObjectName || !status) return STATUS_INVALID_PARAMETER;
  std::string path = hostPath(toWString(*attributes->ObjectName));
  if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  int flags = O_CLOEXEC | O_NOFOLLOW;
  bool read = access & FILE_READ_DATA, write = access & FILE_WRITE_DATA;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (disposition == FILE_OPEN_IF) flags |= O_CREAT;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    status->Status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    return status->Status;
  }
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  *handle = t.newHandleLocked();
  t.files[*handle] = fd;
  status->Status = STATUS_SUCCESS;
  status->Information = 0;
  return STATUS_SUCCESS;
}

namespace {
int fileOf(HANDLE handle) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto f = t.files.find(handle);
  return f == t.files.end() ? -1 : f->second;
}
}  // namespace

NTSTATUS ZwReadFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                    LARGE_INTEGER* offset, ULONG*) {
  int fd = fileOf(handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  ssize_t n = pread(fd, buffer, length, offset ? offset->QuadPart : 0);
  status->Information = n > 0 ? n : 0;
  status->Status = n < 0                    ? STATUS_IO_DEVICE_ERROR
                   : (n == 0 && length > 0) ? STATUS_END_OF_FILE
                                            : STATUS_SUCCESS;
  return status->Status;
}

NTSTATUS ZwWriteFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, const void* buffer,
                     ULONG length, LARGE_INTEGER* offset, ULONG*) {
  int fd = fileOf(handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  ssize_t n = pwrite(fd, buffer, length, offset ? offset->QuadPart : 0);
  status->Information = n > 0 ? n : 0;
  status->Status = n == static_cast<ssize_t>(length) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  return status->Status;
}

}  // namespace plat::kernel
