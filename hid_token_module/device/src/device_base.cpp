/*
 * Common ground of the token transports: it derives a device's default name from its path,
 * serialises work on the device with a named system mutex, and builds a transaction from the
 * transport's own send() and receive(). lock() opens the mutex for the current name on demand, so
 * a rename takes effect at the next lock.
 */
#include "hiddev/device_base.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>

namespace hiddev {

std::string make_device_id(const std::string& path) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), md);
  // SHA-1 gives 20 bytes, so Base64 takes 4 * ((20 + 2) / 3) = 28 characters, plus one byte for
  // the NUL that EVP_EncodeBlock writes but leaves out of its count.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

int device_mutex_locker::open(const std::string& name) {
  if (!mutex_) mutex_ = sys_mutex_new();
  // A mutex already created is kept and the name passed in is ignored, so lock() must close a
  // locker of another name first.
  if (!mutex_->created) {
    std::string full = "Global\\" + name;
    int r = sys_mutex_create(mutex_.get(), full);
    if (r != 0) return r;
    full_name_ = full;
  }
  return 0;
}

int device_mutex_locker::lock(int timeout_ms) { return sys_mutex_lock(mutex_.get(), timeout_ms); }

int device_mutex_locker::unlock() { return sys_mutex_unlock(mutex_.get()); }

int device_mutex_locker::close() {
  sys_mutex_free(mutex_);
  full_name_.clear();
  return 0;
}

device_base::device_base(std::string path, int timeout_ms) : path_(std::move(path)), timeout_ms_(timeout_ms) {
  static std::atomic<uint64_t> made{0};
  serial_ = ++made;
  // Cut before the name is derived, so paths that differ only past kPathMax share one name.
  if (path_.size() > kPathMax) path_.resize(kPathMax);
  name_ = make_device_id(path_);
}

int device_base::close() {
  handle_.reset();
  return 0;
}

void device_base::set_name(const std::string& name) { name_ = name.substr(0, kPathMax); }

int device_base::transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length) {
  if (send(request, length) != 0) return 1;
  return receive(reply, reply_length) != 0 ? 2 : 0;
}

int device_base::lock(int timeout_ms) {
  // Exactly the current name: two processes that name the device alike must meet on one mutex.
  if (!locker_.full_name().empty() && locker_.full_name() != "Global\\" + name_) locker_.close();
  // A lock that cannot be had is the caller's failure: the device is never worked unserialised.
  if (locker_.open(name_) != 0) return 1;
  return locker_.lock(timeout_ms) > 0 ? 0 : 1;
}

int device_base::unlock() {
  locker_.unlock();
  return 0;
}

}  // namespace hiddev
