// Reader uninstaller: removes the virtual reader devices that the installer created.
#include <string>

#include "plat/devinstall.h"

namespace {

enum Result : int { kDone = 0, kRestart = 1, kFailed = 2 };

constexpr const char* kReaderHardwareId = "Tovelin\\TovelinVCR";
constexpr const char* kReaderInterfaceClass = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

int removeReaderDevice(const plat::DeviceRecord& device) {
  if (device.instanceId.empty()) return kDone;
  bool restart = false;
  if (plat::removeDevice(device.instanceId, restart) != 0) return kFailed;
  return restart ? kRestart : kDone;
}

// The result of the last device removed; 0 when there was none.
int removeVirtualReaders() {
  const std::string want = std::string(kReaderHardwareId) + '\0';
  int result = kDone;
  for (const auto& d : plat::presentDevices(kReaderInterfaceClass)) {
    // A device whose hardware IDs cannot be read goes too.
    if (d.hardwareIds && d.hardwareIds->compare(0, want.size(), want) != 0) continue;
    result = removeReaderDevice(d);
  }
  return result;
}

}  // namespace

int main() { return removeVirtualReaders(); }
