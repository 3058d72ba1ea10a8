// Devices: filters, listing, connection, device-wide data, authentication, random numbers, the format
// and the wait for token arrival and removal.
#include <plat/device.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "hidcmd/bytes.h"
#include "hidcmd/commands.h"
#include "hidcmd/results.h"
#include "hidcmd/transaction.h"
#include "hiddev/device_registry.h"
#include "registry.h"

namespace skapi {
namespace {

using hidcmd::CMD_OK;

constexpr size_t kShortInfo = 256;  // the answer is 64 bytes; room for longer ones
// Width of one text field in the short device info; the name is taken from the second field, bytes
// 32 to 63.
constexpr size_t kNameField = 32;
// The label occupies 128 bytes of the OEM area, starting at byte 128.
constexpr size_t kOemLabelOffset = 128, kOemLabelSize = 128;
// Largest number of random bytes asked for in one command.
constexpr uint32_t kRandomPiece = 1024;

// Both filters share one mutex of their own, so they can be set and read without the module lock.
// Listing reads them while holding that lock, so code under this mutex must not wait for the
// module lock.
struct filters {
  std::mutex lock;
  std::string device = kDefaultDeviceFilter;
  std::string label = "*";
};

// The module's statics outlive every other: a host may exit without finalising while the event thread
// still waits, and the module's own teardown runs after the ordinary statics are gone.
filters& the_filters() {
  static filters* f = new filters;
  return *f;
}

// The top byte is widened before the shift: as a plain int, a value of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_le32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Low byte first: 0x0420 is stored as 20 04.
void put_le16(uint16_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The label text of the OEM area passes when it is empty, the filter is "*" or it equals the filter.
bool label_passes(const uint8_t* area, size_t n, const std::string& filter) {
  // A first byte of 0xFF is treated as an area without a label, which no filter excludes.
  if (n == 0 || area[0] == 0xFF) return true;
  // The length is bounded because a label that fills the area has no terminating NUL.
  std::string text(reinterpret_cast<const char*>(area), strnlen(reinterpret_cast<const char*>(area), n));
  return text.empty() || filter == "*" || text == filter;
}

// Names of the registered devices in that state (1 new, 2 gone, 3 any), each with a NUL. Devices that
// do not open are left out; those whose label does not pass the label filter leave the registry.
std::string list_devices(int state) {
  std::string out;
  // Copied once, so a filter changed during the loop does not split the listing.
  const std::string label_filter = gm_LabelFilter();
  hiddev::device_base* d = nullptr;
  for (auto name = hiddev::dev_first(&d, state); name; name = hiddev::dev_next(&d, state)) {
    if (hiddev::dev_open(d) != 0) continue;
    uint8_t area[kOemLabelSize];
    size_t n = sizeof area;
    // Only a label that was read and does not match drops the device; if the read fails, the
    // device stays.
    if (hidcmd::cmd_ReadOemInfo(d, kOemLabelOffset, area, &n) == CMD_OK &&
        !label_passes(area, n, label_filter)) {
      // Closed before it leaves the registry, while the pointer still stands for a registered
      // device.
      hiddev::dev_close(d);
      hiddev::dev_remove(d);
      continue;
    }
    uint8_t info[kShortInfo] = {};
    size_t m = sizeof info;
    // The answer must reach the end of the second field, 64 bytes in all. Otherwise the device
    // stays registered but is not listed.
    if (hidcmd::cmd_GetShortDevInfo(d, info, &m) == CMD_OK && m >= 2 * kNameField) {
      const char* field = reinterpret_cast<const char*>(info + kNameField);
      // Storing the name matters beyond this list: gm_ConnectDev finds devices by it and removal
      // reports repeat it.
      hiddev::dev_set_name(d, std::string(field, strnlen(field, kNameField)));
      // The name is read back, so the list shows what the registry holds, not the raw field.
      auto now = hiddev::dev_name(d);
      if (now) {
        out += *now;
        out += '\0';
      }
    }
  }
  return out;
}

// Departed tokens cannot be asked for anything, so their stored names are used. The names must be
// collected before the prune, which clears out the gone entries.
std::string list_gone_devices() {
  std::string out;
  hiddev::device_base* d = nullptr;
  for (auto name = hiddev::dev_first(&d, hiddev::STATE_GONE); name;
       name = hiddev::dev_next(&d, hiddev::STATE_GONE)) {
    out += *name;
    out += '\0';
  }
  hiddev::dev_prune();
  return out;
}

// 0 connected, 1 not found, 2 open failed, else a failure result.
uint32_t connect_step(gm_device& g) {
  hiddev::device_base* d = nullptr;
  int r = hiddev::dev_open_by_name(g.name, &d);
  // Passes 1 and 2 through unchanged, as gm_ConnectDev acts on them: 1 leads to a fresh search,
  // and both end as device not found.
  if (r != 0) return static_cast<uint32_t>(r);
  uint8_t raw[kDevInfoRaw] = {};
  size_t n = sizeof raw;
  // The buffer size in bytes 224 and 225 is the last field needed here, hence 226 and not the full
  // record.
  if (hidcmd::cmd_GetDevInfo(d, raw, &n) != CMD_OK || n < 226) return command_failure();
  // Takes 32 bytes off the token's buffer size: 1056 leaves 1024 for data.
  const int size = hidcmd::get_be16(raw + 224) - 32;
  uint32_t direct = 0;
  if (hiddev::dev_direct_max(d, &direct) != 0) return SAR_FAIL;
  // The record is filled only after every query has succeeded, so a failed attempt can be repeated
  // on the same object.
  g.device = d;
  g.device_serial = d->serial();
  // Never below 1: a reported 20 would give -12, and a piece size of zero would keep the OEM read
  // and write loops from advancing.
  g.max_data_size = size > 0 ? static_cast<uint32_t>(size) : 1;
  g.direct_max = direct;
  // The device keeps the limit too; gm_ReadOemInfo and gm_WriteOemInfo take their piece size from
  // there.
  hidcmd::set_max_data_size(d, static_cast<int>(g.max_data_size));
  return 0;
}

// The device-event "window": the device folder's notifications, created by the first wait and ended by
// a cancel. A cancel is kept until a wait takes it, so one that comes before the wait is not lost.
struct event_window {
  std::mutex lock;
  std::unique_ptr<plat::DeviceWatcher> watcher;
  bool cancel = false;
  bool arrival_pending = false;  // tokens that came before the watcher, behind a removal reported first
};

event_window& the_window() {
  // Left allocated for the same reason as the filters: a waiting thread may still use it during
  // process exit.
  static event_window* w = new event_window;
  return *w;
}

// Outcomes of one wait step. EV_NONE stands for no usable event, EV_QUIT for a cancel that has
// been taken.
enum window_event { EV_NONE = 0, EV_ARRIVAL = 1, EV_REMOVAL = 2, EV_QUIT = 3 };

// Creates the watcher when there is none; false when it cannot be made.
bool ensure_watcher(event_window& w) {
  if (w.watcher) return true;
  // Stored only after a successful start, so a non-null watcher in the window has been started and
  // a failed one is discarded.
  auto watcher = std::make_unique<plat::DeviceWatcher>();
  if (!watcher->start()) return false;
  w.watcher = std::move(watcher);
  return true;
}

// Blocks until the watcher reports, ends or is cancelled. Call it without the module lock, or
// other calls would stall for the whole wait.
int next_window_event() {
  event_window& w = the_window();
  plat::DeviceWatcher* watcher = nullptr;
  {
    std::lock_guard<std::mutex> g(w.lock);
    // Takes a cancel that came before the wait. Clearing the flag makes one cancel end one wait,
    // and dropping the watcher makes the next wait create a new one.
    if (w.cancel) {
      w.cancel = false;
      w.watcher.reset();
      return EV_QUIT;
    }
    if (!ensure_watcher(w)) return EV_NONE;
    watcher = w.watcher.get();
  }
  // The window's mutex is free during this wait, because gm_CancelWaitForDevEvent needs it to set
  // the flag and stop the watcher. It stops the watcher without destroying it, so the pointer
  // outlives the cancel.
  auto ev = watcher->next(-1);
  std::lock_guard<std::mutex> g(w.lock);
  // Tested before the event itself: a stopped watcher may return nothing, and that must count as a
  // cancel, not as EV_NONE.
  if (w.cancel) {
    w.cancel = false;
    w.watcher.reset();
    return EV_QUIT;
  }
  if (!ev) return EV_NONE;
  return ev->kind == plat::DeviceEvent::Arrival ? EV_ARRIVAL : EV_REMOVAL;
}

}  // namespace

// A null or empty argument leaves that filter as it was, so either can be set alone. Both texts
// are checked before either is stored, so a refused call changes nothing.
uint32_t gm_SetDeviceFilter(const char* device_filter, const char* label_filter) {
  std::string device, label;
  const bool set_device = device_filter && *device_filter;
  const bool set_label = label_filter && *label_filter;
  if (set_device && !bounded_text(device_filter, kDeviceFilterMax, device)) return SAR_INVALIDPARAMERR;
  if (set_label && !bounded_text(label_filter, kLabelFilterMax, label)) return SAR_INVALIDPARAMERR;
  filters& f = the_filters();
  std::lock_guard<std::mutex> g(f.lock);
  if (set_device) f.device = device;
  if (set_label) f.label = label;
  return SAR_OK;
}

// Returns a copy made under the mutex; a reference could be read while another thread sets the
// filter.
std::string gm_DeviceFilter() {
  filters& f = the_filters();
  std::lock_guard<std::mutex> g(f.lock);
  return f.device;
}

// Copied under the mutex like the device filter.
std::string gm_LabelFilter() {
  filters& f = the_filters();
  std::lock_guard<std::mutex> g(f.lock);
  return f.label;
}

// Unpacks the token's fixed layout. The capability words and the algorithm id are little-endian,
// the space and buffer sizes big-endian, so the two kinds of reader must not be swapped.
void gm_DevInfoFromRaw(const uint8_t raw[kDevInfoRaw], DEVINFO* info) {
  *info = DEVINFO{};
  memcpy(info->version, raw, 2);
  memcpy(info->manufacturer, raw + 4, 64);
  memcpy(info->issuer, raw + 68, 64);
  memcpy(info->label, raw + 132, 32);
  memcpy(info->serial, raw + 164, 32);
  memcpy(info->hw_version, raw + 196, 2);
  memcpy(info->fw_version, raw + 198, 2);
  info->alg_sym_cap = le32(raw + 200);
  info->alg_asym_cap = le32(raw + 204);
  info->alg_hash_cap = le32(raw + 208);
  info->dev_auth_alg_id = le32(raw + 212);
  info->total_space = hidcmd::get_be32(raw + 216);
  info->free_space = hidcmd::get_be32(raw + 220);
  const uint32_t buffer = hidcmd::get_be16(raw + 224);
  // Two limits come from one field: 1056 gives 1024 for ordinary data and 955 for elliptic-curve
  // data.
  info->max_buffer_size = buffer - 32;
  info->max_ecc_buffer_size = buffer - 101;
}

// Builds the record that gm_FormatDevice sends. It is cleared first, so bytes that no field covers
// go out as zero.
void gm_DevInfoToRaw(const DEVINFO& info, uint8_t raw[kDevInfoRaw]) {
  memset(raw, 0, kDevInfoRaw);
  memcpy(raw, info.version, 2);
  // The version fills both bytes 0 to 1 and bytes 2 to 3; the reader above uses the first pair
  // only.
  memcpy(raw + 2, info.version, 2);
  memcpy(raw + 4, info.manufacturer, 64);
  memcpy(raw + 68, info.issuer, 64);
  memcpy(raw + 132, info.label, 32);
  memcpy(raw + 164, info.serial, 32);
  memcpy(raw + 196, info.hw_version, 2);
  memcpy(raw + 198, info.fw_version, 2);
  put_le32(info.alg_sym_cap, raw + 200);
  put_le32(info.alg_asym_cap, raw + 204);
  put_le32(info.alg_hash_cap, raw + 208);
  put_le32(info.dev_auth_alg_id, raw + 212);
  put_le32(info.total_space, raw + 216);
  put_le32(info.free_space, raw + 220);
  put_le16(static_cast<uint16_t>(info.max_buffer_size), raw + 224);
  put_le16(1, raw + 226);
  put_le16(2, raw + 228);
}

// Refreshes the registry with the device filter, then answers a size query or lists the names. The
// first parameter is not used.
uint32_t gm_EnumDev(int, char* list, uint32_t* length) {
  if (!length) return SAR_INVALIDPARAMERR;
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  const int count = hiddev::dev_refresh(gm_DeviceFilter());
  // A negative count is handled like zero: the call succeeds with an empty list.
  if (count <= 0) {
    *length = 0;
    return SAR_OK;
  }
  // The size query is worked out from the count alone, without asking tokens for names: two
  // devices give 66.
  if (!list) {
    *length = static_cast<uint32_t>(count) * 32 + 2;
    return SAR_OK;
  }
  std::string names = list_devices(hiddev::STATE_ANY);
  // A second NUL closes a list that has names: A and B become A, NUL, B, NUL, NUL, five bytes. A
  // list emptied by the label filter stays at zero bytes.
  if (!names.empty()) names += '\0';
  return copy_out(reinterpret_cast<const uint8_t*>(names.data()), names.size(),
                  reinterpret_cast<uint8_t*>(list), length);
}

// Tries the name against the known devices first and searches the bus only when it is not found,
// so reconnecting to a listed token needs no refresh.
uint32_t gm_ConnectDev(const char* name, DEVHANDLE* handle) {
  std::string text;
  if (!handle || !name || !*name || !bounded_text(name, kDeviceNameMax, text)) return SAR_INVALIDPARAMERR;
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  registry& reg = registry::instance();
  auto g = std::make_unique<gm_device>();
  g->name = text;
  g->handle = reg.next_device_handle();
  uint32_t r = connect_step(*g);
  if (r == 1) {
    const std::string filter = gm_DeviceFilter();
    if (hiddev::dev_refresh(filter) > 0) {
      hiddev::dev_prune();
      // Called for its effect, not its result: it reads each token's name into the registry,
      // without which the second attempt could not match a newly found one.
      list_devices(hiddev::STATE_ANY);
      r = connect_step(*g);
    }
  }
  // Turns the internal codes 1 and 2 into a public result; other failures are returned as they
  // are.
  if (r == 1 || r == 2) r = SAR_DEVICE_NOT_FOUND;
  if (r != 0) return r;
  *handle = g->handle;
  // Registered last, so a failed connection leaves no record and the caller's handle is not
  // written.
  reg.add(std::move(g));
  return SAR_OK;
}

// Releases the device's lock if needed and drops the record; the record must go last because its
// device pointer is used first.
uint32_t gm_DisConnectDev(DEVHANDLE handle) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  registry& reg = registry::instance();
  gm_device* g = reg.device(handle);
  if (!g) return SAR_INVALIDPARAMERR;
  // The token may have left the device registry while the handle lived on, so the pointer is
  // checked there before it is used.
  if (!g->name.empty() && g->device && hiddev::registry_manager().registered(g->device))
    hiddev::dev_unlock(g->device);
  reg.remove_device(handle);
  return SAR_OK;
}

// Reads the record afresh on each call, so the free space is current.
uint32_t gm_GetDevInfo(DEVHANDLE handle, DEVINFO* info) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !info) return SAR_INVALIDPARAMERR;
  uint8_t raw[kDevInfoRaw] = {};
  size_t n = sizeof raw;
  if (hidcmd::cmd_GetDevInfo(g->device, raw, &n) != CMD_OK) return command_failure();
  // All fields are unpacked, so the full record is required here, unlike when connecting.
  if (n < kDevInfoRaw) return SAR_FAIL;
  gm_DevInfoFromRaw(raw, info);
  return SAR_OK;
}

