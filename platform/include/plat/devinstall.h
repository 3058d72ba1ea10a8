// Device installation stand-in: the device tree, driver packages (INF files) and the driver store.
//
// Devices are keys of the registry stand-in, as Windows keeps them: the local machine's
// "SYSTEM\\CurrentControlSet\\Enum\\<enumerator>\\<device>\\<instance>", whose path below "Enum" is the
// device's instance ID. Values: "HardwareID" (multi-string), "ClassGUID", "Class", "Driver" (the driver
// package's name in the INF store once a driver is installed), "Registered" ("1" once registered) and
// "InUse" ("1" while the device's driver has it open, so that removing or updating it needs a restart).
// A device is present, with an interface of its setup class, once a driver is installed for it; the
// smart-card reader setup class and reader interface class share one GUID.
//
// Driver packages are INF files: [Version] names the setup class (Class=, ClassGuid=), and the package
// serves the hardware IDs that it names. The INF store is the folder "inf" of plat::systemDir(); packages
// copied into it are named "oem<N>.inf". Errors are errno values.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// No device has the hardware ID.
constexpr int kNoMatchingDevice = ENODEV;
// The driver package does not serve the hardware ID.
constexpr int kNoDriverForDevice = ENOPKG;

struct DeviceRecord {
  std::string instanceId;
  std::optional<std::string> hardwareIds;  // raw multi-string; nothing when the property is unset
  std::string classGuid;
  std::string className;
  std::string driver;
  bool inUse = false;
};

// Present devices with an interface of this class, in instance-ID order.
std::vector<DeviceRecord> presentDevices(const std::string& interfaceClassGuid);
// Every registered device, present or not.
std::vector<DeviceRecord> allDevices();

struct InfClass {
  std::string guid;
  std::string name;
};

// The setup class of a driver package. 0, ENOENT when the file is missing, EINVAL when its [Version]
// section names no class.
int infClass(const std::string& infPath, InfClass& out);
// The same of a package's text: 0 or EINVAL.
int infClassOfText(const std::string& text, InfClass& out);
// True when the package's text (comments left out) names the hardware ID, in any case.
bool infNamesHardwareId(const std::string& text, const std::string& hardwareId);

// A device being created. It stays in the tree only once registered; otherwise it goes with the object.
class NewDevice {
 public:
  NewDevice() = default;
  ~NewDevice();
  NewDevice(const NewDevice&) = delete;
  NewDevice& operator=(const NewDevice&) = delete;

  // Creates a root-enumerated device of the class with a generated instance ID
  // ("ROOT\\<CLASS NAME>\\<nnnn>").
  int create(const InfClass& cls);
  int setHardwareIds(const std::string& multiString);
  int registerDevice();
  const std::string& instanceId() const { return instanceId_; }

 private:
  std::string instanceId_;
  bool registered_ = false;
};

// Installs the package's driver on every registered device whose hardware IDs hold hardwareId (any
// case); restartNeeded tells whether one of them was in use. 0, ENOENT (no package file),
// kNoDriverForDevice, kNoMatchingDevice, or an errno value.
int updateDriverForDevices(const std::string& hardwareId, const std::string& infPath, bool& restartNeeded);

// Copies a driver package into the INF store, reusing a stored copy with the same content.
int copyOemInf(const std::string& infPath, std::string* storedName = nullptr);
std::string infStoreDir();

// Removes a device from the tree; restartNeeded when it was in use. 0, ENOENT, or an errno value.
int removeDevice(const std::string& instanceId, bool& restartNeeded);
// Marks a device as open by its driver (or no longer).
int setDeviceInUse(const std::string& instanceId, bool inUse);

}  // namespace plat
