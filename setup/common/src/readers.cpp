#include "setup/readers.h"

#include <string>

namespace setup {

bool isOurReader(const plat::DeviceRecord& device) {
  if (!device.hardwareIds) return false;
  // The first ID with its terminating zero, so that "Tovelin\TovelinVCR2" is not taken for ours.
  const std::string want = std::string(kReaderHardwareId) + '\0';
  return device.hardwareIds->compare(0, want.size(), want) == 0;
}

std::vector<plat::DeviceRecord> ourReaders() {
  std::vector<plat::DeviceRecord> out;
  for (auto& d : plat::presentDevices(kReaderInterfaceClass))
    if (isOurReader(d)) out.push_back(std::move(d));
  return out;
}

}  // namespace setup