uint32_t gm_SetLabel(DEVHANDLE handle, const char* label) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  std::string text;
  // At most 31 characters, which leaves room for a NUL in the 32-byte label field of the device
  // record.
  if (!g || !bounded_text(label, 31, text)) return SAR_INVALIDPARAMERR;
  return hidcmd::cmd_SetLabel(g->device, text) == CMD_OK ? SAR_OK : command_failure();
}

// The serial number is fetched into a local buffer first, so its real length is known when
// copy_out checks the caller's room.
uint32_t gm_GetRawHWSN(DEVHANDLE handle, uint8_t* buffer, uint32_t* length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !length) return SAR_INVALIDPARAMERR;
  uint8_t serial[256];
  size_t n = sizeof serial;
  if (hidcmd::cmd_GetRawHWSN(g->device, serial, &n) != CMD_OK) return command_failure();
  return copy_out(serial, n, buffer, length);
}

// On entry the out value is the caller's room, on success the number of bytes read. It can be less
// than asked if the token delivers a short piece.
uint32_t gm_ReadOemInfo(DEVHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer, uint32_t* out) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !buffer || !out) return SAR_INVALIDPARAMERR;
  if (*out < length) {
    *out = length;
    return SAR_BUFFER_TOO_SMALL;
  }
  const uint32_t piece = static_cast<uint32_t>(hidcmd::max_data_size(g->device));
  uint32_t done = 0;
  while (done < length) {
    // With a piece size of 1024, a request for 2500 bytes becomes 1024, 1024 and 452.
    const uint32_t ask = std::min(piece, length - done);
    size_t n = ask;
    // The command takes a 16-bit offset, and each piece is tested as its turn comes. Earlier
    // pieces may already be in the buffer when this fails.
    if (offset + done > 0xFFFF) return SAR_INVALIDPARAMERR;
    if (hidcmd::cmd_ReadOemInfo(g->device, static_cast<uint16_t>(offset + done), buffer + done, &n) != CMD_OK)
      return command_failure();
    done += static_cast<uint32_t>(n);
    // A short piece is taken as the end of the data, and what has arrived is returned as a
    // success.
    if (n < ask) break;
  }
  *out = done;
  return SAR_OK;
}

