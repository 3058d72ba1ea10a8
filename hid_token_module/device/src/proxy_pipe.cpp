/*
 * Builds the request forms of a proxy pipe and reads its answers as byte buffers with fields at
 * fixed offsets and 32-bit values in little-endian order. new_form chooses the size by the command
 * and stamps it, and put_text then fills in the text fields. The answer readers compare the
 * received count with a field's end before they read it, so a short answer gives false, an empty
 * text or fewer rows.
 */
#include "hiddev/proxy_pipe.h"

#include <algorithm>
#include <cstring>

namespace hiddev::proxypipe {

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> new_form(uint32_t cmd) {
  std::vector<uint8_t> form(is_header_form(cmd) ? kHeaderSize : kStandardSize, 0);
  put32(form.data(), kMagic);
  put32(form.data() + kCommandAt, cmd);
  return form;
}

void put_text(std::vector<uint8_t>& form, size_t at, const std::string& text, size_t max) {
  // Longer text is cut, and no terminator is written: the zeros from new_form end the text unless
  // it fills the field. An offset past the form copies nothing.
  size_t n = std::min({text.size(), max, form.size() > at ? form.size() - at : 0});
  if (n) std::memcpy(form.data() + at, text.data(), n);
}

std::string get_text(const uint8_t* form, size_t received, size_t at, size_t max) {
  if (received <= at) return {};
  size_t avail = std::min(max, received - at);
  const char* p = reinterpret_cast<const char*>(form + at);
  // The text ends at its first zero, or at the end of the field or of the received bytes when
  // there is none.
  return std::string(p, strnlen(p, avail));
}

bool answer_result(const uint8_t* answer, size_t received, int32_t* result) {
  if (received < kResultAt + 4) return false;
  *result = static_cast<int32_t>(get32(answer + kResultAt));
  return true;
}

bool answer_open_handle(const uint8_t* answer, size_t received, int32_t* handle) {
  if (received < kOpenHandleAt + 4) return false;
  *handle = static_cast<int32_t>(get32(answer + kOpenHandleAt));
  return true;
}

std::vector<std::string> answer_rows(const uint8_t* answer, size_t received, int32_t count) {
  std::vector<std::string> rows;
  if (count <= 0) return rows;
  size_t wanted = std::min<size_t>(static_cast<size_t>(count), kRowsMax);
  for (size_t i = 0; i < wanted; ++i) {
    size_t at = kRowsAt + i * kRowSize;
    // A row that came only in part ends the list, whatever count says.
    if (at + kRowSize > received) break;
    // A row is a path of at most 255 characters.
    rows.push_back(get_text(answer, received, at, kRowSize - 1));
  }
  return rows;
}

bool answer_data(const uint8_t* answer, size_t received, bool header_form, uint8_t* out, size_t* out_length) {
  const size_t lengthAt = header_form ? kHeaderLengthAt : kLengthAt;
  const size_t dataAt = header_form ? kHeaderDataAt : kDataAt;
  const size_t formData = header_form ? kHeaderData : kStandardData;
  if (received < lengthAt + 4) return false;
  size_t n = get32(answer + lengthAt);
  // The test against formData comes first, so dataAt + n stays small and cannot wrap. On failure
  // out_length keeps the caller's capacity.
  if (n > formData || n > *out_length || dataAt + n > received) return false;
  if (n) std::memcpy(out, answer + dataAt, n);
  *out_length = n;
  return true;
}

}  // namespace hiddev::proxypipe
