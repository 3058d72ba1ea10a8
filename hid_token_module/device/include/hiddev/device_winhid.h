// The HID report transports: device_winhid (1093-byte reports, one each way), device_winhid_hs (65-byte
// reports, the frame cut into 63-byte chunks) and device_winhid_ctrl_io (65-byte chunks out, the reply
// polled as 65-byte feature reports). Frames are in hiddev/hid_frame.h.
#pragma once

#include <array>
#include <vector>

#include "hiddev/device_base.h"
#include "hiddev/hid_frame.h"

namespace hiddev {

inline constexpr int kHidTimeoutMs = 2000;         // a time-out of 0 stands for this
inline constexpr int kMessageTimeLimitMs = 20000;  // a reply in chunks must be whole within this

// What the three HID transports share: sequence numbers, the request frame, the reply checks.
class device_hid_base : public device_base {
 public:
  // 0 ok, 1 failure.
  int send(const uint8_t* apdu, size_t length) override;
  // 0 ok, 1 transport failure, 2 no 0xAA marker, 3 a length field past its limit or a reply length
  // past the bytes received or the buffer, 5 no 0x12 tag.
  int receive(uint8_t* buffer, size_t* length) override;
  int send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                       size_t length) override;
  int receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                          size_t* length) override;
  int is_lockable() const override { return 1; }
  // Sequence number of the last request sent.
  uint8_t sent_sequence() const { return sent_sequence_; }

 protected:
  enum class counter { report1093, report65 };
  device_hid_base(std::string path, size_t length_limit, counter which);
  // One whole frame out; 0 ok.
  virtual int write_frame(const std::vector<uint8_t>& frame) = 0;
  // One whole frame in (bytes past `received` are zero); 0 ok.
  virtual int read_frame(std::vector<uint8_t>& frame, size_t& received) = 0;
  // The wait of one read or write: the time-out, 0 replaced by the default and kept.
  int wait_ms();

 private:
  // Up to three frames, until one answers the last request (or carries 0); the third is used anyway.
  int read_answer(std::vector<uint8_t>& frame, size_t& received);
  size_t length_limit_;
  counter counter_;
  uint8_t sent_sequence_ = 0;
};

class device_winhid : public device_hid_base {
 public:
  explicit device_winhid(std::string path);
  // 0, or 2 when the path cannot be opened (after one retry a second later).
  int open() override;

 protected:
  int write_frame(const std::vector<uint8_t>& frame) override;
  int read_frame(std::vector<uint8_t>& frame, size_t& received) override;
};

class device_winhid_hs : public device_hid_base {
 public:
  explicit device_winhid_hs(std::string path);
  // Up to five attempts a second apart; 0 even when all failed (the first exchange then fails).
  int open() override;
  // Holds the device's cross-process lock for the request and its reply, so that chunks of two
  // processes never mix.
  int transact(const uint8_t* request, size_t length, uint8_t* reply, size_t* reply_length) override;

  // A chunk of at most 63 bytes: 0 ok, 1 failure.
  int write_chunk(const uint8_t* data, size_t length, size_t* written, bool first, bool last);
  // The next chunk report: 0 ok, 1 failure or time-out, 2 cancelled.
  virtual int read_chunk(uint8_t report[hidframe::kReport65]);
  // Chunks until the last flag, within the 2048-byte buffer and the overall time limit: 0 ok, 1 not.
  virtual int receive_message(hidframe::message_assembler& message);
  // The overall limit of one reply (the time-out when that is longer).
  void set_message_time_limit(int milliseconds) { message_limit_ms_ = milliseconds; }

 protected:
  int write_frame(const std::vector<uint8_t>& frame) override;
  int read_frame(std::vector<uint8_t>& frame, size_t& received) override;
  int message_limit_ms() const;

 private:
  int message_limit_ms_ = kMessageTimeLimitMs;
};

class device_winhid_ctrl_io : public device_winhid_hs {
 public:
  explicit device_winhid_ctrl_io(std::string path);
  // The next chunk through a get-feature request: 0 ok, 1 failure.
  int read_chunk(uint8_t report[hidframe::kReport65]) override;
  // Polls, backing off from 40 to 200 ms while the token answers empty chunks.
  int receive_message(hidframe::message_assembler& message) override;
};

}  // namespace hiddev
