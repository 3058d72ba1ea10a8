// Names of simulated devices: ids that serve as file stems in the device folder, and instance parts of
// interface paths.
#pragma once

#include <string>

namespace simdev {

// 1 to 64 letters, digits, "_" and "-".
bool validDeviceId(const std::string& id);
// A stable instance part for an id, in the shape Windows gives instance ids: "<level>&xxxxxxxx&0&0000".
std::string instanceFor(const std::string& id, int level);

}  // namespace simdev
