#include "hidcmd/apdu.h"

#include <openssl/crypto.h>

#include <cstring>

#include "hidcmd/results.h"

namespace hidcmd {

apdu_command::apdu_command(int case_code, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                           const std::string& name)
    : case_(case_code), cla_(cla), ins_(ins), p1_(p1), p2_(p2), name_(name.substr(0, kNameMax)) {}

apdu_command::~apdu_command() {
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

void apdu_command::set_data(const uint8_t* data, size_t length) {
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  data_.clear();
  append(data_, data, length);
}

void apdu_command::set_data(bytes data) {
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  data_ = std::move(data);
}

std::unique_ptr<apdu_command> apdu_command::clone() const {
  return std::make_unique<apdu_command>(case_, cla_, ins_, p1_, p2_, name_);
}

bool apdu_command::consistent() const {
  const bool has_data = !data_.empty();
  switch (case_) {
    case CASE_HEADER:
      return !has_data && le_ == 0;
    case CASE_EXT_LE:
      return !has_data && le_ >= 0 && le_ <= kMaxLe;
    case CASE_EXT_DATA:
      return has_data && lc() <= kMaxLc && le_ == 0;
    case CASE_EXT_DATA_LE:
      return has_data && lc() <= kMaxLc && le_ >= 0 && le_ <= kMaxLe;
    default:
      return false;
  }
}

int apdu_command::serialise(uint8_t* buffer, size_t* length) const {
  if (!length || !consistent()) return APDU_INCONSISTENT;
  size_t n = 4;
  if (case_ != CASE_HEADER) n += 3;
  if (case_ == CASE_EXT_DATA || case_ == CASE_EXT_DATA_LE) n += data_.size();
  if (case_ == CASE_EXT_DATA_LE) n += 2;
  if (!buffer) {
    *length = n;
    return 0;
  }
  if (*length == 0) return APDU_NO_DATA;
  if (*length < n) return APDU_BUFFER_TOO_SMALL;
  uint8_t* p = buffer;
  *p++ = cla_, *p++ = ins_, *p++ = p1_, *p++ = p2_;
  if (case_ != CASE_HEADER) {
    *p++ = 0;
    // Le 65536 travels as 00 00, like Le 0.
    const int first = case_ == CASE_EXT_LE ? le_ : lc();
    put_be16(static_cast<uint16_t>(first), p);
    p += 2;
  }
  if (case_ == CASE_EXT_DATA || case_ == CASE_EXT_DATA_LE) {
    std::memcpy(p, data_.data(), data_.size());
    p += data_.size();
  }
  if (case_ == CASE_EXT_DATA_LE) put_be16(static_cast<uint16_t>(le_), p);
  *length = n;
  return 0;
}

bytes apdu_command::encoded() const {
  size_t n = 0;
  if (serialise(nullptr, &n) != 0) return {};
  bytes out(n);
  if (serialise(out.data(), &n) != 0) return {};
  return out;
}

int apdu_command::parse_reply(const uint8_t* reply, size_t length) {
  if (!reply || length < 2) return APDU_NO_DATA;
  sw1_ = reply[length - 2];
  sw2_ = reply[length - 1];
  reply_.assign(reply, reply + length - 2);
  return 0;
}

}  // namespace hidcmd
