// USB token devices: discovery, I/O and arrival/removal notifications.
//
// Paths are those Windows would give: HID and disk interface paths, and volume paths "\\?\E:".
// They compare case-insensitively, as on Windows. Two backends sit behind one interface: the
// simulator folder (plat/devicefolder.h, in plat::deviceDir()), which is what runs now, and a room
// for hidraw / SCSI generic devices (paths under /dev/), which openDevice() refuses until written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

enum class DeviceKind { Hid, Disk };

// Device interface classes, as SetupAPI names them (lower case).
inline constexpr const char* kHidInterfaceClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kCdromInterfaceClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// What a device publishes about itself.
struct DeviceDescription {
  std::string id;  // name in the device folder, without suffix
  DeviceKind kind = DeviceKind::Hid;
  std::string path;    // interface path
  std::string socket;  // full path of the device's socket
  uint16_t vid = 0, pid = 0;
  uint32_t inputReport = 0, outputReport = 0, featureReport = 0;  // sizes with report id
  uint32_t deviceNumber = 0;
  char drive = 0;  // upper-case letter of a disk's removable volume, 0 when none
  std::string serial;
  // Interface class (lower case); by kind when the description names none: HID, or disk.
  std::string interfaceClass;
};

struct HidInterfaceInfo {
  std::string path;
  uint16_t vid = 0, pid = 0;
};

struct DiskInterfaceInfo {
  std::string path;
  uint32_t deviceNumber = 0;
};

// Every device present now, in a stable order (by id).
std::vector<DeviceDescription> enumerateDevices();
std::vector<HidInterfaceInfo> enumerateHidInterfaces();
// Disk-class interfaces only (a CD-ROM is a disk device of another class).
std::vector<DiskInterfaceInfo> enumerateDiskInterfaces();
// Paths of the present interfaces of an interface class (compared case-insensitively), by id.
std::vector<std::string> enumerateInterfaces(const std::string& interfaceClass);
// Letters of the removable drives, as a GetLogicalDrives mask (bit n = letter 'A' + n).
uint32_t removableDriveMask();
// Letters of the CD-ROM drives (GetDriveType DRIVE_CDROM), the same way.
uint32_t cdromDriveMask();
// "\\?\E:" for 'E'.
std::string volumePath(char letter);

enum class DeviceAccess {
  None,  // a presence handle: the device must exist; no I/O
  ReadWrite,
};

enum class ReadStatus { Ok, Timeout, Cancelled, Failed };

// SCSI pass-through directions.
enum class ScsiDirection : uint8_t { None = 0, In = 1, Out = 2 };

struct ScsiResult {
  uint8_t status = 0xFF;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;
};

// One open handle on a device. Handles are independent connections: replies to a handle's output
// reports come back on that handle only.
class Device {
 public:
  virtual ~Device() = default;
  const DeviceDescription& description() const { return desc_; }
  // IOCTL_STORAGE_GET_DEVICE_NUMBER: disks and volumes only.
  std::optional<uint32_t> deviceNumber() const;

  // HID output report, report id first.
  virtual bool writeReport(const uint8_t* report, size_t length) = 0;
  // Next input report (report id first) within timeoutMs (negative: no limit). A report that
  // arrives after a time-out stays queued for the next read.
  virtual ReadStatus readReport(std::vector<uint8_t>& report, int timeoutMs) = 0;
  // Wakes a read in progress on another thread; it returns Cancelled. Later reads are unaffected.
  virtual void cancel() = 0;
  // HidD_FlushQueue: drops the input reports that arrived and were not read yet.
  virtual bool flushInput() { return true; }
  // False once the device has gone (unplugged) and this handle can no longer reach it.
  virtual bool connected() const { return true; }
  virtual bool setFeature(const uint8_t* report, size_t length) = 0;
  virtual bool getFeature(uint8_t reportId, uint32_t length, std::vector<uint8_t>& report) = 0;

  // Raw volume I/O at a byte offset.
  virtual bool blockWrite(uint64_t offset, const uint8_t* data, size_t length) = 0;
  virtual bool blockRead(uint64_t offset, uint32_t length, std::vector<uint8_t>& data) = 0;
  // IOCTL_SCSI_PASS_THROUGH; false when the request could not be delivered or answered in time.
  virtual bool scsi(ScsiDirection direction, const uint8_t* cdb, uint8_t cdbLength, uint32_t dataInLength,
                    const uint8_t* dataOut, size_t dataOutLength, int timeoutSeconds, ScsiResult& result) = 0;
  // The same, waiting at most timeoutMs for the answer; an answer that comes later is dropped, as
  // CancelIo drops the request.
  virtual bool scsiWithin(ScsiDirection direction, const uint8_t* cdb, uint8_t cdbLength,
                          uint32_t dataInLength, const uint8_t* dataOut, size_t dataOutLength, int timeoutMs,
                          ScsiResult& result) {
    return scsi(direction, cdb, cdbLength, dataInLength, dataOut, dataOutLength, (timeoutMs + 999) / 1000,
                result);
  }

 protected:
  DeviceDescription desc_;
};

// What a module that finds no token tells its user: the device folder it looked in and what lies there.
// "no token: the device folder F does not exist ...", "... F holds no device", or "... F holds N
// device(s), none of them a token of this module" (with devicesPresent, the number of devices found
// there, 0 to have it counted).
std::string noTokenText(size_t devicesPresent = 0);

// Opens an interface or volume path; null when no such device is present (or it refuses).
std::unique_ptr<Device> openDevice(const std::string& path, DeviceAccess access);

// Arrivals and removals in the device folder (inotify). Devices present at start() are not reported.
struct DeviceEvent {
  enum Kind { Arrival, Removal } kind = Arrival;
  DeviceDescription device;
};

class DeviceWatcher {
 public:
  DeviceWatcher();
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Starts watching the device folder. A folder that does not exist is not made (it belongs to what
  // serves the devices): it is looked for every half second, and what it holds when it comes arrives.
  bool start();
  // Next event within timeoutMs (negative: no limit); none on time-out or after stop().
  std::optional<DeviceEvent> next(int timeoutMs);
  // Makes a waiting next() return (from any thread); next() returns none from then on.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
