#include "plat/eventlog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include "plat/settings.h"

namespace plat {
namespace {

std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}

int syslogPriority(uint16_t type) {
  switch (type) {
    case kEventError:
      return LOG_ERR;
    case kEventWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

// Text records end in a zero byte; syslog gets the printable part only.
std::string printable(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0) break;
    s += (p[i] < 0x20 || p[i] == 0x7f) ? ' ' : static_cast<char>(p[i]);
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool reportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const void* data, size_t dataLen) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes) dataLen = 0;

  // openlog keeps the ident pointer, so pass the identity in the message instead.
  syslog(LOG_USER | syslogPriority(type), "%s[%u/%u/0x%08X]: %s", source.c_str(), unsigned(type),
         unsigned(category), unsigned(eventId), printable(bytes, dataLen).c_str());

  const std::string path = eventLogFile();
  if (path.empty()) return true;

  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  if (gmtime_r(&now, &tmv)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);

  std::string line;
  line.reserve(64 + source.size() + 2 * dataLen);
  char head[96];
  std::snprintf(head, sizeof head, "%s\t%ld\t", when, static_cast<long>(getpid()));
  line += head;
  line += source;
  std::snprintf(head, sizeof head, "\t%u\t%u\t0x%08X\t", unsigned(type), unsigned(category),
                unsigned(eventId));
  line += head;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < dataLen; ++i) {
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0xf];
  }
  line += '\n';

  std::lock_guard<std::mutex> g(fileMutex());
  // One write of the whole line with O_APPEND keeps lines of several processes apart.
  FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool parseEventLine(const std::string& line, EventRecord& out) {
  std::string fields[7];
  size_t start = 0;
  for (int i = 0; i < 7; ++i) {
    size_t tab = line.find('\t', start);
    if (i < 6) {
      if (tab == std::string::npos) return false;
      fields[i] = line.substr(start, tab - start);
      start = tab + 1;
    } else {
      if (tab != std::string::npos) return false;
      fields[i] = line.substr(start);
    }
  }
  std::string& hex = fields[6];
  if (!hex.empty() && hex.back() == '\n') hex.pop_back();
  if (hex.size() % 2) return false;
  EventRecord r;
  r.time = fields[0];
  r.source = fields[2];
  try {
    r.pid = std::stol(fields[1]);
    r.type = static_cast<uint16_t>(std::stoul(fields[3]));
    r.category = static_cast<uint16_t>(std::stoul(fields[4]));
    r.eventId = static_cast<uint32_t>(std::stoul(fields[5], nullptr, 16));
  } catch (...) {
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.data += static_cast<char>(hi << 4 | lo);
  }
  out = r;
  return true;
}

}  // namespace plat
