// Entry and exit lines that every card entry point writes, and the UTF-16 helpers they share.
#pragma once

#include <string>

#include "cardmod.h"
#include "trace_log.h"

namespace quill {

class ApiTrace {
 public:
  explicit ApiTrace(std::string name) : tag_(std::move(name) + "()") {
    rdrsvc::traceLog(tag_.c_str(), "Enter API-----------------------------------------");
  }
  ~ApiTrace() { rdrsvc::traceLog(tag_.c_str(), "Exit API .......................................\n"); }
  const char* tag() const { return tag_.c_str(); }

 private:
  std::string tag_;
};

// Exact UTF-16 comparison with a zero-terminated string.
inline bool sameWide(LPCWSTR a, const char16_t* b) { return a && std::u16string(a) == b; }

// For trace lines: at most max characters, non-ASCII shown as '?'.
inline std::string narrow(LPCWSTR s, size_t max = 100) {
  std::string out;
  for (; s && *s && out.size() < max; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

}  // namespace quill
