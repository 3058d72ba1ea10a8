// One command APDU to the token and, after the exchange, its reply and status word.
//
// Encodings (lengths big-endian; Le 0 goes as 00 00):
//   case 1     CLA INS P1 P2
//   case 0x12  CLA INS P1 P2 00 Le_hi Le_lo
//   case 0x13  CLA INS P1 P2 00 Lc_hi Lc_lo data
//   case 0x14  CLA INS P1 P2 00 Lc_hi Lc_lo data Le_hi Le_lo
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hidcmd/bytes.h"

namespace hidcmd {

enum apdu_case : int { CASE_HEADER = 1, CASE_EXT_LE = 0x12, CASE_EXT_DATA = 0x13, CASE_EXT_DATA_LE = 0x14 };

inline constexpr uint8_t kClaChained = 0x10;  // every command of a chain but the last
inline constexpr size_t kNameMax = 63;        // characters of a command's name
inline constexpr int kMaxLc = 65535;
inline constexpr int kMaxLe = 65536;

class apdu_command {
 public:
  // Header set, no data, Le 0, time-out 0 (the transport's default). The name is not sent.
  apdu_command(int case_code, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const std::string& name);
  // Wipes the request data: some commands carry PINs or keys in the clear.
  ~apdu_command();
  apdu_command(const apdu_command&) = delete;
  apdu_command& operator=(const apdu_command&) = delete;

  // Replaces the request data; Lc follows its length.
  void set_data(const uint8_t* data, size_t length);
  void set_data(bytes data);
  void set_le(int le) { le_ = le; }
  // Same case, header and name, nothing else: a fragment of a chain that gets its own data.
  std::unique_ptr<apdu_command> clone() const;
  void mark_chained() { cla_ |= kClaChained; }
  void mark_last() { cla_ &= static_cast<uint8_t>(~kClaChained); }
  void set_timeout(int milliseconds) { timeout_ms_ = milliseconds; }
  int timeout() const { return timeout_ms_; }

  // With a null buffer, the encoded length into *length; else writes the encoding and its length.
  // 0 ok, APDU_INCONSISTENT (or no length pointer), APDU_BUFFER_TOO_SMALL, APDU_NO_DATA.
  int serialise(uint8_t* buffer, size_t* length) const;
  bytes encoded() const;  // empty when the command does not serialise

  // SW1 SW2 from the last two bytes, the rest as reply data. APDU_NO_DATA for fewer than 2 bytes.
  int parse_reply(const uint8_t* reply, size_t length);
  const bytes& reply() const { return reply_; }
  int status() const { return sw1_ << 8 | sw2_; }

  int case_code() const { return case_; }
  uint8_t cla() const { return cla_; }
  uint8_t ins() const { return ins_; }
  uint8_t p1() const { return p1_; }
  uint8_t p2() const { return p2_; }
  int lc() const { return static_cast<int>(data_.size()); }
  int le() const { return le_; }
  const bytes& data() const { return data_; }
  const std::string& name() const { return name_; }

 private:
  bool consistent() const;

  int case_;
  uint8_t cla_, ins_, p1_, p2_;
  int le_ = 0;
  bytes data_;
  bytes reply_;
  int sw1_ = 0, sw2_ = 0;
  std::string name_;
  int timeout_ms_ = 0;
};

}  // namespace hidcmd
