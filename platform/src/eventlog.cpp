/*
 * Writes events to syslog and, if eventLogFile() names one, to a text file with one record per
 * line, and parses such lines back. A record has seven tab-separated fields: time, pid, source,
 * type, category, event id and data. Source and data pass through escapeEventText, which leaves no
 * raw tab or line break in them, so parseEventLine can split on tabs before unescapeEventText
 * restores the bytes.
 */
#include "plat/eventlog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "plat/calendar.h"
#include "plat/forkguard.h"
#include "plat/settings.h"

namespace plat {
namespace {

// A function-local static is built on first use, so it is ready even for an event reported during
// static initialisation.
std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}

// Types other than error and warning are logged as informational.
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

// Length of the well-formed UTF-8 sequence at p[i] of a character a terminal shows (no C1 control, no
// surrogate, no overlong form), or 0.
size_t utf8Printable(const unsigned char* p, size_t n, size_t i) {
  unsigned char c = p[i];
  size_t len;
  uint32_t cp;
  // 0xC0 and 0xC1 could only start overlong forms and leads above 0xF4 would exceed U+10FFFF, so
  // neither is accepted.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i + k] & 0x3Fu);
  }
  // Smallest code point accepted for each length. For two bytes it is 0xA0 rather than 0x80, which
  // shuts out the C1 controls: C2 85 gives 0x85 and is refused, C3 A9 gives 0xE9 and passes.
  static const uint32_t kLeast[] = {0, 0, 0xA0, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Printable ASCII and the sequences utf8Printable accepts are copied; the rest becomes \t, \n, \r
// or \x with two hex digits, so byte 0x1B turns into \x1b. Only with escapeBackslash on can the
// result be reversed, as a literal \n in the input would otherwise look like an escape.
std::string escapeEventText(const std::string& bytes, bool escapeBackslash) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && (c != '\\' || !escapeBackslash)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = utf8Printable(p, n, i)) {
        out.append(bytes, i, len);
        i += len;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    // One byte is consumed, so after a malformed sequence the scan resumes at the very next byte.
    ++i;
  }
  return out;
}

// Accepts exactly the escapes written above, with hex digits in either case. The result is built
// aside and swapped in at the end, so on failure bytes keeps its old value.
bool unescapeEventText(const std::string& text, std::string& bytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Raw separators can't occur in escaped text; finding one means a damaged line or one with too
    // many fields.
    if (c == '\t' || c == '\n' || c == '\r') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // i is at the x and both digits must exist: in \x1b, of size 4, i is 1 and the last digit
        // is at 3.
        if (i + 2 >= text.size()) return false;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  bytes.swap(out);
  return true;
}

// The syslog message is sent first, so a false result concerns only the file. With no file
// configured the result is true.
bool reportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const void* data, size_t dataLen) {
  const auto* bytes = static_cast<const char*>(data);
  if (!bytes) dataLen = 0;
  // A text record travels with its closing zero; the line ends where the text does.
  if (dataLen > 0 && bytes[dataLen - 1] == '\0') --dataLen;
  const std::string text = escapeEventText(std::string(bytes ? bytes : "", dataLen));

  // syslog and the file's mutex are locks that a child forked meanwhile would find held.
  ForkGuard guard;
  // openlog keeps the ident pointer, so pass the identity in the message instead.
  syslog(LOG_USER | syslogPriority(type), "%s[%u/%u/0x%08X]: %s", source.c_str(), unsigned(type),
         unsigned(category), unsigned(eventId), text.c_str());

  const std::string path = eventLogFile();
  if (path.empty()) return true;

  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  // If the conversion fails the time field stays empty, but the record is still written with its
  // seven fields.
  if (plat::utcTime(now, tmv)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);

  char head[96];
  std::snprintf(head, sizeof head, "%s\t%ld\t", when, static_cast<long>(getpid()));
  std::string line = head;
  line += escapeEventText(source);
  std::snprintf(head, sizeof head, "\t%u\t%u\t0x%08X\t", unsigned(type), unsigned(category),
                unsigned(eventId));
  line += head;
  line += text;
  line += '\n';

  std::lock_guard<std::mutex> g(fileMutex());
  // One write of the whole line with O_APPEND keeps lines of several processes apart.
  FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // fclose writes out the buffered data, so a full disk may show only here. It stands first in the
  // condition so that the file is closed even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

// Fills out only when the whole line is accepted. The time is kept as text and isn't checked.
bool parseEventLine(const std::string& line, EventRecord& out) {
  std::string fields[7];
  size_t start = 0;
  // Six tabs end the first six fields and the remainder is the data.
  for (int i = 0; i < 6; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return false;
    fields[i] = line.substr(start, tab - start);
    start = tab + 1;
  }
  fields[6] = line.substr(start);
  if (!fields[6].empty() && fields[6].back() == '\n') fields[6].pop_back();
  EventRecord r;
  r.time = fields[0];
  if (!unescapeEventText(fields[2], r.source) || !unescapeEventText(fields[6], r.data)) return false;
  // stol and stoul throw on empty, non-numeric or out-of-range text; the catch turns that into a
  // plain false.
  try {
    size_t used = 0;
    r.pid = std::stol(fields[1], &used);
    if (used != fields[1].size()) return false;
    r.type = static_cast<uint16_t>(std::stoul(fields[3]));
    r.category = static_cast<uint16_t>(std::stoul(fields[4]));
    // Base 16 also accepts the 0x prefix that reportEvent writes: 0x0000002A gives 42.
    r.eventId = static_cast<uint32_t>(std::stoul(fields[5], nullptr, 16));
  } catch (...) {
    return false;
  }
  out = r;
  return true;
}

}  // namespace plat
