/*
 * Hosts one driver and plays the part of the I/O and PnP managers for it: it builds IRPs, sends
 * them to the top of a device stack and waits for their completion. DeviceManager loads the
 * driver, gives it a physical device from the root bus per node, and turns PnP, power and open
 * calls into requests through sendAndWait. DeviceHandle sends device control requests and hands
 * back an IoRequest. Sender and completion callback share one IoRequest::State under its mutex,
 * because completion may come from another thread. A driver must be loaded before devices are
 * added, and the destructor removes the nodes before it unloads the driver.
 */
#include "plat/devicemanager.h"

#include <algorithm>
#include <cstring>

namespace plat::kernel {

// ---- the root bus: the physical devices under root-enumerated drivers

namespace {

// Switches of one physical device, kept in its device extension. A set failStart is used up by the
// next start, while answerLater holds until it is changed.
struct PdoExtension {
  bool failStart;
  bool answerLater;
};

// Completes the request from another thread, as a bus that answers later does.
NTSTATUS completeLater(IRP* irp, NTSTATUS status) {
  // Marked before the thread starts, because from then on the IRP can be completed and released at
  // any moment. The thread gets its own copy of the status, as this call has returned by then.
  IoMarkIrpPending(irp);
  std::thread([irp, status] {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }).detach();
  return STATUS_PENDING;
}

// The bottom of the stack for PnP: nothing lies below to pass the IRP to, so it is completed here,
// either at once or from another thread.
NTSTATUS rootPnp(DEVICE_OBJECT* device, IRP* irp) {
  auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      irp->IoStatus.Status = ext->failStart ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
      // Makes the failure last for one start: the first answers STATUS_UNSUCCESSFUL, a retry
      // STATUS_SUCCESS.
      ext->failStart = false;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_QUERY_CAPABILITIES:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;  // left as the sender set it
  }
  // Read before completion, since the IRP may be gone once IoCompleteRequest has run.
  NTSTATUS status = irp->IoStatus.Status;
  if (ext->answerLater) return completeLater(irp, status);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS rootPower(DEVICE_OBJECT* device, IRP* irp) {
  // Has to come before the IRP is completed, while its stack location is still valid.
  PoStartNextPowerIrp(irp);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = irp->IoStatus.Status;
  if (static_cast<PdoExtension*>(device->DeviceExtension)->answerLater) return completeLater(irp, status);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Completes with the status already in the IRP, so what the sender or a driver above stored there
// becomes the result.
NTSTATUS rootComplete(DEVICE_OBJECT*, IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Built on first use, once even with several threads, and never deleted, so root devices can point
// to it for the life of the process.
DRIVER_OBJECT* rootDriver() {
  static DRIVER_OBJECT* root = [] {
    auto* d = new DRIVER_OBJECT;
    d->name = "\\Driver\\Root";
    d->MajorFunction[IRP_MJ_PNP] = rootPnp;
    d->MajorFunction[IRP_MJ_POWER] = rootPower;
    d->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = rootComplete;
    return d;
  }();
  return root;
}

}  // namespace

// ---- requests in flight

struct IoRequest::State {
  // Owned by the state and freed with it, so the IRP stays valid while anyone still holds the
  // state.
  IRP* irp = nullptr;
  std::vector<UCHAR> buffer;  // the system buffer
  ULONG outputLength = 0;
  // Guards done and the results below, which the completion callback writes together.
  mutable std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  size_t information = 0;
  std::vector<UCHAR> output;
  ~State() { IoFreeIrp(irp); }
};

IoRequest::IoRequest() : state_(std::make_shared<State>()) {}

// A request dropped in flight is cancelled and given ten seconds to finish. If it takes longer the
// destructor returns anyway, and the callback's own reference keeps the buffer alive for the late
// completion.
IoRequest::~IoRequest() {
  if (!state_ || completed()) return;
  cancel();
  wait(10000);
}

// A negative timeout waits without limit, and zero just polls. Returns false when time runs out.
// Testing done in the predicate covers a completion that came before the wait as well as spurious
// wakeups.
bool IoRequest::wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->m);
  auto ready = [this] { return state_->done; };
  if (timeoutMs < 0) {
    state_->cv.wait(lock, ready);
    return true;
  }
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

bool IoRequest::completed() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->done;
}

// Cancelling is a request to the driver, so wait for completion afterwards. The mutex is free
// again when IoCancelIrp is called, because a cancel routine may complete the IRP on this thread
// and the callback then takes that mutex.
void IoRequest::cancel() {
  if (!completed()) IoCancelIrp(state_->irp);
}

// Gives STATUS_PENDING until the completion callback has run.
NTSTATUS IoRequest::status() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->status;
}

