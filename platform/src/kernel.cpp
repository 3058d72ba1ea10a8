// Status names, strings and debug output of the kernel stand-in. The other parts live beside it:
// kernel_sync.cpp (levels, spin locks, events, system threads), kernel_memory.cpp (pool),
// kernel_objects.cpp (counted objects, handles, devices, device interfaces), kernel_requests.cpp
// (requests, cancellation, power) and kernel_files.cpp (drive folders and files).
#include <cstdarg>
#include <cstdio>

#include "kernel_internal.h"

namespace plat::kernel {

std::string statusName(NTSTATUS status) {
  switch (status) {
#define PLAT_KERNEL_STATUS_CASE(name, value) \
  case name:                                 \
    return #name;
    PLAT_KERNEL_STATUS_TABLE(PLAT_KERNEL_STATUS_CASE)
#undef PLAT_KERNEL_STATUS_CASE
    case STATUS_TIMEOUT:
      return "STATUS_TIMEOUT";
  }
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

namespace {

struct DebugLog {
  std::mutex m;
  std::vector<std::string> lines;
};
DebugLog& debugLog() {
  static DebugLog* d = new DebugLog;
  return *d;
}

}  // namespace

// ---- strings and debug output

void RtlInitUnicodeString(UNICODE_STRING* dst, const wchar_t* src) {
  dst->Buffer = const_cast<wchar_t*>(src);
  dst->Length = src ? static_cast<USHORT>(wcslen(src) * sizeof(wchar_t)) : 0;
  dst->MaximumLength = src ? static_cast<USHORT>(dst->Length + sizeof(wchar_t)) : 0;
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  delete[] s->Buffer;
  *s = UNICODE_STRING{};
}

std::wstring toWString(const UNICODE_STRING& s) {
  if (!s.Buffer) return {};
  return std::wstring(s.Buffer, s.Length / sizeof(wchar_t));
}

std::string toAscii(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

UNICODE_STRING detail::allocUnicode(const std::string& text) {
  UNICODE_STRING s;
  s.Buffer = new wchar_t[text.size() + 1];
  for (size_t i = 0; i < text.size(); ++i) s.Buffer[i] = static_cast<unsigned char>(text[i]);
  s.Buffer[text.size()] = 0;
  s.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(wchar_t));
  return s;
}

void DbgPrint(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  if (d.lines.size() >= 1000) d.lines.erase(d.lines.begin());
  d.lines.emplace_back(text);
}

std::vector<std::string> debugLines() {
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  return d.lines;
}

void clearDebugLines() {
  auto& d = debugLog();
  std::lock_guard<std::mutex> lock(d.m);
  d.lines.clear();
}

}  // namespace plat::kernel