// Writes in pieces without rollback: when a later piece fails, the earlier ones are already on the
// token. A zero length sends nothing and succeeds.
uint32_t gm_WriteOemInfo(DEVHANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || (!data && length)) return SAR_INVALIDPARAMERR;
  const uint32_t piece = static_cast<uint32_t>(hidcmd::max_data_size(g->device));
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(piece, length - done);
    if (offset + done > 0xFFFF) return SAR_INVALIDPARAMERR;
    if (hidcmd::cmd_WriteOemInfo(g->device, static_cast<uint16_t>(offset + done), data + done, n) != CMD_OK)
      return command_failure();
    done += n;
  }
  return SAR_OK;
}

// The plain form uses key id 0.
uint32_t gm_DevAuth(DEVHANDLE handle, const uint8_t* cryptogram, uint32_t length) {
  return gm_DevAuthEx(handle, cryptogram, length, 0);
}

// Three kinds of result: success, the number of tries left, or an error. Success is also noted on
// the device record.
uint32_t gm_DevAuthEx(DEVHANDLE handle, const uint8_t* cryptogram, uint32_t length, uint8_t key_id) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !cryptogram) return SAR_INVALIDPARAMERR;
  if (hidcmd::cmd_DevAuth(g->device, key_id, cryptogram, length) == CMD_OK) {
    g->authenticated = true;
    return SAR_OK;
  }
  const int sw = hidcmd::cmd_last_status();
  // In a status of the form 63Cx the last digit counts the tries left: 0x63C3 returns 3, and
  // 0x63C0 returns the locked result. Callers must not take a small non-zero value for a success.
  if ((sw & 0xFFF0) == 0x63C0) return (sw & 0xF) ? static_cast<uint32_t>(sw & 0xF) : SAR_PIN_LOCKED;
  return command_failure();
}