size_t IoRequest::information() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->information;
}

std::vector<UCHAR> IoRequest::output() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->output;
}

namespace {

// Builds a request for the top of a stack; `setup` fills the first driver's stack location.
template <typename Setup>
std::shared_ptr<IoRequest::State> buildRequest(DEVICE_OBJECT* top, Setup setup) {
  auto state = std::make_shared<IoRequest::State>();
  // Sized by the top device's StackSize so that there is a stack location for each driver the IRP
  // passes.
  state->irp = IoAllocateIrp(top->StackSize);
  setup(state.get(), IoGetNextIrpStackLocation(state->irp));
  // The callback holds a reference of its own, so the state survives even when the sender has let
  // go of it.
  state->irp->onCompleted = [state](IRP* irp) {
    std::lock_guard<std::mutex> lock(state->m);
    state->status = irp->IoStatus.Status;
    state->information = irp->IoStatus.Information;
    // The I/O manager copies back what the driver reports, never more than the caller's buffer.
    size_t n = std::min<size_t>(state->information, state->outputLength);
    // With outputLength 4 and a driver that reports 16 bytes, n is 4. ioctlAsync makes the buffer
    // at least outputLength long, so the range stays inside it.
    if (!state->buffer.empty()) state->output.assign(state->buffer.begin(), state->buffer.begin() + n);
    state->done = true;
    state->cv.notify_all();
  };
  return state;
}

// Blocks without a timeout until the stack completes the IRP. Pointers placed in the stack
// location by `more` therefore need to live just as long as this call.
NTSTATUS sendAndWait(DEVICE_OBJECT* top, UCHAR major, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION*)>& more = nullptr) {
  auto state = buildRequest(top, [&](IoRequest::State*, IO_STACK_LOCATION* location) {
    location->MajorFunction = major;
    location->MinorFunction = minor;
    if (more) more(location);
  });
  // The return value may be STATUS_PENDING, so the final status is taken from the state once done
  // is set.
  IoCallDriver(top, state->irp);
  std::unique_lock<std::mutex> lock(state->m);
  state->cv.wait(lock, [&] { return state->done; });
  return state->status;
}

}  // namespace

// ---- open devices

DeviceHandle::~DeviceHandle() {
  // The driver must see the close while the reference taken in open still holds the device.
  sendAndWait(device_, IRP_MJ_CLOSE, 0);
  ObDereferenceObject(device_);
}

std::unique_ptr<IoRequest> DeviceHandle::ioctlAsync(ULONG code, const std::vector<UCHAR>& input,
                                                    ULONG outputLength) {
  std::unique_ptr<IoRequest> request(new IoRequest);
  request->state_ = buildRequest(device_, [&](IoRequest::State* state, IO_STACK_LOCATION* location) {
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = code;
    location->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    state->outputLength = outputLength;
    // Input and output share one buffer, sized for the larger of the two. With 4 bytes in and 16
    // out it has 16, the last 12 zero. It must not be resized once SystemBuffer points into it.
    state->buffer.assign(std::max<size_t>(input.size(), outputLength), 0);
    std::copy(input.begin(), input.end(), state->buffer.begin());
    state->irp->AssociatedIrp.SystemBuffer = state->buffer.empty() ? nullptr : state->buffer.data();
  });
  // The starting status, which stands if a driver completes the request without setting its own.
  request->state_->irp->IoStatus.Status = STATUS_SUCCESS;
  IoCallDriver(device_, request->state_->irp);
  return request;
}

// The output is copied whether or not the request succeeded, so look at the returned status first.
NTSTATUS DeviceHandle::ioctl(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength,
                             std::vector<UCHAR>* output) {
  auto request = ioctlAsync(code, input, outputLength);
  request->wait(-1);
  if (output) *output = request->output();
  return request->status();
}

