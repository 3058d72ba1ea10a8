// Event-log stand-in: records go to syslog and, when plat::eventLogFile() names a file, are also
// appended to it, one line per record.
//
// File line format (fields separated by one TAB, line ends with LF):
//   <UTC time YYYY-MM-DDTHH:MM:SSZ> <pid> <source> <type> <category> <id as 0x%08X> <data as lower-case hex>
// Example:
//   2026-12-17T03:00:00Z	4711	KMTVXE LS DLL	4	3	0x40000103	686900
// The data is the record's raw bytes (for text records including a terminating zero when the caller
// passes one), hex-encoded so that any byte survives the one-line form. Empty data gives an empty field.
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
  std::string data;  // raw bytes, decoded from hex
};

// Parses one line of the file format above; false when the line is malformed.
bool parseEventLine(const std::string& line, EventRecord& out);

}  // namespace plat