// Gathers all pieces before copying, so a failure midway leaves the caller's buffer unchanged.
// 2500 bytes take three commands.
uint32_t gm_GenRandom(DEVHANDLE handle, uint8_t* buffer, uint32_t length) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !buffer) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> random(length);
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(kRandomPiece, length - done);
    if (hidcmd::cmd_GenRandom(g->device, random.data() + done, n) != CMD_OK) return command_failure();
    done += n;
  }
  // The test avoids passing the possibly null data pointer of an empty vector to memcpy.
  if (length) memcpy(buffer, random.data(), length);
  return SAR_OK;
}

// Formats the token with the caller's template, after fitting the total space to what the token
// can offer.
uint32_t gm_FormatDevice(DEVHANDLE handle, const DEVINFO& templ, const uint8_t* key, uint32_t key_length,
                         uint8_t parameter, uint8_t p1) {
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  gm_device* g = registry::instance().device(handle);
  if (!g || !key || key_length > hidcmd::kFormatKeyField) return SAR_INVALIDPARAMERR;
  if (hiddev::dev_open(g->device) != 0) return command_failure();
  uint32_t capacity = 0;
  if (hidcmd::cmd_GetFSMaxCap(g->device, &capacity) != CMD_OK) return command_failure();
  // The template's size counts only if it is non-zero and fits. With a capacity of 65536, both 0
  // and 100000 become 65536, while 30000 is kept.
  const uint32_t total =
      templ.total_space != 0 && templ.total_space <= capacity ? templ.total_space : capacity;
  uint8_t raw[kDevInfoRaw];
  gm_DevInfoToRaw(templ, raw);
  // Replaces the total written from the template, in the big-endian order in which
  // gm_DevInfoFromRaw reads this field.
  hidcmd::put_be32(total, raw + 216);
  if (hidcmd::cmd_Format(g->device, raw, key, key_length, parameter, p1) != CMD_OK) return command_failure();
  // The earlier authentication is not carried over to the formatted token; a failed format leaves
  // the flag as it was.
  g->authenticated = false;
  return SAR_OK;
}