// Sends a second create to the open device without making another handle or taking another
// reference.
NTSTATUS DeviceHandle::createAgain() { return sendAndWait(device_, IRP_MJ_CREATE, 0); }

// ---- the manager

DeviceManager::~DeviceManager() {
  // Takes the newest node first. The driver stays loaded until the list is empty, since its own
  // dispatch routines handle the removals.
  while (!nodes_.empty()) {
    int id = nodes_.back().id;
    pnp(id, IRP_MN_REMOVE_DEVICE);
    dropNode(id);  // when the driver left it behind
  }
  unloadDriver();
}

// Imported libraries are initialised in list order before the driver's entry runs, as the driver
// may call them from there. A second load is refused while a driver is present.
NTSTATUS DeviceManager::loadDriver(const DriverImage& image) {
  if (driver_) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
  size_t initialised = 0;
  for (; initialised < image.imports.size(); ++initialised) {
    const auto& import = image.imports[initialised];
    NTSTATUS status = import.initialize ? import.initialize(&registryPath) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
      // Undoes just the imports that succeeded, last first. If the third fails, initialised is 2
      // and the loop unloads entries 1 and 0.
      while (initialised-- > 0)
        if (image.imports[initialised].unload) image.imports[initialised].unload();
      return status;
    }
  }
  driver_ = std::make_unique<DRIVER_OBJECT>();
  driver_->name = "\\Driver\\" + image.name;
  NTSTATUS status = image.entry(driver_.get(), &registryPath);
  if (!NT_SUCCESS(status)) {
    driver_.reset();
    for (auto i = image.imports.rbegin(); i != image.imports.rend(); ++i)
      if (i->unload) i->unload();
    return status;
  }
  // Kept only after success, because unloadDriver needs the import list to undo the load.
  image_ = image;
  return status;
}

// Goes in the reverse order of loading: the driver first, then its imports from last to first.
// Does nothing when no driver is loaded.
void DeviceManager::unloadDriver() {
  if (!driver_) return;
  if (driver_->DriverUnload) driver_->DriverUnload(driver_.get());
  driver_.reset();
  for (auto i = image_.imports.rbegin(); i != image_.imports.rend(); ++i)
    if (i->unload) i->unload();
  image_ = DriverImage{};
}

NTSTATUS DeviceManager::addDevice(const std::string& hardwareId, int* node) {
  if (!driver_ || !driver_->DriverExtension->AddDevice) return STATUS_NO_SUCH_DEVICE;
  DEVICE_OBJECT* pdo = nullptr;
  IoCreateDevice(rootDriver(), sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &pdo);
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  int id = nextNode_++;
  // Listed before AddDevice runs, so a failure can be cleaned up through dropNode like a normal
  // removal.
  nodes_.push_back(Node{id, hardwareId, pdo});
  NTSTATUS status = driver_->DriverExtension->AddDevice(driver_.get(), pdo);
  if (!NT_SUCCESS(status)) {
    dropNode(id);
    return status;
  }
  // Written on success only, and ids come from a counter that dropping a node does not turn back.
  if (node) *node = id;
  return status;
}

NTSTATUS DeviceManager::pnp(int node, UCHAR minor) {
  Node* n = find(node);
  if (!n) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = sendAndWait(IoGetAttachedDevice(n->pdo), IRP_MJ_PNP, minor);
  // The node goes whatever status the stack returned, so its id is invalid after a remove request.
  if (minor == IRP_MN_REMOVE_DEVICE) dropNode(node);
  return status;
}

// The drivers fill the caller's structure directly. The root bus reports success without writing
// to it, so set its fields beforehand.
NTSTATUS DeviceManager::queryCapabilities(int node, DEVICE_CAPABILITIES* capabilities) {
  Node* n = find(node);
  if (!n) return STATUS_NO_SUCH_DEVICE;
  return sendAndWait(
      IoGetAttachedDevice(n->pdo), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
      [capabilities](IO_STACK_LOCATION* l) { l->Parameters.DeviceCapabilities.Capabilities = capabilities; });
}

