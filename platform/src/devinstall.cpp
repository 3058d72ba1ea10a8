/*
 * Keeps device records in the registry and driver INFs in a store directory, and ties the two
 * together. A device is a key three levels below Enum, and its state is in string values such as
 * Registered, Driver and InUse. NewDevice creates such a key, takes the hardware ids and then
 * registers it; until that last step the listing functions skip it. updateDriverForDevices checks
 * an INF, stores it through copyOemInf and writes the stored name into each matching device.
 * Functions returning int give 0 on success and an error code otherwise.
 */
#include "plat/devinstall.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "plat/fileops.h"
#include "plat/registry.h"
#include "plat/settings.h"

namespace plat {
namespace {

constexpr const char* kEnum = "SYSTEM\\CurrentControlSet\\Enum";
constexpr RegistryHive kHive = RegistryHive::LocalMachine;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips quotes along with white space, so a quoted INF value compares equal to a bare one. Text
// made only of these characters becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\""), e = s.find_last_not_of(" \t\r\n\"");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string deviceKey(const std::string& instanceId) { return std::string(kEnum) + "\\" + instanceId; }

// A missing value reads as empty, so callers can't tell the two apart.
std::string value(const std::string& key, const char* name) {
  return registryGetValue(kHive, key, name).value_or(std::string());
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The strings of a multi-string.
std::vector<std::string> splitMulti(const std::string& m) {
  // Stops at the first empty string, which marks the end: "A\0B\0\0" gives A and B. A last string
  // without its terminator is still taken.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < m.size()) {
    size_t end = m.find('\0', start);
    if (end == std::string::npos) end = m.size();
    if (end == start) break;
    out.push_back(m.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Walks enumerator, device and instance keys. With presentOnly set, a record also needs a driver
// and a matching class GUID, compared without regard to case; otherwise classGuid is not used.
std::vector<DeviceRecord> devices(bool presentOnly, const std::string& classGuid) {
  std::vector<DeviceRecord> out;
  for (const auto& enumerator : registrySubkeys(kHive, kEnum)) {
    std::string ek = std::string(kEnum) + "\\" + enumerator;
    for (const auto& dev : registrySubkeys(kHive, ek)) {
      for (const auto& inst : registrySubkeys(kHive, ek + "\\" + dev)) {
        DeviceRecord r;
        r.instanceId = enumerator + "\\" + dev + "\\" + inst;
        std::string key = deviceKey(r.instanceId);
        // Leaves out devices that NewDevice has created but not yet registered.
        if (value(key, "Registered") != "1") continue;
        // Read without the value helper so that an absent list stays distinct from an empty one.
        r.hardwareIds = registryGetValue(kHive, key, "HardwareID");
        r.classGuid = value(key, "ClassGUID");
        r.className = value(key, "Class");
        r.driver = value(key, "Driver");
        r.inUse = value(key, "InUse") == "1";
        if (presentOnly && (r.driver.empty() || lower(r.classGuid) != lower(classGuid))) continue;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// Text of an INF without its comments.
std::string infText(const std::string& raw) {
  std::string out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    size_t semi = line.find(';');
    // Every line gets a newline here, even an unterminated last one, and infClassOfText relies on
    // that. Without a semicolon, semi is npos and the whole line is kept.
    out += line.substr(0, semi) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<DeviceRecord> presentDevices(const std::string& interfaceClassGuid) {
  return devices(true, interfaceClassGuid);
}

std::vector<DeviceRecord> allDevices() { return devices(false, {}); }

int infClass(const std::string& infPath, InfClass& out) {
  std::string raw;
  if (!readFile(infPath, raw)) return ENOENT;
  return infClassOfText(raw, out);
}

// Searches the whole text outside comments for the id as a substring, ignoring case, with no
// regard to sections.
bool infNamesHardwareId(const std::string& raw, const std::string& hardwareId) {
  return infText(lower(raw)).find(lower(hardwareId)) != std::string::npos;
}

// Takes Class and ClassGUID from the version section, and the last one wins if a key is repeated.
// Both must be non-empty, or the result is EINVAL and `out` is left untouched.
int infClassOfText(const std::string& raw, InfClass& out) {
  std::string text = infText(raw), section;
  InfClass c;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      // For "[Version]" the bracket is at 8, so 7 characters from position 1 give "Version",
      // lowered for the comparison below.
      section = lower(trim(line.substr(1, line.find(']') - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (section != "version" || eq == std::string::npos) continue;
    std::string k = lower(trim(line.substr(0, eq))), v = trim(line.substr(eq + 1));
    if (k == "class") c.name = v;
    if (k == "classguid") c.guid = v;
  }
  if (c.name.empty() || c.guid.empty()) return EINVAL;
  out = c;
  return 0;
}

// Rolls back a device that was created but never registered, so an abandoned installation leaves
// no key behind.
NewDevice::~NewDevice() {
  if (!instanceId_.empty() && !registered_) registryDeleteKey(kHive, deviceKey(instanceId_));
}

// Builds the device part of the id from the class name, so "My Class" becomes MY_CLASS, and takes
// the first free instance from 0000 to 9999. ENOSPC means that all are in use.
int NewDevice::create(const InfClass& cls) {
  std::string device;
  for (char ch : cls.name)
    device += static_cast<char>(std::isalnum(static_cast<unsigned char>(ch)) ? std::toupper(ch) : '_');
  if (device.empty()) return EINVAL;
  std::string parent = std::string(kEnum) + "\\ROOT\\" + device;
  for (int n = 0; n < 10000; ++n) {
    char inst[8];
    std::snprintf(inst, sizeof inst, "%04d", n);
    if (registryKeyExists(kHive, parent + "\\" + inst)) continue;
    std::string id = "ROOT\\" + device + "\\" + inst;
    if (int rc = registryCreateKey(kHive, deviceKey(id))) return rc;
    // Set as soon as the key exists, so the destructor can remove it if one of the writes below
    // fails.
    instanceId_ = id;
    if (int rc = registrySetValue(kHive, deviceKey(id), "ClassGUID", cls.guid)) return rc;
    return registrySetValue(kHive, deviceKey(id), "Class", cls.name);
  }
  return ENOSPC;
}

// Needs a successful create first, otherwise EBADF. The string is stored as given and split again
// when a driver is matched.
int NewDevice::setHardwareIds(const std::string& multiString) {
  if (instanceId_.empty()) return EBADF;
  return registrySetValue(kHive, deviceKey(instanceId_), "HardwareID", multiString);
}

int NewDevice::registerDevice() {
  if (instanceId_.empty()) return EBADF;
  if (int rc = registrySetValue(kHive, deviceKey(instanceId_), "Registered", "1")) return rc;
  // Set after the write has succeeded; on failure the destructor still deletes the key.
  registered_ = true;
  return 0;
}

std::string infStoreDir() { return systemDir() + "/inf"; }

int copyOemInf(const std::string& infPath, std::string* storedName) {
  std::string content;
  if (!readFile(infPath, content)) return ENOENT;
  std::error_code ec;
  std::filesystem::create_directories(infStoreDir(), ec);
  if (ec) return ec.value();
  // The search goes through all the names even after finding a gap, since an identical copy may
  // sit behind it. If oem0.inf is missing and oem1.inf has the same content, oem1.inf is reused
  // and nothing is copied.
  int freeSlot = -1;
  for (int n = 0; n < 10000; ++n) {
    std::string name = "oem" + std::to_string(n) + ".inf", existing;
    if (!readFile(infStoreDir() + "/" + name, existing)) {
      if (freeSlot < 0) freeSlot = n;
      continue;
    }
    if (existing == content) {
      if (storedName) *storedName = name;
      return 0;
    }
  }
  if (freeSlot < 0) return ENOSPC;
  std::string name = "oem" + std::to_string(freeSlot) + ".inf";
  if (int rc = copyFileReplace(infPath, infStoreDir() + "/" + name)) return rc;
  if (storedName) *storedName = name;
  return 0;
}

// All checks on the INF and the devices come before the first change, so a bad file or an unknown
// id leaves store and registry alone. If a later registry write fails, devices already handled
// keep the new driver.
int updateDriverForDevices(const std::string& hardwareId, const std::string& infPath, bool& restartNeeded) {
  restartNeeded = false;
  std::string raw;
  if (!readFile(infPath, raw)) return ENOENT;
  InfClass cls;
  if (int rc = infClassOfText(raw, cls)) return rc;
  if (!infNamesHardwareId(raw, hardwareId)) return kNoDriverForDevice;
  std::vector<DeviceRecord> matches;
  for (auto& d : allDevices()) {
    for (const auto& id : splitMulti(d.hardwareIds.value_or(std::string())))
      if (lower(id) == lower(hardwareId)) {
        matches.push_back(d);
        // A device that lists the id twice is still added once.
        break;
      }
  }
  if (matches.empty()) return kNoMatchingDevice;
  std::string stored;
  if (int rc = copyOemInf(infPath, &stored)) return rc;
  for (const auto& d : matches) {
    if (int rc = registrySetValue(kHive, deviceKey(d.instanceId), "Driver", stored)) return rc;
    // One device in use is enough to ask for a restart.
    if (d.inUse) restartNeeded = true;
  }
  return 0;
}

int removeDevice(const std::string& instanceId, bool& restartNeeded) {
  restartNeeded = false;
  std::string key = deviceKey(instanceId);
  if (!registryKeyExists(kHive, key)) return ENOENT;
  // Read before the deletion, because the flag goes with the key.
  restartNeeded = value(key, "InUse") == "1";
  return registryDeleteKey(kHive, key);
}

int setDeviceInUse(const std::string& instanceId, bool inUse) {
  // Readers compare with "1", so "0" and a missing value both mean not in use.
  return registrySetValue(kHive, deviceKey(instanceId), "InUse", inUse ? "1" : "0");
}

}  // namespace plat
