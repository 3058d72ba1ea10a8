// The transport base of every HID token path: its name, state, cross-process lock and the operations
// that each transport (HID reports, SCSI pass-through, proxy pipe) gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <plat/device.h>

#include "hiddev/os.h"

namespace hiddev {

// Device states; 3 also stands for "any state" where an operation filters by state.
enum device_state : int { STATE_SEEN = 0, STATE_NEW = 1, STATE_GONE = 2, STATE_INITIAL = 3 };
inline constexpr int STATE_ANY = 3;

inline constexpr size_t kPathMax = 255;  // characters of a path or a name
inline constexpr int kInfinite = -1;
// Command data size of a token until its device information says otherwise.
inline constexpr int kDefaultMaxDataSize = 1024;

// The device identifier of a path: standard Base64 (with "=" padding) of the SHA-1 of its bytes, 28
// characters.
std::string make_device_id(const std::string& path);

class device_locker {
 public:
  virtual ~device_locker() = default;
  virtual int open(const std::string& name) {
    (void)name;
    return 1;
  }
  virtual int lock(int timeout_ms) {
    (void)timeout_ms;
    return 1;
  }
  virtual int unlock() { return 1; }
  virtual int close() { return 1; }
};

// A lock on the named mutex "Global\" + a device name.
class device_mutex_locker : public device_locker {
 public:
  ~device_mutex_locker() override { close(); }
  // Creates the mutex when this locker holds none yet; 0, or sys_mutex_create's failure.
  int open(const std::string& name) override;
  int lock(int timeout_ms) override;
  int unlock() override;
  int close() override;
  // Full name of the mutex held, empty when none.
  const std::string& full_name() const { return full_name_; }

 private:
  sys_mutex_ptr mutex_;
  std::string full_name_;
};

class device_base {
 public:
  device_base(std::string path, int timeout_ms);
  virtual ~device_base() = default;
  device_base(const device_base&) = delete;
  device_base& operator=(const device_base&) = delete;

  // 0, or an error code.
  virtual int open() = 0;
  virtual int close();
  // 0 ok, 1 failure.
  virtual int send(const uint8_t* data, size_t length) = 0;
  // length: in the buffer's capacity, out the bytes received. 0 ok, else a transport code.
  virtual int receive(uint8_t* buffer, size_t* length) = 0;
  virtual int send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                               size_t length) = 0;
  virtual int receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                                  size_t* length) = 0;
  // One request and its reply: 0 ok, 1 the send failed, 2 the receive failed (reply_length: in the
  // buffer's capacity, out the reply's length).
  virtual int transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length);
  virtual void set_timeout(int milliseconds) { timeout_ms_ = milliseconds; }
  int timeout() const { return timeout_ms_; }

  const std::string& path() const { return path_; }
  // Unique among the transports the process ever made: tells a transport from a later one that took
  // the same address after the first was pruned.
  uint64_t serial() const { return serial_; }
  const std::string& name() const { return name_; }
  // At most 255 characters are kept.
  void set_name(const std::string& name);
  void set_state(int state) { state_ = state; }
  int state() const { return state_; }

  // The most data one command to this token carries (chained commands and piecewise transfers cut
  // their data to it). Kept per device: tokens of different sizes may be worked in one process.
  int max_data_size() const { return max_data_size_; }
  void set_max_data_size(int size) { max_data_size_ = size; }

  // True when the device went away under an open connection (unplugged, maybe plugged back since):
  // that connection reaches it no more.
  virtual bool lost() const { return handle_ && !handle_->connected(); }

  virtual int is_lockable() const { return 0; }
  // 0 present, else not.
  virtual int check_presence() { return 0; }
  // Takes the cross-process lock "Global\" + the current name (a renamed device takes the mutex of its
  // new name): 0 when held, 1 when it cannot be made or had (then nothing may be sent).
  virtual int lock(int timeout_ms);
  virtual int unlock();
  const std::string& lock_name() const { return locker_.full_name(); }

  // The direct cipher channel; only the mass-storage transport has one.
  virtual int direct_max_size(uint32_t* size) {
    *size = 0;
    return 0;
  }
  virtual int direct_control(uint8_t control) {
    (void)control;
    return 0;
  }
  // length: in the output's capacity, out the bytes written.
  virtual int direct_crypt(uint32_t algorithm, int mode, const uint8_t* input, size_t length, uint8_t* output,
                           size_t* output_length) {
    (void)algorithm, (void)mode, (void)input, (void)length, (void)output, (void)output_length;
    return 0;
  }

 protected:
  std::string path_;
  std::string name_;
  int timeout_ms_;
  int state_ = STATE_INITIAL;
  int max_data_size_ = kDefaultMaxDataSize;
  std::unique_ptr<plat::Device> handle_;
  device_mutex_locker locker_;

 private:
  uint64_t serial_;
};

}  // namespace hiddev
