/*
 * Copies text into caller buffers, comparing sizes before the first byte is written, so that a
 * refusal changes nothing and the caller picks the error code.
 */
#include "exports/outputs.h"

#include <cstring>

namespace kmtvxe {

bool copyWithNul(char* out, const std::string& text, size_t room) {
  if (!out || text.size() + 1 > room) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return true;
}

bool copyWithoutNul(char* out, const std::string& text, size_t room) {
  if (!out || text.size() + 1 > room) return false;
  std::memcpy(out, text.data(), text.size());
  return true;
}

bool appendWithNul(char* out, const std::string& text, size_t room) {
  if (!out) return false;
  // strnlen stops at room, so contents without a terminator give used == room and are refused
  // before the subtraction. With room 10 and 4 used, 5 characters still fit.
  size_t used = strnlen(out, room);
  if (used >= room || text.size() + 1 > room - used) return false;
  std::memcpy(out + used, text.data(), text.size());
  out[used + text.size()] = 0;
  return true;
}

}  // namespace kmtvxe
