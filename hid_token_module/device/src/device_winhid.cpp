/*
 * Carries token requests over HID in three ways that share device_hid_base: whole frames in large
 * reports, frames cut into chunks for small reports, and the same chunks with the answers fetched
 * as feature reports. send() numbers a request and frames it for the transport's write_frame();
 * receive() takes frames from read_frame(), compares their number and parses the answer. Reading
 * and writing fail without the handle that open() obtains. The object remembers only the last
 * number sent, so an exchange must finish before the next begins.
 */
#include "hiddev/device_winhid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace hiddev {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kErrorFileNotFound = 2;

// One counter for the 1093-byte transports, one for the 65-byte ones: 1 ... 255, 1, ...
std::atomic<int> g_sequence1093{0};
std::atomic<int> g_sequence65{0};

uint8_t nextSequence(std::atomic<int>& counter) {
  int cur = counter.load();
  int next;
  do {
    // 0 is never handed out, because read_answer() lets an answer numbered 0 fit any request. When
    // another thread moves the counter first, the failed exchange reloads cur and next is worked
    // out again: 7 gives 8, 255 gives 1.
    next = cur >= 255 ? 1 : cur + 1;
  } while (!counter.compare_exchange_weak(cur, next));
  return static_cast<uint8_t>(next);
}

int readStatus(plat::ReadStatus s) {
  switch (s) {
    case plat::ReadStatus::Ok:
      return 0;
    case plat::ReadStatus::Cancelled:
      return 2;  // neither signalled nor timed out
    default:
      return 1;
  }
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Kept between 0 and 1 << 30 so that the result fits an int and never turns into a negative
  // wait.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

// ---- device_hid_base

device_hid_base::device_hid_base(std::string path, size_t length_limit, counter which)
    : device_base(std::move(path), kHidTimeoutMs), length_limit_(length_limit), counter_(which) {}

int device_hid_base::wait_ms() {
  // The default is stored as well as returned, so message_limit_ms() reckons with it too.
  if (timeout_ms_ == 0) timeout_ms_ = kHidTimeoutMs;
  return timeout_ms_;
}

int device_hid_base::send(const uint8_t* apdu, size_t length) {
  uint8_t seq = nextSequence(counter_ == counter::report1093 ? g_sequence1093 : g_sequence65);
  std::vector<uint8_t> frame = hidframe::request_frame(apdu, length, seq);
  if (frame.empty()) return 1;
  // Stored before the frame is written, for read_answer() to compare with the number in the
  // answer.
  sent_sequence_ = seq;
  return write_frame(frame) == 0 ? 0 : 1;
}

int device_hid_base::send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                                      size_t length) {
  std::vector<uint8_t> frame = hidframe::header_frame(header, header_length, data, length);
  if (frame.empty()) return 1;
  return write_frame(frame) == 0 ? 0 : 1;
}

int device_hid_base::read_answer(std::vector<uint8_t>& frame, size_t& received) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (read_frame(frame, received) != 0) return 1;
    uint8_t seq = hidframe::frame_sequence(frame.data(), received);
    // A nonzero number other than the last one sent makes the loop read again, three reads at
    // most. The frame read last is the one the caller parses.
    if (seq == 0 || seq == sent_sequence_) break;
  }
  return 0;
}

int device_hid_base::receive(uint8_t* buffer, size_t* length) {
  std::vector<uint8_t> frame;
  size_t received = 0;
  if (read_answer(frame, received) != 0) return 1;
  return hidframe::parse_reply(frame.data(), received, length_limit_, buffer, length);
}

// The header is ignored: nothing is sent here, the answer is only read and parsed.
int device_hid_base::receive_with_header(const uint8_t*, size_t, uint8_t* buffer, size_t* length) {
  std::vector<uint8_t> frame;
  size_t received = 0;
  if (read_answer(frame, received) != 0) return 1;
  return hidframe::parse_header_reply(frame.data(), received, length_limit_, buffer, length);
}

// ---- device_winhid

device_winhid::device_winhid(std::string path)
    : device_hid_base(std::move(path), hidframe::kLengthLimit1093, counter::report1093) {}

int device_winhid::open() {
  close();
  handle_ = plat::openDevice(path_, plat::DeviceAccess::ReadWrite);
  if (!handle_) {
    // A second try after one second, so opening an absent device blocks at least that long.
    sys_sleep(1000);
    handle_ = plat::openDevice(path_, plat::DeviceAccess::ReadWrite);
  }
  return handle_ ? 0 : kErrorFileNotFound;
}

int device_winhid::write_frame(const std::vector<uint8_t>& frame) {
  if (!handle_ || frame.size() > hidframe::kFrame1093) return 1;
  // Called only to replace a zero timeout; the value is not used here.
  wait_ms();
  // A reply that came after its reader gave up must not answer this request.
  if (!handle_->flushInput()) return 1;
  std::array<uint8_t, hidframe::kReport1093> report{};
  // Byte 0 is the report ID and stays 0, so the frame starts at byte 1. What a short frame does
  // not fill stays zero.
  std::memcpy(report.data() + 1, frame.data(), frame.size());
  return handle_->writeReport(report.data(), report.size()) ? 0 : 1;
}

