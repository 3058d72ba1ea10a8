/*
 * Offers the process-wide device_manager as plain functions that list, walk, open and operate
 * devices given by pointer. A caller's pointer is first looked up in the manager's list, and one
 * that is not there gives 1 or no value. dev_first() and dev_next() share one cursor, so the
 * process has a single walk at a time, and dev_remove() and dev_prune() adjust that cursor when
 * its device goes. dev_refresh() lists and prunes in one step, while dev_enumerate() leaves gone
 * devices in the list until they are pruned or removed.
 */
#include "hiddev/device_registry.h"

#include <algorithm>

namespace hiddev {
namespace {

// Where dev_first and dev_next stand: the device last returned, or, after that device was removed, the
// one that followed it (which dev_next then returns first).
device_base* g_cursor = nullptr;
bool g_cursorAhead = false;

std::optional<std::string> walkFrom(device_manager::list::iterator it, device_base** device, int state) {
  auto& list = registry_manager().devices();
  // The flag serves one step only: the device this walk returns becomes the cursor itself.
  g_cursorAhead = false;
  for (; it != list.end(); ++it) {
    if (state != STATE_ANY && (*it)->state() != state) continue;
    g_cursor = it->get();
    *device = g_cursor;
    return g_cursor->name();
  }
  // With no cursor dev_next() finds nothing, so after the end a walk has to start again with
  // dev_first().
  g_cursor = nullptr;
  *device = nullptr;
  return std::nullopt;
}

device_manager::list::iterator find(device_base* device) {
  auto& list = registry_manager().devices();
  return std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.get() == device; });
}

bool registered(device_base* device) { return registry_manager().registered(device); }

}  // namespace

device_manager& registry_manager() {
  // Never destroyed: a host may exit without finalising while the device-event thread still lists.
  static device_manager* manager = new device_manager;
  return *manager;
}

int dev_refresh(const std::string& filter) {
  int found = registry_manager().refresh(filter);
  // Destroys the devices just found gone, so callers' pointers to them are dead after a refresh.
  dev_prune();
  return found;
}

int dev_enumerate(int* gone, int* fresh, const std::string& filter) {
  registry_manager().enumerate(gone, fresh, filter);
  return 0;
}

std::optional<std::string> dev_first(device_base** device, int state) {
  return walkFrom(registry_manager().devices().begin(), device, state);
}

std::optional<std::string> dev_next(device_base** device, int state) {
  auto it = find(g_cursor);
  if (it == registry_manager().devices().end()) {  // the cursor's device is gone
    g_cursor = nullptr;
    *device = nullptr;
    return std::nullopt;
  }
  // With A, B, C listed and the cursor on B, ++it leads to C. If B was removed meanwhile, the
  // cursor already stands on C, and stepping on would skip it.
  return walkFrom(g_cursorAhead ? it : ++it, device, state);
}

int dev_open(device_base* device) {
  if (!registered(device)) return 1;
  return device->open() == 0 ? 0 : 2;
}

int dev_open_by_name(const std::string& name, device_base** device) {
  for (auto& d : registry_manager().devices()) {
    if (d->name() != name) continue;
    // The first device of that name decides: if it does not open, later ones with the same name
    // are not tried. *device is set only on success.
    if (d->open() != 0) return 2;
    *device = d.get();
    return 0;
  }
  return 1;
}

int dev_close(device_base* device) { return registered(device) ? device->close() : 1; }

std::optional<std::string> dev_name(device_base* device) {
  if (!registered(device)) return std::nullopt;
  return device->name();
}

int dev_set_name(device_base* device, const std::string& name) {
  if (!registered(device)) return 1;
  device->set_name(name);
  return 0;
}

int dev_unlock(device_base* device) { return registered(device) ? device->unlock() : 1; }

int dev_prune() {
  auto& list = registry_manager().devices();
  // A cursor on a pruned device ends the walk rather than dangling.
  if (g_cursor && std::none_of(list.begin(), list.end(),
                               [](const auto& d) { return d.get() == g_cursor && d->state() != STATE_GONE; }))
    g_cursor = nullptr;
  // Comes last, because the check above reads the states of entries that are destroyed here.
  registry_manager().prune();
  return 0;
}

int dev_remove(device_base* device) {
  auto it = find(device);
  if (it == registry_manager().devices().end()) return 1;
  if (g_cursor == device) {
    // The successor has to be taken while the element is still in the list. Removing that
    // successor next moves the cursor on once more; removing the last device leaves no cursor and
    // ends the walk.
    auto next = std::next(it);
    g_cursor = next == registry_manager().devices().end() ? nullptr : next->get();
    g_cursorAhead = true;
  }
  registry_manager().remove(device);
  return 0;
}

int dev_direct_max(device_base* device, uint32_t* size) {
  return registered(device) ? device->direct_max_size(size) : 1;
}

int dev_direct_control(device_base* device, uint8_t control) {
  return registered(device) ? device->direct_control(control) : 1;
}

// mode is 1 from dev_direct_encrypt() and 0 from dev_direct_decrypt(); a registered device gets
// the arguments as they are and its result is returned unchanged.
int dev_direct_crypt(device_base* device, uint32_t algorithm, int mode, const uint8_t* input, size_t length,
                     uint8_t* output, size_t* output_length) {
  if (!registered(device)) return 1;
  return device->direct_crypt(algorithm, mode, input, length, output, output_length);
}

int dev_direct_encrypt(device_base* device, uint32_t algorithm, const uint8_t* input, size_t length,
                       uint8_t* output, size_t* output_length) {
  return dev_direct_crypt(device, algorithm, 1, input, length, output, output_length);
}

int dev_direct_decrypt(device_base* device, uint32_t algorithm, const uint8_t* input, size_t length,
                       uint8_t* output, size_t* output_length) {
  return dev_direct_crypt(device, algorithm, 0, input, length, output, output_length);
}

}  // namespace hiddev
