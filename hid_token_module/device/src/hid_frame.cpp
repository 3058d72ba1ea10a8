/*
 * Builds and reads the byte frames of the HID transports in memory, without touching a device. An
 * APDU is wrapped by request_frame, or by header_frame when the caller brings its own header, and
 * the matching parse function unwraps the reply. For 65-byte reports encode_chunk packs one piece
 * of a frame with a head byte, and message_assembler puts incoming pieces back into one buffer.
 */
#include "hiddev/hid_frame.h"

#include <algorithm>
#include <cstring>

namespace hiddev::hidframe {
namespace {

// Bytes past what was received read as zero, so the parsers can look at marker and tag before they
// know the frame is long enough.
uint8_t at(const uint8_t* frame, size_t received, size_t i) { return i < received ? frame[i] : 0; }
size_t le16(const uint8_t* frame, size_t received, size_t i) {
  return at(frame, received, i) | static_cast<size_t>(at(frame, received, i + 1)) << 8;
}
size_t be16(const uint8_t* frame, size_t received, size_t i) {
  return static_cast<size_t>(at(frame, received, i)) << 8 | at(frame, received, i + 1);
}
void putLe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool hasMarker(const uint8_t* frame, size_t received) {
  return at(frame, received, 0) == 0xAA || at(frame, received, 1) == 0xAA;
}

}  // namespace

std::vector<uint8_t> request_frame(const uint8_t* apdu, size_t length, uint8_t sequence) {
  if (length + 3 > 0xFFFF) return {};
  std::vector<uint8_t> f(kHeader + length, 0);
  f[0] = 0xFE;
  f[1] = 0x01;
  // The outer length counts the APDU and its three-byte head and is little-endian, while the inner
  // one is big-endian. For 300 bytes the outer field is 303, stored as 0x2F, 0x01, and the inner
  // one 0x01, 0x2C.
  putLe16(&f[16], length + 3);
  f[19] = sequence;
  f[20] = 0x12;
  f[21] = static_cast<uint8_t>(length >> 8);
  f[22] = static_cast<uint8_t>(length);
  if (length) std::memcpy(&f[kHeader], apdu, length);
  return f;
}

std::vector<uint8_t> header_frame(const uint8_t* header, size_t header_length, const uint8_t* data,
                                  size_t length) {
  if (length > 0xFFFF) return {};
  std::vector<uint8_t> f(kHeaderVariant + length, 0);
  // At most 16 header bytes are taken, so the length field at 16 is not overwritten.
  if (header) std::memcpy(f.data(), header, std::min<size_t>(header_length, 16));
  putLe16(&f[16], length);
  if (length) std::memcpy(&f[kHeaderVariant], data, length);
  return f;
}

uint8_t frame_sequence(const uint8_t* frame, size_t received) { return at(frame, received, 19); }

int parse_reply(const uint8_t* frame, size_t received, size_t length_limit, uint8_t* out,
                size_t* out_length) {
  if (!hasMarker(frame, received)) return kNoMarker;
  // The outer length is only held against the limit; the inner length at 21 decides how much is
  // copied.
  if (le16(frame, received, 2) > length_limit) return kBadLength;
  if (at(frame, received, 20) != 0x12) return kNoTag;
  size_t n = be16(frame, received, 21);
  // The first test has to come first, since received - kHeader would wrap for a shorter frame.
  if (received < kHeader || n > received - kHeader || n > *out_length) return kBadLength;
  if (n) std::memcpy(out, frame + kHeader, n);
  *out_length = n;
  return kReplyOk;
}

int parse_header_reply(const uint8_t* frame, size_t received, size_t length_limit, uint8_t* out,
                       size_t* out_length) {
  if (!hasMarker(frame, received)) return kNoMarker;
  size_t n = le16(frame, received, 2);
  if (n > length_limit) return kBadLength;
  if (received < kHeaderVariant || n > received - kHeaderVariant || n > *out_length) return kBadLength;
  if (n) std::memcpy(out, frame + kHeaderVariant, n);
  *out_length = n;
  return kReplyOk;
}

bool encode_chunk(const uint8_t* data, size_t length, bool first, bool last, uint8_t report[kReport65]) {
  if (length > kChunkData) return false;
  std::memset(report, 0, kReport65);
  // The head byte holds the length in its low six bits and the flags above them. Byte 0 of the
  // report stays zero.
  report[1] = static_cast<uint8_t>(length | (first ? kFirstFlag : 0) | (last ? kLastFlag : 0));
  if (length) std::memcpy(report + 2, data, length);
  return true;
}

chunk_head decode_chunk(const uint8_t report[kReport65]) {
  chunk_head h;
  h.first = (report[1] & kFirstFlag) != 0;
  h.last = (report[1] & kLastFlag) != 0;
  h.length = report[1] & 0x3F;
  return h;
}

// The place of a chunk follows from how many came before it, not from length_ or the first flag. A
// chunk that would not fit returns false and leaves the assembler unchanged.
bool message_assembler::add(const uint8_t report[kReport65]) {
  chunk_head h = decode_chunk(report);
  size_t offset = chunks_ * kChunkData;
  if (offset + h.length > buffer_.size()) return false;
  if (h.length) std::memcpy(buffer_.data() + offset, report + 2, h.length);
  ++chunks_;
  length_ += h.length;
  if (h.last) complete_ = true;
  return true;
}

}  // namespace hiddev::hidframe
