/*
 * Carries APDUs to a token as vendor SCSI commands on one device handle. Each command is a 12-byte
 * block that goes through pass_through, which needs the handle from open() and tells a failed
 * transfer (1) from a bad SCSI status (3). send and receive are the two halves of an exchange:
 * send puts a tag and a two-byte length before the APDU, and receive has parse_reply take the same
 * head off the answer. The direct calls use no such head, and direct_max_size stores the limit
 * that direct_crypt later holds its padded length against.
 */
#include "hiddev/device_winscsi.h"

#include <algorithm>
#include <cstring>

namespace hiddev {
namespace {

constexpr int kErrorFileNotFound = 2;
constexpr uint8_t kMarker[9] = {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
constexpr size_t kCdb = 12;
constexpr size_t kInquiryLength = 128;
constexpr size_t kDirectBlock = 512;

// The nine marker bytes fill positions 2 to 10, so byte 11 keeps the zero from the memset. The
// direction byte is the only part that differs between send (1) and receive (2).
void vendorCdb(uint8_t cdb[kCdb], uint8_t direction) {
  std::memset(cdb, 0, kCdb);
  cdb[0] = 0xFE;
  cdb[1] = direction;
  std::memcpy(cdb + 2, kMarker, sizeof kMarker);
}

}  // namespace

// On entry out_length holds the capacity of out, and it changes only on success. An empty answer
// skips the tag test, so data[0] is not read, and then fails as too short with 3.
int scsiframe::parse_reply(const uint8_t* data, size_t transferred, uint8_t* out, size_t* out_length) {
  if (transferred >= 1 && data[0] != 0x12) return 2;
  if (transferred <= 4) return 3;
  size_t n = static_cast<size_t>(data[1]) << 8 | data[2];
  // At least five bytes have arrived here, so the subtraction cannot wrap. With 10 bytes
  // transferred, a stated length of up to 7 passes.
  if (n > transferred - 3 || n > *out_length) return 4;
  if (n) std::memcpy(out, data + 3, n);
  *out_length = n;
  return 0;
}

device_winscsi::device_winscsi(std::string path)
    : device_base(std::move(path), kScsiTimeoutMs), wait_ms_(kScsiTimeoutMs) {}

int device_winscsi::open() {
  close();
  // Media-change notification is the platform's concern here; there is nothing to switch off.
  handle_ = plat::openDevice(path_, plat::DeviceAccess::ReadWrite);
  return handle_ ? 0 : kErrorFileNotFound;
}

// The base keeps the value as given, while wait_ms_ is what the requests really wait. Zero or a
// negative value selects kScsiRequestTimeoutMs, not the kScsiTimeoutMs a new object starts with.
void device_winscsi::set_timeout(int milliseconds) {
  timeout_ms_ = milliseconds;
  wait_ms_ = milliseconds > 0 ? milliseconds : kScsiRequestTimeoutMs;
}

int device_winscsi::pass_through(plat::ScsiDirection direction, const uint8_t cdb[12],
                                 const uint8_t* data_out, size_t out_length, uint32_t in_length,
                                 std::vector<uint8_t>* data_in) {
  if (!handle_) return 1;
  plat::ScsiResult result;
  if (!handle_->scsiWithin(direction, cdb, kCdb, in_length, data_out, out_length, wait_ms_, result)) return 1;
  if (result.status != 0) return 3;
  if (data_in) *data_in = std::move(result.data);
  return 0;
}

int device_winscsi::send(const uint8_t* apdu, size_t length) {
  // The length has to fit the two big-endian bytes of the head: 300 goes out as 0x01, 0x2C.
  if (length > 0xFFFF) return 1;
  std::vector<uint8_t> data(3 + length);
  data[0] = 0x12;
  data[1] = static_cast<uint8_t>(length >> 8);
  data[2] = static_cast<uint8_t>(length);
  if (length) std::memcpy(data.data() + 3, apdu, length);
  uint8_t cdb[kCdb];
  vendorCdb(cdb, 0x01);
  return pass_through(plat::ScsiDirection::Out, cdb, data.data(), data.size(), 0, nullptr) == 0 ? 0 : 1;
}

int device_winscsi::receive(uint8_t* buffer, size_t* length) {
  uint8_t cdb[kCdb];
  vendorCdb(cdb, 0x02);
  std::vector<uint8_t> data;
  // The three extra bytes make room for the head, so a 2048-byte buffer asks for 2051. The cap is
  // the largest payload the head can state.
  size_t asked = std::min<size_t>(*length, 0xFFFF) + 3;
  if (pass_through(plat::ScsiDirection::In, cdb, nullptr, 0, static_cast<uint32_t>(asked), &data) != 0)
    return 1;
  // The buffer holds no more than was asked for.
  return scsiframe::parse_reply(data.data(), std::min(data.size(), asked), buffer, length);
}

int device_winscsi::send_with_header(const uint8_t* header, size_t header_length, const uint8_t* data,
                                     size_t length) {
  uint8_t cdb[kCdb] = {};
  // A header shorter than 12 bytes leaves the rest of the block zero, and a longer one is cut.
  if (header) std::memcpy(cdb, header, std::min(header_length, kCdb));
  return pass_through(plat::ScsiDirection::Out, cdb, data, length, 0, nullptr) == 0 ? 0 : 1;
}

int device_winscsi::receive_with_header(const uint8_t* header, size_t header_length, uint8_t* buffer,
                                        size_t* length) {
  uint8_t cdb[kCdb] = {};
  if (header) std::memcpy(cdb, header, std::min(header_length, kCdb));
  std::vector<uint8_t> data;
  if (pass_through(plat::ScsiDirection::In, cdb, nullptr, 0, static_cast<uint32_t>(*length), &data) != 0)
    return 1;
  size_t n = std::min(data.size(), *length);
  if (n) std::memcpy(buffer, data.data(), n);
  *length = n;
  return 0;
}

int device_winscsi::check_presence() {
  uint8_t cdb[kCdb] = {0x12, 0, 0, 0, static_cast<uint8_t>(kInquiryLength)};
  std::vector<uint8_t> data;
  if (pass_through(plat::ScsiDirection::In, cdb, nullptr, 0, kInquiryLength, &data) != 0 || data.empty())
    return 1;
  // In a SCSI INQUIRY answer a zero first byte stands for a connected direct-access disk, which
  // gives 2 here. Any other first byte gives 0.
  return data[0] == 0 ? 2 : 0;
}

int device_winscsi::direct_max_size(uint32_t* size) {
  uint8_t cdb[kCdb] = {0xF9};
  std::vector<uint8_t> data;
  if (pass_through(plat::ScsiDirection::In, cdb, nullptr, 0, 4, &data) != 0 || data.size() < 4) return 2;
  // The value arrives low byte first. Widening each byte before the shift keeps a high byte of
  // 0x80 or more out of the sign bit of an int.
  direct_max_ = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  *size = direct_max_;
  return 0;
}

int device_winscsi::direct_control(uint8_t control) {
  uint8_t cdb[kCdb] = {0xFB, control};
  return pass_through(plat::ScsiDirection::None, cdb, nullptr, 0, 0, nullptr) == 0 ? 0 : 1;
}

int device_winscsi::direct_crypt(uint32_t algorithm, int mode, const uint8_t* input, size_t length,
                                 uint8_t* output, size_t* output_length) {
  // Rounds up to whole blocks: 1 and 512 give 512, 513 gives 1024.
  const size_t padded = (length + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
  // The token's maximum is trusted only as far as the buffer goes.
  if (padded > std::min<size_t>(direct_max_, kDirectBuffer) || *output_length < length) return 1;
  if (length == 0) {
    *output_length = 0;
    return 0;
  }
  // The zero fill makes the padding behind the input zeros.
  std::vector<uint8_t> buffer(kDirectBuffer, 0);
  std::memcpy(buffer.data(), input, length);
  uint8_t out[kCdb] = {0xFF, 0x01, static_cast<uint8_t>(mode)};
  for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<uint8_t>(algorithm >> (8 * i));
  // The command carries the unpadded length, low byte first: 513 goes as 0x01, 0x02 while 1024
  // bytes of data follow.
  out[7] = static_cast<uint8_t>(length);
  out[8] = static_cast<uint8_t>(length >> 8);
  if (pass_through(plat::ScsiDirection::Out, out, buffer.data(), padded, 0, nullptr) != 0) return 1;
  uint8_t in[kCdb] = {0xFF, 0x02};
  std::vector<uint8_t> data;
  // A 2 tells the caller that the input had already gone out when reading the result failed. An
  // answer shorter than the padded size passes as long as it covers the input length.
  if (pass_through(plat::ScsiDirection::In, in, nullptr, 0, static_cast<uint32_t>(padded), &data) != 0 ||
      data.size() < length)
    return 2;
  std::memcpy(output, data.data(), length);
  *output_length = length;
  return 0;
}

}  // namespace hiddev
