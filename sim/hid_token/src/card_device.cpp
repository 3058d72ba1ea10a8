// Device-wide commands: device information and label, random numbers, capacity, raw serial number,
// the OEM-information area and the format.
#include <openssl/crypto.h>

#include <cstring>

#include "card.h"

namespace hidsim {

namespace {

// The lowest byte comes first: 0x01020304 is stored as 04 03 02 01. The buffer must already reach
// four bytes past at, as nothing is resized here.
void putLe32At(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The highest byte comes first, so 0x01020304 is stored as 01 02 03 04.
void putBe32At(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A longer text is cut to n bytes and no terminator is written, so a text that fills its field has
// no NUL after it.
void putTextAt(Bytes& out, size_t at, const std::string& text, size_t n) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), n));
}

// The 288-byte device information: texts NUL-padded, capabilities little-endian, space and buffer
// size big-endian.
Bytes rawDeviceInfo(const DeviceRecord& d, uint32_t freeSpace, uint16_t bufferSize) {
  // The zero fill provides the padding behind short texts and leaves bytes 226 to 287 at 0. The
  // offsets below are used again by the short form in getDevInfo and by format, so a change of the
  // layout has to be made in all three.
  Bytes out(288, 0);
  out[0] = out[2] = d.version[0];
  out[1] = out[3] = d.version[1];
  putTextAt(out, 4, d.manufacturer, 64);
  putTextAt(out, 68, d.issuer, 64);
  putTextAt(out, 132, d.label, 32);
  putTextAt(out, 164, d.serial, 32);
  out[196] = d.hardwareVersion[0];
  out[197] = d.hardwareVersion[1];
  out[198] = d.firmwareVersion[0];
  out[199] = d.firmwareVersion[1];
  putLe32At(out, 200, d.symCaps);
  putLe32At(out, 204, d.asymCaps);
  putLe32At(out, 208, d.hashCaps);
  putLe32At(out, 212, d.devAuthAlgorithm);
  putBe32At(out, 216, d.totalSpace);
  putBe32At(out, 220, freeSpace);
  out[224] = static_cast<uint8_t>(bufferSize >> 8);
  out[225] = static_cast<uint8_t>(bufferSize);
  return out;
}

}  // namespace

Card::Reply Card::setLabel(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  // 32 bytes is the width of the label field in the device information.
  if (c.data.size() > 32) fail(kWrongLength);
  state.device.label = fieldText(c.data.data(), c.data.size());
  dirty = true;
  return {};
}

Card::Reply Card::getDevInfo(const Command& c) {
  if (c.p2 != 0 || c.p1 > 1) fail(kWrongP1P2);
  const DeviceRecord& d = state.device;
  const uint32_t used = state.usedSpace();
  // The space is unsigned, so a use above the total is reported as 0 free instead of wrapping to a
  // huge number.
  Bytes full = rawDeviceInfo(d, d.totalSpace > used ? d.totalSpace - used : 0, config.bufferSize);
  if (c.p1 == 0) return {full};
  // The short form: serial number and label, 32 bytes each.
  Bytes brief(full.begin() + 164, full.begin() + 196);
  // In the full block the label (132) stands before the serial number (164); the short form turns
  // the order round.
  brief.insert(brief.end(), full.begin() + 132, full.begin() + 164);
  return {brief};
}

Card::Reply Card::genRandom(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  if (c.le > kMaxRandom) fail(kWrongLength);
  Reply r{randomBytes(c.le)};
  // The first 8 bytes also become the challenge for a later proof. A shorter request still gets
  // its random bytes but leaves challenge_ untouched.
  if (r.data.size() >= 8) {
    Challenge ch;
    std::copy(r.data.begin(), r.data.begin() + 8, ch.begin());
    challenge_ = ch;
  }
  return r;
}

Card::Reply Card::getFsMaxCap(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  Reply r;
  // This is the configured capacity, which can be larger than the totalSpace chosen at format.
  putBe32(r.data, config.capacity);
  return r;
}

Card::Reply Card::getRawHwsn(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  return {state.device.rawSerial};
}

Card::Reply Card::readOemInfo(const Command& c) {
  const size_t offset = c.p1p2();
  const Bytes& oem = state.device.oem;
  if (c.le > maxData()) fail(kWrongLength);
  if (offset >= oem.size()) fail(kOffsetOutOfRange);
  // A read over the end is cut short, while writeOemInfo refuses such a write whole.
  const size_t n = std::min(c.le, oem.size() - offset);
  return {Bytes(oem.begin() + static_cast<long>(offset), oem.begin() + static_cast<long>(offset + n))};
}

Card::Reply Card::writeOemInfo(const Command& c) {
  const size_t offset = c.p1p2();
  Bytes& oem = state.device.oem;
  if (c.data.size() > maxData()) fail(kWrongLength);
  if (offset >= oem.size()) fail(kOffsetOutOfRange);
  // Checked before the copy, so a refused write changes nothing and the area keeps its size.
  if (offset + c.data.size() > oem.size()) fail(kNoRoom);
  std::copy(c.data.begin(), c.data.end(), oem.begin() + static_cast<long>(offset));
  dirty = true;
  return {};
}

Card::Reply Card::format(const Command& c) {
  // "zefrInit", the 288-byte device information, a 32-byte key field, the key length, a parameter.
  static const char kMarker[] = "zefrInit";
  // 8 + 288 + 32 + 1 + 1 = 330. The exact length is checked first because the reads below use
  // fixed offsets.
  if (c.data.size() != 330) fail(kWrongLength);
  if (std::memcmp(c.data.data(), kMarker, 8) != 0) fail(kWrongData);
  const uint8_t* info = c.data.data() + 8;
  const uint8_t* keyField = info + 288;
  const uint8_t keyLength = keyField[32];
  if (keyLength != 16) fail(kWrongData);  // SM4 is the token's only authentication cipher

  // The checks are done by now, so a refused format leaves the device as it was. Just the fields
  // read here are taken from the block; serial number, versions and the other capabilities in it
  // are ignored.
  DeviceRecord& d = state.device;
  d.manufacturer = fieldText(info + 4, 64);
  d.issuer = fieldText(info + 68, 64);
  d.label = fieldText(info + 132, 32);
  d.devAuthAlgorithm = le32At(info + 212);
  const uint32_t total = be32At(info + 216);
  // A total of 0 or one above the capacity means the whole capacity; a smaller value is kept as
  // given.
  d.totalSpace = total == 0 || total > config.capacity ? config.capacity : total;
  // The key is the first half of its 32-byte field, in line with the key length checked above.
  std::copy(keyField, keyField + 16, d.devAuthKey.begin());
  d.devAuthRemaining = d.devAuthMax;
  d.oem.assign(kOemSize, 0xFF);
  d.formatP1 = c.p1;
  d.formatParameter = keyField[33];
  state.applications.clear();
  // Numbering starts again, so an id from before the format can later name a different
  // application.
  state.nextApplicationId = 1;
  powerOff();  // a new key and no applications: nothing earlier holds
  dirty = true;
  return {};
}

}  // namespace hidsim
