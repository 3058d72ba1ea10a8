// The virtual reader devices that the reader installer makes and the uninstaller removes.
#pragma once

#include <vector>

#include "plat/devinstall.h"

namespace setup {

constexpr const char* kReaderHardwareId = "Tovelin\\TovelinVCR";
constexpr const char* kReaderInterfaceClass = "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

// True when the device's first hardware ID is ours. A device whose hardware IDs cannot be read is
// some other driver's: counting it would leave a reader missing, removing it would take a stranger's.
bool isOurReader(const plat::DeviceRecord& device);

// The present reader-class devices that are ours, in instance-ID order.
std::vector<plat::DeviceRecord> ourReaders();

}  // namespace setup
