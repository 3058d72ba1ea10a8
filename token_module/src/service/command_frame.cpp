/*
 * Builds a token command's bytes, sends them, and overwrites every buffer involved when its owner
 * goes away. The appenders call room() before they write, so the vector never reallocates on its
 * own; run() then copies the finished bytes into the transfer buffer.
 */
#include "command_frame.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace tovelin {

Request::~Request() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Request& Request::u8(uint8_t v) {
  room(1);
  bytes_.push_back(v);
  return *this;
}

Request& Request::u32(uint32_t v) {
  room(4);
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Request& Request::raw(const uint8_t* p, size_t n) {
  room(n);
  if (n) bytes_.insert(bytes_.end(), p, p + n);
  return *this;
}

void Request::room(size_t n) {
  if (bytes_.size() + n <= bytes_.capacity()) return;
  std::vector<uint8_t> bigger;
  // Doubling keeps repeated appends cheap, and the exact size wins when one field is larger: at
  // size and capacity 2, adding 40 bytes reserves 42, not 4.
  bigger.reserve(std::max<size_t>(2 * bytes_.capacity(), bytes_.size() + n));
  bigger.assign(bytes_.begin(), bytes_.end());
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.swap(bigger);
}

void wipe(PKI_Buf& b) {
  if (b.alloc && b.len > 0) OPENSSL_cleanse(b.start, static_cast<size_t>(b.len));
}

Exchange::~Exchange() {
  wipe(request);
  wipe(reply);
}

Rv Exchange::run(const Request& r, int flag, int slot, int timeoutMs) {
  const auto& bytes = r.bytes();
  if (request.allocate(static_cast<int>(bytes.size())) != 0) throw std::bad_alloc();
  std::memcpy(request.start, bytes.data(), bytes.size());
  return transfer(request, reply, flag, slot, timeoutMs);
}

}  // namespace tovelin
