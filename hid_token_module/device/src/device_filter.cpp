/*
 * Splits a device filter into its comma-separated fields, and the HID field into patterns
 * separated by '|'.
 */
#include "hiddev/device_filter.h"

namespace hiddev {
namespace {

// Successive tokens as a standard tokenizer gives them: runs of separators are skipped.
std::vector<std::string> tokens(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == separator) ++at;
    if (at >= text.size()) break;
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string trimLeft(const std::string& s) {
  size_t at = s.find_first_not_of(" \t");
  return at == std::string::npos ? std::string() : s.substr(at);
}

}  // namespace

int split_device_filter(const std::string& filter, device_filter_fields& out) {
  // Cleared first, so a failed split leaves the fields empty.
  out = {};
  std::string copy = filter.substr(0, kDeviceFilterMax - 1);
  // Runs of commas collapse, so a field cannot be left empty: "a,,b" gives the volume "a", the
  // usb_id "b" and no hid.
  std::vector<std::string> fields = tokens(copy, ',');
  if (fields.empty()) return 1;
  if (fields.size() < 2) return 2;
  for (size_t i = 0; i < fields.size() && i < 3; ++i)
    if (fields[i].size() > kFilterFieldMax) return 3;
  out.volume = fields[0];
  out.usb_id = fields[1];
  // Leading blanks go only when there are three or more fields: "a, b" gives the usb_id " b",
  // while "a, b, c" gives "b". Fields past the third are ignored.
  if (fields.size() >= 3) {
    out.volume = trimLeft(out.volume);
    out.usb_id = trimLeft(out.usb_id);
    out.hid = trimLeft(fields[2]);
  }
  return 0;
}

std::vector<std::string> split_hid_patterns(const std::string& hid_field) {
  std::vector<std::string> out = tokens(hid_field, '|');
  if (out.size() > kHidPatternsMax) out.resize(kHidPatternsMax);
  return out;
}

}  // namespace hiddev
