/*
 * Splits raw command bytes into a Command and converts between byte strings and numbers, text and
 * hex. A command goes first through parseCommand, which checks the framing, and its data then goes
 * through a FieldReader, which hands out fields in order and throws the 6700 status when too few
 * bytes are left. Malformed framing gives no value instead of an exception.
 */
#include "apdu.h"

#include <cstdio>

namespace hidsim {

std::optional<Command> parseCommand(const Bytes& apdu) {
  const size_t n = apdu.size();
  if (n < 4) return std::nullopt;
  Command c;
  c.cla = apdu[0];
  c.ins = apdu[1];
  c.p1 = apdu[2];
  c.p2 = apdu[3];
  if (n == 4) return c;
  // Only the extended forms: a zero byte, then two-byte lengths.
  if (n < 7 || apdu[4] != 0) return std::nullopt;
  // With first = 5 the data ends at byte 12, so n = 12 is Data and n = 14 is DataLe.
  const size_t first = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
  if (n == 7) {
    c.form = ApduCase::Le;
    c.le = first == 0 ? 65536 : first;
    return c;
  }
  if (first == 0) return std::nullopt;
  // The min keeps the end iterator inside the buffer, since the stated length is compared with the
  // real one only afterwards.
  c.data.assign(apdu.begin() + 7, apdu.begin() + static_cast<long>(std::min(n, 7 + first)));
  if (n == 7 + first) {
    c.form = ApduCase::Data;
    return c;
  }
  if (n == 9 + first) {
    c.form = ApduCase::DataLe;
    const size_t le = static_cast<size_t>(apdu[n - 2]) << 8 | apdu[n - 1];
    c.le = le == 0 ? 65536 : le;
    return c;
  }
  return std::nullopt;
}

uint8_t FieldReader::u8() {
  // Checking before at_ moves keeps at_ within the data, so left() cannot wrap below zero.
  if (left() < 1) fail(kWrongLength);
  return data_[at_++];
}

uint16_t FieldReader::u16() {
  // The high byte needs its own statement, as C++ does not fix which operand of | is evaluated
  // first.
  uint16_t hi = u8();
  return static_cast<uint16_t>(hi << 8 | u8());
}

uint32_t FieldReader::u32() {
  uint32_t hi = u16();
  return hi << 16 | u16();
}

Bytes FieldReader::bytes(size_t n) {
  if (left() < n) fail(kWrongLength);
  Bytes out(data_.begin() + static_cast<long>(at_), data_.begin() + static_cast<long>(at_ + n));
  at_ += n;
  return out;
}

Bytes FieldReader::rest() { return bytes(left()); }

std::string FieldReader::text(size_t n) {
  Bytes b = bytes(n);
  return std::string(b.begin(), b.end());
}

void FieldReader::end() const {
  if (left() != 0) fail(kWrongLength);
}

void putBe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putBe32(Bytes& out, uint32_t v) {
  putBe16(out, static_cast<uint16_t>(v >> 16));
  putBe16(out, static_cast<uint16_t>(v));
}

void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t le32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t be32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

std::string fieldText(const uint8_t* p, size_t n) {
  // A field filled to n bytes needs no NUL.
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

void putField(Bytes& out, const std::string& text, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(2 * n);
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace hidsim
