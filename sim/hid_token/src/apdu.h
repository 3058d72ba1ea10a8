// Command APDUs as the token takes them, status words, and the big-endian fields of command data.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "hidsim/simulator.h"

namespace hidsim {

// Status words the token answers.
enum Status : uint16_t {
  kOk = 0x9000,
  kMoreData = 0x6A9E,
  kWrongLength = 0x6700,
  kSecurityNotSatisfied = 0x6982,
  kBlocked = 0x6983,
  kDataNotUsable = 0x6984,
  kConditionsNotSatisfied = 0x6985,
  kWrongData = 0x6A80,
  kNoRoom = 0x6A84,
  kWrongP1P2 = 0x6A86,
  kApplicationNotFound = 0x6A88,
  kAlreadyExists = 0x6A89,
  kKeyNotFound = 0x6A8C,
  kContainerNotFound = 0x6A91,
  kFileExists = 0x6A92,
  kFileNotFound = 0x6A93,
  kCertificateNotFound = 0x6A96,
  kVerificationFailed = 0x6A98,
  kOffsetOutOfRange = 0x6B00,
  kInsNotSupported = 0x6D00,
  kClaNotSupported = 0x6E00,
};

// A failure of a command: the status word it answers.
struct StatusError : std::runtime_error {
  explicit StatusError(uint16_t s) : std::runtime_error("status"), status(s) {}
  uint16_t status;
};

[[noreturn]] inline void fail(uint16_t status) { throw StatusError(status); }

// The encodings the token takes: header only, or the extended forms with Lc and/or Le.
enum class ApduCase { Header = 1, Le = 2, Data = 3, DataLe = 4 };

struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  ApduCase form = ApduCase::Header;
  Bytes data;
  size_t le = 0;  // the expected length when the form has one (00 00 stands for 65536)
  uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
  bool chained() const { return (cla & 0x10) != 0; }
};

// No value: not one of the four encodings (the token answers 6700).
std::optional<Command> parseCommand(const Bytes& apdu);

// Reads big-endian fields from command data; a field past the end answers 6700.
class FieldReader {
 public:
  explicit FieldReader(const Bytes& data) : data_(data) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  Bytes bytes(size_t n);
  Bytes rest();
  std::string text(size_t n);  // n bytes as text
  size_t left() const { return data_.size() - at_; }
  void end() const;  // 6700 when bytes are left

 private:
  const Bytes& data_;
  size_t at_ = 0;
};

void putBe16(Bytes& out, uint16_t v);
void putBe32(Bytes& out, uint32_t v);
void putLe32(Bytes& out, uint32_t v);
uint32_t le32At(const uint8_t* p);
uint32_t be32At(const uint8_t* p);
// Text up to the first NUL of a fixed field.
std::string fieldText(const uint8_t* p, size_t n);
// Text NUL-padded (or cut) to n bytes.
void putField(Bytes& out, const std::string& text, size_t n);
std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace hidsim
