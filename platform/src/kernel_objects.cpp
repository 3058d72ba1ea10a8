// Counted kernel objects and their handles, named events, device objects and their stacks, and device
// interfaces of the kernel stand-in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

#include "kernel_internal.h"

namespace plat::kernel {

using namespace detail;

ObjectTable& detail::table() {
  static ObjectTable* t = new ObjectTable;  // outlives every detached system thread
  return *t;
}

// The caller's own references are counted in refs from the start. An entry already under this
// address is replaced.
void detail::registerObject(const void* object, int refs, std::function<void()> destroy) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  t.objects[object] = ObjectEntry{refs, std::move(destroy)};
}

// False means either that references remain or that the object is not in the table. After true the
// entry and its destroyer are gone, so the caller has to dispose of the object itself.
bool detail::dropReference(const void* object) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto o = t.objects.find(object);
  if (o == t.objects.end() || --o->second.refs > 0) return false;
  t.objects.erase(o);
  return true;
}

// ---- objects and handles

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, void*, KPROCESSOR_MODE, void** object, void*) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto h = t.handles.find(handle);
  if (h == t.handles.end()) return STATUS_INVALID_HANDLE;
  // This reference is the caller's own, apart from the handle's: the object outlives ZwClose until
  // ObDereferenceObject gives it back.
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
    // Moved out so that it can run after the lock is released. A named event's destroyer locks the
    // table again, which would deadlock on this non-recursive mutex.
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
    // File and object handles are drawn from the same counter, so a value is in one map at most
    // and the order of the two lookups does not matter.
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
  // The handle's reference is dropped outside the block above because ObDereferenceObject takes
  // the same lock. Other references keep the object alive.
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

// Open files are not counted here, since they have no object entry; openHandles includes them.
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
// Finds or makes the event under the name, and gives it a new handle either way. The one reference
// added belongs to that handle, not to the returned pointer: after ZwClose the pointer is good
// only if someone else holds a reference. An event found keeps its own type, and the type asked
// for is ignored.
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
    // Entered directly, not through registerObject, because the table lock is already held here.
    t.objects[event] = ObjectEntry{1, [event, key] {
                                     {
                                       auto& tab = table();
                                       std::lock_guard<std::mutex> l(tab.m);
                                       auto named = tab.namedEvents.find(key);
                                       // Between the last reference going and this destroyer
                                       // running, another thread may have made a new event under
                                       // the same name. Comparing the pointers keeps that newer
                                       // entry in place.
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

// Never makes an event. The reference it adds has no handle behind it, so the caller gives it back
// with ObDereferenceObject.
PKEVENT openNamedEvent(const std::wstring& name) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto found = t.namedEvents.find(name);
  if (found == t.namedEvents.end() || !t.objects.count(found->second)) return nullptr;
  ++t.objects[found->second].refs;
  return found->second;
}

// ---- devices

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, const UNICODE_STRING*, ULONG type, ULONG,
                        BOOLEAN, DEVICE_OBJECT** device) {
  auto* d = new DEVICE_OBJECT;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->extensionStorage.assign(extensionSize, 0);
  // Points into extensionStorage, so that storage must keep its size for the device's whole life.
  d->DeviceExtension = extensionSize ? d->extensionStorage.data() : nullptr;
  // New devices go to the head of the driver's list, so walking NextDevice meets the latest one
  // first.
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  // This first reference is the one IoDeleteDevice drops.
  registerObject(d, 1, [d] { delete d; });
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  // Walking the links rather than the devices lets the head and a later entry be unhooked by the
  // same assignment.
  DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
  while (*link && *link != device) link = &(*link)->NextDevice;
  if (*link) *link = device->NextDevice;
  device->NextDevice = nullptr;
  // Others may still hold references, so the memory can outlast this call; the mark makes
  // IoAttachDeviceToDeviceStack refuse the device as a base meanwhile.
  device->deleted = true;
  ObDereferenceObject(device);
}

// Attaches to the top of target's stack, not to target itself. With B already on A, attaching C to
// A puts C on B and returns B, and B is what IoDetachDevice needs later to undo it.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(target);
  if (!top || top->deleted) return nullptr;
  top->AttachedDevice = source;
  source->lowerDevice = top;
  source->StackSize = top->StackSize + 1;
  return top;
}

// Takes the lower device of the pair and clears both directions of the link. The upper device
// keeps its StackSize.
void IoDetachDevice(DEVICE_OBJECT* lower) {
  if (lower->AttachedDevice) lower->AttachedDevice->lowerDevice = nullptr;
  lower->AttachedDevice = nullptr;
}

// Gives the device itself when nothing is attached, and null for null. No reference is added to
// the result.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// ---- device interfaces

bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string guidText(const GUID& g) {
  // The text takes 38 characters and its terminator: 32 digits, four dashes and two braces.
  char text[40];
  snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {
// Has a lock of its own, apart from the object table's. Devices are held here as bare pointers
// without a reference, so forgetDeviceInterfaces has to clear them before an address can be used
// again.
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

// Registering the same device and class again returns the path made the first time. The caller
// owns the string in each case and frees it with RtlFreeUnicodeString.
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
  // One number serves all interface classes of a device: the first device gets 0000 for each of
  // its classes, the next one 0001.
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
    // Only real changes are counted: enabling twice and then disabling leaves one enable and one
    // disable. The old state must be compared before the next line overwrites it.
    if (e.enabled != (enable != 0)) (enable ? e.enableCount : e.disableCount)++;
    e.enabled = enable != 0;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Returns copies, so later state changes do not show in them, and the caller can walk them without
// the lock.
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
  // The pointer is only compared, never followed, so the device may already be gone.
  auto& t = interfaces();
  std::lock_guard<std::mutex> lock(t.m);
  t.entries.erase(std::remove_if(t.entries.begin(), t.entries.end(),
                                 [pdo](const DeviceInterfaceInfo& e) { return e.pdo == pdo; }),
                  t.entries.end());
  // nextInstance is not turned back: a device registered later at the same address gets a fresh
  // number and so a new path.
  t.instance.erase(pdo);
}

}  // namespace plat::kernel
