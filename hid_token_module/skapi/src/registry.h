// The API's records and their registry, and the API mutex that every function holds.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hiddev/device_base.h"
#include "hiddev/os.h"
#include "skapi/skapi.h"

namespace skapi {

// The data of a multi-part cipher operation not yet sent: whole blocks go to the token in pieces of at
// most `piece` bytes.
struct pending_buffer {
  std::vector<uint8_t> data;
  size_t block = 16;
  size_t piece = 1024;
  bool padding = false;
  uint32_t alg_id = 0;

  void reset(size_t capacity, size_t block_length, size_t max_piece, bool with_padding, uint32_t alg);
  void append(const uint8_t* p, size_t n) { data.insert(data.end(), p, p + n); }
  void consume(size_t n);
  void release() { std::vector<uint8_t>().swap(data); }
  size_t pending() const { return data.size(); }
  size_t ready() const;
  size_t ready_keeping_last() const;
  size_t out_size(size_t n) const;
  size_t whole(size_t n) const { return n / block * block; }
  bool misaligned(size_t n) const;
};

struct gm_sc_key {
  HANDLE handle = 0;
  uint32_t key_id = 0;
  uint32_t alg_id = 0;
  uint16_t container_id = 0;
  uint32_t padding_type = 0;
  // Between a cipher start and its end; such a key is never evicted to make room.
  bool operation_running = false;
  pending_buffer pending;
};

struct gm_container {
  HCONTAINER handle = 0;
  std::string name;
  uint16_t id = 0;
  uint16_t app_id = 0;
  std::list<std::unique_ptr<gm_sc_key>> keys;
};

struct gm_application {
  HAPPLICATION handle = 0;
  std::string name;
  uint16_t id = 0;
  uint8_t answer[10] = {};
  std::list<std::unique_ptr<gm_container>> containers;
};

struct gm_device {
  DEVHANDLE handle = 0;
  std::string name;
  hiddev::device_base* device = nullptr;
  uint64_t device_serial = 0;  // the transport's serial (hiddev::device_base::serial) at the connect
  bool authenticated = false;
  uint32_t max_data_size = 1024;
  uint32_t direct_max = 0;
  std::list<std::unique_ptr<gm_application>> applications;
};

// What a lookup finds: the record and the ones it hangs under (null where not asked).
struct found {
  gm_device* device = nullptr;
  gm_application* application = nullptr;
  gm_container* container = nullptr;
  gm_sc_key* key = nullptr;
};

class registry {
 public:
  static registry& instance();
  DEVHANDLE next_device_handle() { return next_device_++; }
  uint64_t next_object_handle() { return next_object_++; }
  void add(std::unique_ptr<gm_device> d) { devices_.push_back(std::move(d)); }
  // The lookups leave a connection whose transport was pruned (its device went) without one, so that its
  // commands find the device gone, never another transport at the same address.
  gm_device* device(DEVHANDLE h);
  bool application(HAPPLICATION h, found& out);
  bool container(HCONTAINER h, found& out);
  bool key(HANDLE h, found& out);
  void remove_device(DEVHANDLE h);
  void clear() { devices_.clear(); }
  const std::list<std::unique_ptr<gm_device>>& devices() const { return devices_; }

 private:
  std::list<std::unique_ptr<gm_device>> devices_;
  DEVHANDLE next_device_ = kFirstDeviceHandle;
  // Above every device number, so that no value is both.
  uint64_t next_object_ = 0x100000000ull;
};

// The API mutex of the process: the named mutex "Global\" + device filter, held recursively by one
// thread at a time. The in-process lock comes first, so the named mutex (and its name) change only
// while no thread of this process holds it.
class zv_auto_mutex {
 public:
  zv_auto_mutex();
  ~zv_auto_mutex();
  zv_auto_mutex(const zv_auto_mutex&) = delete;
  zv_auto_mutex& operator=(const zv_auto_mutex&) = delete;
  // Lets go early (the device-event wait), and takes it again.
  void release() { let_go(false); }
  // False when the mutex cannot be had (it cannot be made, or the wait failed): the caller fails with
  // SAR_LOCK_FAILED and touches no token.
  bool acquire();
  explicit operator bool() const { return held_; }

 private:
  // At the end of a call inside a deferred-release scope (hiddev/os.h) the mutex stays held for the
  // scope, this thread's in-process hold included.
  void let_go(bool may_defer);
  bool held_ = false;
};

// The first `length` bytes of a NUL-terminated text, or none when it is longer than max.
bool bounded_text(const char* text, size_t max, std::string& out);

// The size rule of outputs: a null buffer asks for the size; a short buffer gives the needed length.
uint32_t copy_out(const uint8_t* data, size_t n, uint8_t* buffer, uint32_t* length);

}  // namespace skapi
