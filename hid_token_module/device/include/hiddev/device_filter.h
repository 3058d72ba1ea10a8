// The device filter: "<volume-name pattern>,<USB id pattern>,<HID patterns separated by |>".
//
// Fields are the successive tokens of the text split at ",", so empty fields are skipped. Patterns
// are compared as given with lower-cased paths: only lower-case patterns can match.
#pragma once

#include <string>
#include <vector>

namespace hiddev {

inline constexpr size_t kDeviceFilterMax = 1024;  // bytes of the filter, terminator included
inline constexpr size_t kFilterFieldMax = 63;
inline constexpr size_t kHidPatternsMax = 12;

struct device_filter_fields {
  std::string volume;  // matched against mass-storage interface paths, or sent to the pipe service
  std::string usb_id;  // kept, used by no discovery
  std::string hid;     // HID patterns
};

// 0 ok; 1 no first field, 2 no second field (the discovery then finds nothing); 3 a field longer than
// 63 characters, which is refused rather than cut to a shorter, wider pattern. A missing third field
// is an empty one; with a third field, leading blanks and tabs are cut from all three.
int split_device_filter(const std::string& filter, device_filter_fields& out);

// The non-empty HID patterns of the third field, at most 12 (later ones are not used).
std::vector<std::string> split_hid_patterns(const std::string& hid_field);

}  // namespace hiddev