int device_winhid::read_frame(std::vector<uint8_t>& frame, size_t& received) {
  if (!handle_) return 1;
  std::vector<uint8_t> report;
  int r = readStatus(handle_->readReport(report, wait_ms()));
  if (r != 0) return r;
  frame.assign(hidframe::kFrame1093, 0);
  if (report.size() > 1)
    std::memcpy(frame.data(), report.data() + 1, std::min(report.size() - 1, frame.size()));
  received = frame.size();  // a report is always read whole
  return 0;
}

// ---- device_winhid_hs

device_winhid_hs::device_winhid_hs(std::string path)
    : device_hid_base(std::move(path), hidframe::kLengthLimit65, counter::report65) {}

int device_winhid_hs::open() {
  close();
  // Up to five tries with a second's wait after each failure, so an absent device holds the caller
  // for about five seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    handle_ = plat::openDevice(path_, plat::DeviceAccess::ReadWrite);
    if (handle_) break;
    sys_sleep(1000);
  }
  return 0;
}

int device_winhid_hs::transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length) {
  // One message may span several reports, so the whole exchange runs under the device's named
  // mutex; otherwise the chunks of two processes could mix. The wait has no limit, and each way
  // out below must unlock.
  if (lock(kInfinite) != 0) return 1;
  if (send(request, length) != 0) {
    unlock();
    return 1;
  }
  int r = receive(reply, reply_length);
  unlock();
  return r != 0 ? 2 : 0;
}

int device_winhid_hs::write_chunk(const uint8_t* data, size_t length, size_t* written, bool first,
                                  bool last) {
  uint8_t report[hidframe::kReport65];
  if (!handle_ || !hidframe::encode_chunk(data, length, first, last, report)) return 1;
  wait_ms();
  if (!handle_->flushInput()) return 1;
  if (!handle_->writeReport(report, sizeof report)) return 1;
  if (written) *written = length;
  return 0;
}

int device_winhid_hs::write_frame(const std::vector<uint8_t>& frame) {
  // A frame of kChunkData + 10 bytes goes out as two chunks: a full one marked first and one of 10
  // bytes marked last. A frame that fits one chunk carries both marks.
  for (size_t at = 0; at < frame.size(); at += hidframe::kChunkData) {
    size_t length = std::min(hidframe::kChunkData, frame.size() - at);
    if (write_chunk(frame.data() + at, length, nullptr, at == 0, at + length == frame.size()) != 0) return 1;
  }
  return 0;
}

int device_winhid_hs::read_chunk(uint8_t report[hidframe::kReport65]) {
  if (!handle_) return 1;
  std::vector<uint8_t> got;
  int r = readStatus(handle_->readReport(got, wait_ms()));
  if (r != 0) return r;
  // A short report is filled up with zeros and a long one cut, so the decoder gets a whole report
  // without leftovers of the previous chunk.
  std::memset(report, 0, hidframe::kReport65);
  std::memcpy(report, got.data(), std::min(got.size(), hidframe::kReport65));
  return 0;
}

// A message gets at least the time of a single read: with a limit of 5000 and a timeout of 8000 it
// gets 8000.
int device_winhid_hs::message_limit_ms() const { return std::max(message_limit_ms_, timeout_ms_); }

int device_winhid_hs::receive_message(hidframe::message_assembler& message) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(message_limit_ms());
  uint8_t report[hidframe::kReport65];
  while (!message.complete()) {
    // Looked at between chunks only. A read already begun runs to its own timeout, so the call may
    // outlast the limit.
    if (Clock::now() >= deadline) return 1;
    if (read_chunk(report) != 0 || !message.add(report)) return 1;
  }
  return 0;
}

int device_winhid_hs::read_frame(std::vector<uint8_t>& frame, size_t& received) {
  hidframe::message_assembler message;
  if (receive_message(message) != 0) return 1;
  // The whole message buffer is handed over; received tells how much of it is the message.
  frame.assign(message.data(), message.data() + hidframe::kMessageBuffer);
  received = message.length();
  return 0;
}

// ---- device_winhid_ctrl_io

device_winhid_ctrl_io::device_winhid_ctrl_io(std::string path) : device_winhid_hs(std::move(path)) {}

int device_winhid_ctrl_io::read_chunk(uint8_t report[hidframe::kReport65]) {
  if (!handle_) return 1;
  std::vector<uint8_t> got;
  // Takes no timeout, unlike readReport(), so receive_message() does the waiting by asking again.
  if (!handle_->getFeature(0, hidframe::kReport65, got)) return 1;
  std::memset(report, 0, hidframe::kReport65);
  std::memcpy(report, got.data(), std::min(got.size(), hidframe::kReport65));
  return 0;
}

int device_winhid_ctrl_io::receive_message(hidframe::message_assembler& message) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(message_limit_ms());
  sys_sleep(5);
  uint8_t report[hidframe::kReport65];
  int k = 1;
  while (!message.complete()) {
    if (read_chunk(report) != 0) return 1;
    if (hidframe::decode_chunk(report).length == 0) {
      // Nothing yet: back off, 40 ms growing to 200 ms, then from 20 ms again.
      k = k % 10 + 1;
      if (remainingMs(deadline) == 0) return 1;
      // The pause is cut to the time left: with k = 5 and 50 ms left it lasts 50 ms, not 100, and
      // the device is asked once more before the loop gives up. k keeps its value when data
      // arrives.
      sys_sleep(std::min(20 * k, remainingMs(deadline)));
      continue;
    }
    if (!message.add(report)) return 1;
  }
  return 0;
}

}  // namespace hiddev
