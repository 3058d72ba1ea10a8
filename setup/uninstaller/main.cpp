// Reader uninstaller: removes the virtual reader devices that the installer created.
#include "plat/arguments.h"
#include "plat/devinstall.h"
#include "setup/readers.h"
#include "setup/tooling.h"

namespace {

constexpr const char* kUsage =
    "Usage: Tovelin_Unistaller [--help]\n"
    "Removes the virtual reader devices \"Tovelin\\TovelinVCR\" that Tovelin_Installer created; other\n"
    "devices of the reader class stay.\n"
    "Settings: VELMORIN_REGISTRY_DIR (device tree).\n"
    "Exit codes: 0 done (or nothing to remove), 1 a restart is needed, 2 the last removal failed.\n";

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

int main(int argc, char** argv) {
  if (int status = plat::readArguments(argc, argv, kUsage); status >= 0) return status;
  return removeVirtualReaders();
}
