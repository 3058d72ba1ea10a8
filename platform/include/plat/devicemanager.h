// The plug-and-play and I/O manager side of the kernel stand-in (plat/kernel.h): loads a driver, creates
// root-enumerated devices under it, sends them plug-and-play and power requests, opens their device
// interfaces and sends device-control requests, as the system does for a real driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plat/kernel.h"

namespace plat::kernel {

// A kernel export driver (a library that a driver imports): initialised before and unloaded after it.
struct ExportDriverImage {
  std::string name;
  NTSTATUS (*initialize)(UNICODE_STRING* registryPath) = nullptr;
  NTSTATUS (*unload)() = nullptr;
};

struct DriverImage {
  std::string name;
  NTSTATUS (*entry)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) = nullptr;
  std::vector<ExportDriverImage> imports;
};

// A request on its way through a device stack. The sender keeps it until it completes.
class IoRequest {
 public:
  ~IoRequest();
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  // True once the request completed (waits at most timeoutMs; negative: for ever).
  bool wait(int timeoutMs);
  bool completed() const;
  void cancel();
  NTSTATUS status() const;
  size_t information() const;
  // The output the driver returned (at most the declared output length).
  std::vector<UCHAR> output() const;

  struct State;

 private:
  friend class DeviceManager;
  friend class DeviceHandle;
  IoRequest();
  std::shared_ptr<State> state_;
};

// An open device (IRP_MJ_CREATE succeeded); closed (IRP_MJ_CLOSE) when it goes.
class DeviceHandle {
 public:
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Sends a METHOD_BUFFERED device-control request and waits for it.
  NTSTATUS ioctl(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength, std::vector<UCHAR>* output);
  // Sends one and returns it in flight.
  std::unique_ptr<IoRequest> ioctlAsync(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength);
  // Sends another IRP_MJ_CREATE to the same device, as a second open of it would.
  NTSTATUS createAgain();
  DEVICE_OBJECT* device() const { return device_; }

 private:
  friend class DeviceManager;
  explicit DeviceHandle(DEVICE_OBJECT* device) : device_(device) {}
  DEVICE_OBJECT* device_;  // referenced
};

class DeviceManager {
 public:
  DeviceManager() = default;
  // Removes the devices still present and unloads the driver.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Initialises the driver's imports, then runs its entry.
  NTSTATUS loadDriver(const DriverImage& image);
  void unloadDriver();
  DRIVER_OBJECT* driver() { return driver_.get(); }

  // Creates a root-enumerated physical device and runs the driver's add-device routine on it. The
  // node number names the device in the other calls; on failure the physical device is gone again.
  NTSTATUS addDevice(const std::string& hardwareId, int* node);
  // Sends a plug-and-play request and waits for it. IRP_MN_REMOVE_DEVICE also deletes the physical device.
  NTSTATUS pnp(int node, UCHAR minor);
  NTSTATUS queryCapabilities(int node, DEVICE_CAPABILITIES* capabilities);
  NTSTATUS setSystemPower(int node, SYSTEM_POWER_STATE state);
  NTSTATUS querySystemPower(int node, SYSTEM_POWER_STATE state);
  NTSTATUS setDevicePower(int node, DEVICE_POWER_STATE state);
  // Makes the bus driver fail the next start of the node's physical device.
  void failNextStart(int node);
  // Makes the bus answer the node's plug-and-play and power requests later, from another thread.
  void answerLater(int node, bool later);

  DEVICE_OBJECT* physicalDevice(int node) const;
  DEVICE_OBJECT* topDevice(int node) const;
  std::string hardwareId(int node) const;
  // Hardware ID of the device behind a registered interface path; empty when none.
  std::string hardwareIdOf(const std::string& interfacePath) const;
  // Nodes still present.
  std::vector<int> nodes() const;

  // Opens a device by an enabled interface path (IRP_MJ_CREATE).
  NTSTATUS open(const std::string& interfacePath, std::unique_ptr<DeviceHandle>* handle);

 private:
  struct Node {
    int id;
    std::string hardwareId;
    DEVICE_OBJECT* pdo;
  };
  Node* find(int node);
  const Node* find(int node) const;
  NTSTATUS sendPower(int node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
  void dropNode(int node);

  std::unique_ptr<DRIVER_OBJECT> driver_;
  DriverImage image_;
  std::vector<Node> nodes_;
  int nextNode_ = 0;
};

}  // namespace plat::kernel