// Blocks until tokens that pass the filters come or go, and returns their names with 1 for arrival
// or 2 for removal. What happened before the watcher existed is settled first, then the loop waits
// for new events.
uint32_t gm_WaitForDevEvent(char* names, uint32_t* length, uint32_t* event) {
  if (!length || !event) return SAR_INVALIDPARAMERR;
  // Saved at once, because the length is overwritten with the needed size before the room is
  // compared.
  const uint32_t room = *length;
  zv_auto_mutex lock;
  if (!lock) return SAR_LOCK_FAILED;
  bool first = false, pending = false;
  {
    // The watcher comes first, so a token that arrives during the first enumeration is not missed.
    event_window& w = the_window();
    std::lock_guard<std::mutex> g(w.lock);
    // Must be read before ensure_watcher, which would make it false.
    first = !w.watcher;
    // Taken and cleared together, so a held-back arrival is reported by one call only.
    pending = w.arrival_pending;
    w.arrival_pending = false;
    ensure_watcher(w);
  }
  std::string list;
  const bool listed = !hiddev::registry_manager().devices().empty();
  if (!listed || first) {
    // The watcher reports nothing from before it was made: a listed token that went meanwhile, or one
    // that came after the listing, is reported now. Before any listing, the tokens present are no
    // arrivals.
    int gone = 0, fresh = 0;
    hiddev::dev_enumerate(&gone, &fresh, gm_DeviceFilter());
    // One call reports one kind of event. When tokens both went and came, the removal is returned
    // now and the arrival is left for the next call.
    if (listed && gone > 0) {
      list = list_gone_devices();
      *event = 2;
      event_window& w = the_window();
      std::lock_guard<std::mutex> g(w.lock);
      w.arrival_pending = fresh > 0;
    } else if (fresh > 0) {
      // Run even when the result is dropped, since it gives the tokens their names, which a later
      // removal report needs.
      std::string arrived = list_devices(hiddev::STATE_NEW);
      if (listed) {
        list = std::move(arrived);
        *event = 1;
      }
    }
  } else if (pending) {
    list = list_devices(hiddev::STATE_NEW);
    *event = 1;
  }
  // An empty list means there is nothing to report, for instance when the label filter excluded
  // the new token, so waiting goes on.
  while (list.empty()) {
    // Given up for the blocking wait, so other threads can use the module meanwhile.
    lock.release();
    const int ev = next_window_event();
    if (ev == EV_QUIT) return SAR_WAIT_CANCELLED;
    if (ev == EV_NONE) {
      // No watcher could be made, or it ended: try again shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken back before the device registry is touched again.
    if (!lock.acquire()) return SAR_LOCK_FAILED;
    int gone = 0, fresh = 0;
    hiddev::dev_enumerate(&gone, &fresh, gm_DeviceFilter());
    // The event and the enumeration must agree. A notification about some unrelated device finds
    // nothing gone or new, and the loop continues.
    if (ev == EV_REMOVAL && gone > 0) {
      list = list_gone_devices();
      *event = 2;
    } else if (ev == EV_ARRIVAL && fresh > 0) {
      list = list_devices(hiddev::STATE_NEW);
      *event = 1;
    }
  }
  lock.release();
  // One byte more for the closing NUL: a single name AB gives 3 bytes in the list and 4 needed.
  const uint32_t needed = static_cast<uint32_t>(list.size() + 1);
  *length = needed;
  // By now the needed length and the event kind are set, so the caller gets both even without a
  // usable buffer.
  if (!names || room < needed) return SAR_BUFFER_TOO_SMALL;
  memcpy(names, list.data(), list.size());
  names[list.size()] = '\0';
  return SAR_OK;
}

// Does not take the module lock. The flag is set before the watcher is stopped, so the woken wait
// finds it and returns as cancelled.
uint32_t gm_CancelWaitForDevEvent() {
  event_window& w = the_window();
  std::lock_guard<std::mutex> g(w.lock);
  w.cancel = true;
  if (w.watcher) w.watcher->stop();
  return SAR_OK;
}

// Drops a cancel that no wait has taken, so that it does not end the next one. The watcher is not
// touched.
void gm_ResetDevEventCancel() {
  event_window& w = the_window();
  std::lock_guard<std::mutex> g(w.lock);
  w.cancel = false;
}

}  // namespace skapi
