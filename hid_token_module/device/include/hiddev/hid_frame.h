// Frames of the HID transports and the 65-byte chunk reports that carry them.
//
// Request: FE 01, zeros to 15, u16 LE (APDU length + 3) at 16, 0 at 18, the sequence number at 19, 12 at
// 20, u16 BE APDU length at 21, the APDU from 23. Reply: 0xAA in byte 0 or 1, u16 LE length at 2 (with
// a limit per transport), the answered sequence number (or 0) at 19, 12 at 20, u16 BE reply length at
// 21, the reply (data, SW1, SW2) from 23. The header variant carries a 16-byte caller header, u16 LE data
// length at 16 and the data from 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hiddev::hidframe {

inline constexpr size_t kHeader = 23;
inline constexpr size_t kHeaderVariant = 20;
inline constexpr size_t kReport1093 = 1093;  // report id and the 1092-byte frame
inline constexpr size_t kFrame1093 = kReport1093 - 1;
inline constexpr size_t kLengthLimit1093 = 1076;
inline constexpr size_t kLengthLimit65 = 1092;
inline constexpr size_t kReport65 = 65;
inline constexpr size_t kChunkData = 63;
inline constexpr uint8_t kFirstFlag = 0x80, kLastFlag = 0x40;
inline constexpr size_t kMessageBuffer = 2048;  // a message read in chunks is gathered in this

// Results of the reply checks, shared by the three HID transports.
enum : int { kReplyOk = 0, kNoMarker = 2, kBadLength = 3, kNoTag = 5 };

// The request frame of an APDU (empty when the APDU does not fit the 16-bit length fields).
std::vector<uint8_t> request_frame(const uint8_t* apdu, size_t length, uint8_t sequence);
// The header-variant frame; the header is cut or zero-filled to 16 bytes.
std::vector<uint8_t> header_frame(const uint8_t* header, size_t header_length, const uint8_t* data,
                                  size_t length);

// Byte 19 of a frame of `received` bytes (0 when it is not there).
uint8_t frame_sequence(const uint8_t* frame, size_t received);
// Checks a reply frame of `received` bytes (bytes past it count as zero) and copies its reply into out.
// out_length: in the capacity, out the reply's length. A reply length past the bytes received or the
// capacity gives kBadLength.
int parse_reply(const uint8_t* frame, size_t received, size_t length_limit, uint8_t* out, size_t* out_length);
// The same for the header variant: the length at 2-3 is the data's, the data from 20.
int parse_header_reply(const uint8_t* frame, size_t received, size_t length_limit, uint8_t* out,
                       size_t* out_length);

// One 65-byte chunk report: report id 0, then length | first and last flags, then the data.
struct chunk_head {
  bool first = false;
  bool last = false;
  size_t length = 0;
};
// Builds a report; false for a chunk of 64 bytes or more.
bool encode_chunk(const uint8_t* data, size_t length, bool first, bool last, uint8_t report[kReport65]);
chunk_head decode_chunk(const uint8_t report[kReport65]);

// Gathers a message of chunks: chunk k is stored at 63·k and the lengths are added up.
class message_assembler {
 public:
  message_assembler() : buffer_(kMessageBuffer, 0) {}
  // false when the chunk would pass the end of the buffer.
  bool add(const uint8_t report[kReport65]);
  bool complete() const { return complete_; }
  const uint8_t* data() const { return buffer_.data(); }
  size_t length() const { return length_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t chunks_ = 0;
  size_t length_ = 0;
  bool complete_ = false;
};

}  // namespace hiddev::hidframe
