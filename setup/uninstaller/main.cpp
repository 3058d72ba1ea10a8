// Reader uninstaller: removes the virtual reader devices that the installer created.
#include "plat/devinstall.h"
#include "setup/readers.h"

namespace {

enum Result : int { kDone = 0, kRestart = 1, kFailed = 2 };

int removeReaderDevice(const plat::DeviceRecord& device) {
  if (device.instanceId.empty()) return kDone;
  bool restart = false;
  if (plat::removeDevice(device.instanceId, restart) != 0) return kFailed;
  return restart ? kRestart : kDone;
}

// The result of the last device removed; 0 when there was none.
int removeVirtualReaders() {
  int result = kDone;
  for (const auto& d : setup::ourReaders()) result = removeReaderDevice(d);
  return result;
}

}  // namespace

int main() { return removeVirtualReaders(); }