NTSTATUS DeviceManager::sendPower(int node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  Node* n = find(node);
  if (!n) return STATUS_NO_SUCH_DEVICE;
  return sendAndWait(IoGetAttachedDevice(n->pdo), IRP_MJ_POWER, minor, [type, state](IO_STACK_LOCATION* l) {
    l->Parameters.Power.Type = type;
    l->Parameters.Power.State = state;
  });
}

NTSTATUS DeviceManager::setSystemPower(int node, SYSTEM_POWER_STATE state) {
  // POWER_STATE is a union, so the member set here must match the type passed along.
  POWER_STATE s;
  s.SystemState = state;
  return sendPower(node, IRP_MN_SET_POWER, SystemPowerState, s);
}

NTSTATUS DeviceManager::querySystemPower(int node, SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  return sendPower(node, IRP_MN_QUERY_POWER, SystemPowerState, s);
}

NTSTATUS DeviceManager::setDevicePower(int node, DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  return sendPower(node, IRP_MN_SET_POWER, DevicePowerState, s);
}

void DeviceManager::failNextStart(int node) {
  if (Node* n = find(node)) static_cast<PdoExtension*>(n->pdo->DeviceExtension)->failStart = true;
}

void DeviceManager::answerLater(int node, bool later) {
  if (Node* n = find(node)) static_cast<PdoExtension*>(n->pdo->DeviceExtension)->answerLater = later;
}

DEVICE_OBJECT* DeviceManager::physicalDevice(int node) const {
  const Node* n = find(node);
  return n ? n->pdo : nullptr;
}

// Looked up afresh on each call, because the top changes as drivers attach and detach.
DEVICE_OBJECT* DeviceManager::topDevice(int node) const {
  const Node* n = find(node);
  return n ? IoGetAttachedDevice(n->pdo) : nullptr;
}

std::string DeviceManager::hardwareId(int node) const {
  const Node* n = find(node);
  return n ? n->hardwareId : std::string();
}

// Unlike open, this also matches interfaces that are disabled.
std::string DeviceManager::hardwareIdOf(const std::string& interfacePath) const {
  for (const auto& n : nodes_)
    for (const auto& info : deviceInterfacesOf(n.pdo))
      if (info.path == interfacePath) return n.hardwareId;
  return {};
}

std::vector<int> DeviceManager::nodes() const {
  std::vector<int> ids;
  for (const auto& n : nodes_) ids.push_back(n.id);
  return ids;
}

NTSTATUS DeviceManager::open(const std::string& interfacePath, std::unique_ptr<DeviceHandle>* handle) {
  for (const auto& n : nodes_) {
    for (const auto& info : deviceInterfacesOf(n.pdo)) {
      if (!info.enabled || info.path != interfacePath) continue;
      DEVICE_OBJECT* top = IoGetAttachedDevice(n.pdo);
      // Taken before the create is sent so the device can't vanish under it. A failed create gives
      // it back at once, otherwise the DeviceHandle does so when destroyed.
      ObReferenceObject(top);
      NTSTATUS status = sendAndWait(top, IRP_MJ_CREATE, 0);
      if (!NT_SUCCESS(status)) {
        ObDereferenceObject(top);
        return status;
      }
      handle->reset(new DeviceHandle(top));
      return status;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The pointer leads into nodes_, so don't use it after a node has been added or dropped.
DeviceManager::Node* DeviceManager::find(int node) {
  for (auto& n : nodes_)
    if (n.id == node) return &n;
  return nullptr;
}

const DeviceManager::Node* DeviceManager::find(int node) const {
  for (const auto& n : nodes_)
    if (n.id == node) return &n;
  return nullptr;
}

// Interfaces are looked up by physical device, so they are forgotten before that device is
// deleted. An unknown id is ignored, which makes a repeated call harmless.
void DeviceManager::dropNode(int node) {
  Node* n = find(node);
  if (!n) return;
  DEVICE_OBJECT* pdo = n->pdo;
  forgetDeviceInterfaces(pdo);
  IoDeleteDevice(pdo);
  nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [node](const Node& x) { return x.id == node; }),
               nodes_.end());
}

}  // namespace plat::kernel
