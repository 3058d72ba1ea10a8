// Finding tokens: HID interfaces by the filter's HID patterns, CD-ROM interfaces by its volume-name
// pattern (or, in a protected-mode process, the paths the proxy service reports), and the manager that
// keeps one transport per path with its arrival/removal state.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hiddev/device_base.h"

namespace hiddev {

inline constexpr size_t kDiscoverRows = 32;
inline constexpr size_t kFilterCopyMax = 255;  // characters of the filter a manager keeps

class device_discover {
 public:
  virtual ~device_discover() = default;
  // Appends the paths that match a filter field to rows (at most `room` of them); returns how many.
  virtual int discover(const std::string& field, std::vector<std::string>& rows, size_t room) = 0;
};

// Present HID interfaces whose lower-cased path contains one of the "|"-separated patterns; rows keep
// the path's own letter case.
class winhid_discover : public device_discover {
 public:
  int discover(const std::string& field, std::vector<std::string>& rows, size_t room) override;
};

// Present CD-ROM interfaces whose lower-cased path contains the pattern; rows hold the lower-cased path.
class windevice_discover : public device_discover {
 public:
  int discover(const std::string& field, std::vector<std::string>& rows, size_t room) override;
};

// The paths the proxy service reports for the pattern.
class winrpc_discover : public device_discover {
 public:
  int discover(const std::string& field, std::vector<std::string>& rows, size_t room) override;
};

class device_manager {
 public:
  using list = std::list<std::unique_ptr<device_base>>;

  device_manager() = default;
  device_manager(const device_manager&) = delete;
  device_manager& operator=(const device_manager&) = delete;

  // The paths of every token the filter names (at most 32): HID rows first, then the volume-name
  // field's. A filter with fewer than two fields, a field over 63 characters or a filter over 255
  // characters finds nothing.
  std::vector<std::string> discover(const std::string& filter);
  // Marks registered devices seen (0) or gone (2), registers new paths (1), and returns the number of
  // paths found; gone and fresh take the counts.
  int enumerate(int* gone, int* fresh, const std::string& filter);
  // enumerate, keeping the number found as the device count.
  int refresh(const std::string& filter);
  // Deletes every device in state 2; returns how many.
  int prune();
  // Unlinks and deletes a registered device; false when it is not registered.
  bool remove(device_base* device);
  bool registered(const device_base* device) const;

  list& devices() { return devices_; }
  int count() const { return count_; }
  int protected_mode() const { return protected_mode_; }
  const std::string& filter() const { return filter_; }

  // The transport a path gets: HID paths by their report sizes (1093-byte output reports:
  // device_winhid; a 65-byte feature report: device_winhid_ctrl_io; else device_winhid_hs), other paths
  // device_winrpc in protected mode, else device_winscsi.
  std::unique_ptr<device_base> make_transport(const std::string& path) const;

 private:
  list devices_;
  int count_ = 0;
  std::string filter_;
  int protected_mode_ = 0;
  winhid_discover hid_;
  windevice_discover disk_;
  winrpc_discover rpc_;
};

}  // namespace hiddev
