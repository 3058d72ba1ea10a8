/*
 * Finds attached tokens by a filter string and keeps the manager's device list in step with what
 * is found. device_manager::discover() gathers HID paths and then volume paths into one row list,
 * asking the proxy service for volumes in protected mode and the local CD-ROM interfaces
 * otherwise. enumerate() compares the rows with the list, marks entries as seen, gone or new, and
 * builds a transport for each new path. Gone entries stay in the list, and pointers to them stay
 * valid, until prune() or remove() erases them.
 */
#include "hiddev/device_discover.h"

#include <plat/device.h>

#include <algorithm>

#include "hiddev/device_filter.h"
#include "hiddev/device_winhid.h"
#include "hiddev/device_winrpc.h"
#include "hiddev/device_winscsi.h"
#include "hiddev/protected_mode.h"

namespace hiddev {
namespace {

constexpr size_t kInterfacePathMax = 260;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

int winhid_discover::discover(const std::string& field, std::vector<std::string>& rows, size_t room) {
  std::vector<std::string> patterns = split_hid_patterns(field);
  int found = 0;
  for (const std::string& path : plat::enumerateInterfaces(plat::kHidInterfaceClass)) {
    if (static_cast<size_t>(found) >= room) break;
    // Only the copy that is compared is lowered; the row keeps the path's own case. Patterns are
    // taken as given, so one with capital letters matches nothing.
    std::string low = lower(path.substr(0, kInterfacePathMax));
    bool match = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return !p.empty() && low.find(p) != std::string::npos;
    });
    if (!match) continue;
    rows.push_back(path.substr(0, kPathMax));
    ++found;
  }
  return found;
}

int windevice_discover::discover(const std::string& field, std::vector<std::string>& rows, size_t room) {
  int found = 0;
  for (const std::string& path : plat::enumerateInterfaces(plat::kCdromInterfaceClass)) {
    // Bounded like the HID walk: the enumeration keeps 32 rows in all.
    if (static_cast<size_t>(found) >= room) break;
    std::string low = lower(path.substr(0, kInterfacePathMax));
    // The volume field is one substring without '|' alternatives. An empty one would match every
    // path, which is why device_manager::discover() skips the volume search then.
    if (low.find(field) == std::string::npos) continue;
    rows.push_back(low.substr(0, kPathMax));
    ++found;
  }
  return found;
}

int winrpc_discover::discover(const std::string& field, std::vector<std::string>& rows, size_t room) {
  // A list of its own, because winrpc_discover_paths() clears the one it is given and rows may
  // already hold HID paths.
  std::vector<std::string> reported;
  winrpc_discover_paths(field, reported);
  if (reported.size() > room) reported.resize(room);
  rows.insert(rows.end(), reported.begin(), reported.end());
  return static_cast<int>(reported.size());
}

std::vector<std::string> device_manager::discover(const std::string& filter) {
  std::vector<std::string> rows;
  device_filter_fields fields;
  // A filter that is too long or does not split yields no rows, which enumerate() then takes as
  // every known device being gone.
  if (filter.size() > kFilterCopyMax || split_device_filter(filter, fields) != 0) return rows;
  if (!fields.hid.empty()) hid_.discover(fields.hid, rows, kDiscoverRows);
  if (!fields.volume.empty()) {
    int flag = protected_mode_;
    // On a negative result the last known mode stands, so volumes are still looked for where they
    // were before.
    if (is_ie_protected_mode(&flag) >= 0) protected_mode_ = flag ? 1 : 0;
    device_discover& volumes = protected_mode_ ? static_cast<device_discover&>(rpc_) : disk_;
    // HID rows come first and use up the shared limit; volumes get what is left of it.
    volumes.discover(fields.volume, rows, kDiscoverRows - rows.size());
  }
  return rows;
}

std::unique_ptr<device_base> device_manager::make_transport(const std::string& path) const {
  if (path.find("hid") != std::string::npos) {
    // Opened without access, only to read the report sizes that tell the HID transports apart. A
    // device that cannot be opened, or that has neither size, falls through to device_winhid_hs.
    auto presence = plat::openDevice(path, plat::DeviceAccess::None);
    if (presence && presence->description().outputReport == hidframe::kReport1093)
      return std::make_unique<device_winhid>(path);
    if (presence && presence->description().featureReport == hidframe::kReport65)
      return std::make_unique<device_winhid_ctrl_io>(path);
    return std::make_unique<device_winhid_hs>(path);
  }
  // Relies on the mode that discover() settled last, so the transport fits the source the volume
  // path came from.
  if (protected_mode_) return std::make_unique<device_winrpc>(path);
  return std::make_unique<device_winscsi>(path);
}

int device_manager::enumerate(int* gone, int* fresh, const std::string& filter) {
  filter_ = filter.substr(0, kFilterCopyMax);
  std::vector<std::string> rows = discover(filter);
  int goneCount = 0, freshCount = 0;
  for (auto& d : devices_) {
    // A device unplugged and plugged back between two enumerations is listed again, but its old
    // connection is dead: it went, and its path comes back as a new device.
    if (std::find(rows.begin(), rows.end(), d->path()) != rows.end() && !d->lost()) {
      d->set_state(STATE_SEEN);
    } else {
      // An entry left unpruned is counted again in each call that misses its path.
      d->set_state(STATE_GONE);
      ++goneCount;
    }
  }
  for (const std::string& path : rows) {
    // Entries added earlier in this loop count as known, so a path listed twice gets one device.
    bool known = std::any_of(devices_.begin(), devices_.end(),
                             [&](const auto& d) { return d->path() == path && d->state() != STATE_GONE; });
    if (known) continue;
    auto device = make_transport(path);
    device->set_state(STATE_NEW);
    devices_.push_back(std::move(device));
    ++freshCount;
  }
  if (gone) *gone = goneCount;
  if (fresh) *fresh = freshCount;
  return static_cast<int>(rows.size());
}

int device_manager::refresh(const std::string& filter) {
  count_ = enumerate(nullptr, nullptr, filter);
  return count_;
}

int device_manager::prune() {
  int removed = 0;
  for (auto it = devices_.begin(); it != devices_.end();) {
    if ((*it)->state() == STATE_GONE) {
      it = devices_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Compares addresses and never reads through the pointer, so a pointer to a device already
// destroyed can be asked about.
bool device_manager::registered(const device_base* device) const {
  return device &&
         std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == device; });
}

bool device_manager::remove(device_base* device) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->get() == device) {
      devices_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace hiddev
