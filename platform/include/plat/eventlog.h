// Event-log stand-in: records go to syslog and, when plat::eventLogFile() names a file, are also
// appended to it, one line per record, readable with cat or tail -f.
//
// File line format (fields separated by one TAB, line ends with LF):
//   <UTC time YYYY-MM-DDTHH:MM:SSZ> <pid> <source> <type> <category> <id as 0x%08X> <text>
// Example:
//   2026-12-17T03:00:00Z	4711	KMTVXE LS DLL	4	3	0x40000103	token 1234 removed
// The text is the record's data as written by the caller, without the closing zero of a text record:
// printable ASCII and well-formed UTF-8 stand as they are; a backslash is written "\\", TAB, LF and CR
// "\t", "\n" and "\r", and every other byte "\xNN" (two lower-case hex digits), so that any data keeps
// to its one line. The source is written the same way. syslog receives the same text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Record types as the Windows event log numbers them.
enum EventType : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
};

// Writes one record. Returns false when no sink accepted it (the file could not be written;
// syslog itself gives no feedback). Thread-safe.
bool reportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const void* data, size_t dataLen);

// One parsed line of the event-log file, for readers of that file (tests, tools).
struct EventRecord {
  std::string time;
  long pid = 0;
  std::string source;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t eventId = 0;
  std::string data;  // the record's bytes without a text record's closing zero
};

// Parses one line of the file format above; false when the line is malformed.
bool parseEventLine(const std::string& line, EventRecord& out);

// The one-line form of the format above for any bytes, and back (false on a malformed escape or a
// raw TAB, LF or CR). Without escapeBackslash, a backslash stands as it is: a line for a person, which
// nobody reads back.
std::string escapeEventText(const std::string& bytes, bool escapeBackslash = true);
bool unescapeEventText(const std::string& text, std::string& bytes);

}  // namespace plat
