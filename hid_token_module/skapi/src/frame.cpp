/*
 * Turns the token's status words into API results, translates callers' algorithm ids into token
 * ids, resolves handles to records and guards the records with one lock. A call takes the lock
 * first, as the records have no lock of their own, then searches the tree of devices,
 * applications, containers and keys for its handle. An algorithm id is mapped and then checked on
 * the way down; a failed command comes back through command_failure. The lock and the registry are
 * shared by the whole process and last until it ends.
 */
#include <cstring>

#include "hidcmd/transaction.h"
#include "hiddev/device_registry.h"
#include "registry.h"

namespace skapi {

const char* result_name(uint32_t r) {
  switch (r) {
#define SKAPI_NAME_ENTRY(name, value, text) \
  case value:                               \
    return #name;
    SKAPI_RESULTS(SKAPI_NAME_ENTRY)
#undef SKAPI_NAME_ENTRY
  }
  return "?";
}

uint32_t map_status_word(int sw) {
  switch (sw) {
    case 0x9000:
      return SAR_OK;
    case 0x6581:
    case 0x6A86:
    case 0x6E00:
      return SAR_UNKNOWNERR;
    case 0x6700:
      return SAR_INDATALENERR;
    case 0x6982:
      return SAR_USER_NOT_LOGGED_IN;
    case 0x6983:
      return SAR_PIN_LOCKED;
    case 0x6984:
      return SAR_INDATAERR;
    case 0x6A80:
      return SAR_INVALIDPARAMERR;
    case 0x6A84:
      return SAR_NO_ROOM;
    case 0x6A88:
    case 0x6A8B:
      return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A89:
      return SAR_APPLICATION_EXISTS;
    case 0x6A8C:
    case 0x6A95:
      return SAR_KEYNOTFOUNDERR;
    case 0x6A91:
    case 0x6A94:
      return SAR_TOKEN_NOT_FOUND;
    case 0x6A92:
      return SAR_FILE_ALREADY_EXIST;
    case 0x6A93:
      return SAR_FILE_NOT_EXIST;
    case 0x6A96:
      return SAR_CERTNOTFOUNDERR;
    case 0x6A98:
      return SAR_HASHNOTEQUALERR;
    case 0x6A9A:
      return SAR_TOKEN_A9A;
    case 0x6B00:
      return SAR_TOKEN_WRONG_P1P2;
    case 0x6E01:
      return SAR_BUFFER_TOO_SMALL;
    case 0x6E02:
      return SAR_TOKEN_E02;
    case 0x6F01:
    case 0x6F0D:
      return SAR_TOKEN_F01;
    case 0x6F02:
    case 0x6F0C:
      return SAR_TOKEN_F02;
    case 0x6F09:
      return SAR_TOKEN_F09;
    case 0x6F0A:
      return SAR_TOKEN_F0A;
    case 0x6F0B:
      return SAR_TOKEN_F0B;
  }
  return SAR_FAIL;
}

uint32_t gm_MapStatusWord() { return map_status_word(hidcmd::cmd_last_status()); }

// For use once a command has failed. It can fail while the last status word still reads 0x9000;
// SAR_FAIL is then returned so that the failure does not look like success.
uint32_t command_failure() {
  uint32_t r = gm_MapStatusWord();
  return r == SAR_OK ? SAR_FAIL : r;
}

namespace {

struct alg_row {
  uint32_t caller, token;
};
constexpr alg_row kAlgMap[] = {
    {0x801, 0x80000211},   {0x802, 0x80000212},   {0x1001, 0x80000221}, {0x1002, 0x80000222},
    {1, 0x80000241},       {0x2001, 0x80000241},  {2, 0x80000242},      {0x2002, 0x80000242},
    {0x4001, 0x80000111},  {0x4002, 0x80000112},  {0x8001, 0x80000121}, {0x8002, 0x80000122},
    {0x10001, 0x80000141}, {0x10002, 0x80000142},
};
// Holds each id that kAlgMap can produce, besides ids that callers pass in unmapped. A new target
// in the map has to be added here too, or gm_CheckAlgId refuses it.
constexpr uint32_t kTokenAlgs[] = {0x101,      0x102,      0x104,      0x108,      0x110,      0x201,
                                   0x202,      0x204,      0x208,      0x210,      0x401,      0x402,
                                   0x404,      0x408,      0x410,      0x80000211, 0x80000212, 0x80000221,
                                   0x80000222, 0x80000241, 0x80000242, 0x80000111, 0x80000112, 0x80000121,
                                   0x80000122, 0x80000141, 0x80000142};

}  // namespace

// An id without a row comes back unchanged, so token ids pass straight through and unknown ones
// are left to gm_CheckAlgId: 0x103 stays 0x103 and is refused there.
uint32_t gm_MapAlgId(uint32_t id) {
  for (const auto& row : kAlgMap)
    if (row.caller == id) return row.token;
  return id;
}

// Zero means accepted and 1 refused, the reverse of a boolean.
int gm_CheckAlgId(uint32_t token_id) {
  for (uint32_t a : kTokenAlgs)
    if (a == token_id) return 0;
  return 1;
}

// Expects a mapped id: caller id 0x801 would fall to the default and give 16, while its token id
// 0x80000211 gives 8.
uint32_t gm_BlockSize(uint32_t id) {
  switch (id) {
    case 0x80000211:
    case 0x80000212:
    case 0x80000221:
    case 0x80000222:
    case 0x80000241:
    case 0x80000242:
      return 8;
  }
  return 16;
}

uint32_t gm_KeyLength(uint32_t id) {
  switch (id) {
    case 0x80000211:
    case 0x80000212:
      return 8;
    case 0x80000121:
    case 0x80000122:
    case 0x80000241:
    case 0x80000242:
      return 24;
    case 0x80000141:
    case 0x80000142:
      return 32;
  }
  return 16;
}

uint32_t gm_MapHashAlg(uint32_t code) { return code == 4 ? 3 : code; }

// ---- registry ----

// Never destroyed (see the filters): the records end with the process, no command is sent for them.
registry& registry::instance() {
  static registry* r = new registry;
  return *r;
}

namespace {
// The order of the tests matters: the pointer is looked up among the registered transports before
// serial() is called through it, as the object may be gone. The serial then catches a new
// transport at the same address. Only the pointer is cleared; the record and its handles stay.
gm_device* checked(gm_device* d) {
  if (d->device &&
      !(hiddev::registry_manager().registered(d->device) && d->device->serial() == d->device_serial))
    d->device = nullptr;
  return d;
}
}  // namespace

gm_device* registry::device(DEVHANDLE h) {
  for (auto& d : devices_)
    if (d->handle == h) return checked(d.get());
  return nullptr;
}

bool registry::application(HAPPLICATION h, found& out) {
  for (auto& d : devices_)
    for (auto& a : d->applications)
      if (a->handle == h) {
        out = {checked(d.get()), a.get(), nullptr, nullptr};
        return true;
      }
  return false;
}

bool registry::container(HCONTAINER h, found& out) {
  for (auto& d : devices_)
    for (auto& a : d->applications)
      for (auto& c : a->containers)
        if (c->handle == h) {
          out = {checked(d.get()), a.get(), c.get(), nullptr};
          return true;
        }
  return false;
}

bool registry::key(HANDLE h, found& out) {
  for (auto& d : devices_)
    for (auto& a : d->applications)
      for (auto& c : a->containers)
        for (auto& k : c->keys)
          if (k->handle == h) {
            out = {checked(d.get()), a.get(), c.get(), k.get()};
            return true;
          }
  return false;
}

// Destroys the applications, containers and keys under the record as well, so pointers from an
// earlier lookup dangle. The transport itself is not deleted, and an unknown handle removes
// nothing.
void registry::remove_device(DEVHANDLE h) {
  devices_.remove_if([h](const std::unique_ptr<gm_device>& d) { return d->handle == h; });
}

void gm_FreeRegistry() {
  zv_auto_mutex lock;
  if (!lock) return;
  registry::instance().clear();
}

// ---- API mutex ----

namespace {

struct zv_mutex {
  std::recursive_mutex local;
  int depth = 0;  // levels held by the owning thread; guarded by `local`
  hiddev::sys_mutex_ptr record;
  std::string name;
};

zv_mutex& api_mutex() {
  static zv_mutex* m = new zv_mutex;
  return *m;
}

}  // namespace

zv_auto_mutex::zv_auto_mutex() { acquire(); }
zv_auto_mutex::~zv_auto_mutex() { let_go(true); }

bool zv_auto_mutex::acquire() {
  if (held_) return true;
  zv_mutex& m = api_mutex();
  m.local.lock();
  // Only the outermost level may replace the named mutex, since at a deeper level this thread
  // already holds it. It is kept as long as its name contains the present filter.
  if (m.depth == 0) {
    const std::string filter = gm_DeviceFilter();
    if (m.record && m.name.find(filter) == std::string::npos) hiddev::sys_mutex_free(m.record);
    if (!m.record) {
      m.record = hiddev::sys_mutex_new();
      m.name = filter;
    }
    // A failed creation leaves the record with `created` false, so the next outermost call tries
    // again.
    if (!m.record->created) {
      const std::string name = filter.find("Global\\") != std::string::npos ? filter : "Global\\" + filter;
      hiddev::sys_mutex_create(m.record.get(), name);
    }
  }
  // Recursive within this thread, as a named mutex is. One that cannot be had (not made, or not
  // given) fails the call: the tokens are never worked unserialised.
  if (!m.record->created || hiddev::sys_mutex_lock(m.record.get(), hiddev::kInfinite) <= 0) {
    m.local.unlock();
    return false;
  }
  ++m.depth;
  held_ = true;
  return true;
}

namespace {
// Undoes acquire in reverse; `local` guards depth, so depth is lowered before that lock goes.
void let_go_level(zv_mutex& m) {
  hiddev::sys_mutex_unlock(m.record.get());
  --m.depth;
  m.local.unlock();
}
}  // namespace

void zv_auto_mutex::let_go(bool may_defer) {
  if (!held_) return;
  // Cleared first, so that the destructor does nothing after an early release().
  held_ = false;
  zv_mutex& m = api_mutex();
  // Only the outermost level is deferred. Until the closure runs, depth stays 1 and a further call
  // on this thread enters at 2.
  if (may_defer && m.depth == 1 && hiddev::sys_defer_release(&m, [&m] { let_go_level(m); })) return;
  let_go_level(m);
}

struct api_scope::held {
  zv_auto_mutex lock;
};

api_scope::api_scope() : held_(std::make_unique<held>()) {}
api_scope::~api_scope() = default;
bool api_scope::held_lock() const { return static_cast<bool>(held_->lock); }

// ---- helpers ----

bool bounded_text(const char* text, size_t max, std::string& out) {
  if (!text) return false;
  // Reads at most max + 1 bytes: with max 3, "abc" gives 3 and passes, "abcd" gives 4 and fails.
  size_t n = strnlen(text, max + 1);
  if (n > max) return false;
  out.assign(text, n);
  return true;
}

uint32_t copy_out(const uint8_t* data, size_t n, uint8_t* buffer, uint32_t* length) {
  if (!length) return SAR_INVALIDPARAMERR;
  if (!buffer) {
    *length = static_cast<uint32_t>(n);
    return SAR_OK;
  }
  if (*length < n) {
    *length = static_cast<uint32_t>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  if (n) memcpy(buffer, data, n);
  *length = static_cast<uint32_t>(n);
  return SAR_OK;
}

}  // namespace skapi
