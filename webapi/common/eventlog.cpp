/*
 * Builds event log records and hands them to the platform log under one process-wide source name.
 * writeLog stays silent until setLogEnabled(true), then composes failure text with
 * formatSystemError and passes it to reportEvent. reportEvent does not look at the switch, so a
 * direct call records even while logging is off.
 */
#include "webapi/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/eventlog.h"

namespace webapi {
namespace {

constexpr uint32_t kErrorEventId = 0xC0020100u;
constexpr uint32_t kInformationEventId = 0x40000103u;
constexpr uint32_t kWarningEventId = 0x80000102u;
constexpr uint16_t kCategory = 3;

std::string& sourceName() {
  static std::string s = "Mirabex Web API(GUI)";
  return s;
}
bool gLogOn = false;

}  // namespace

void setEventSource(const std::string& source) { sourceName() = source; }
const std::string& eventSource() { return sourceName(); }
void setLogEnabled(bool on) { gLogOn = on; }
bool logEnabled() { return gLogOn; }

// A type that is none of the three known ones is dropped without a word.
void reportEvent(const std::string& text, int type) {
  uint32_t id;
  if (type == kRecordError)
    id = kErrorEventId;
  else if (type == kRecordWarning)
    id = kWarningEventId;
  else if (type == kRecordInformation)
    id = kInformationEventId;
  else
    return;
  // The text travels with its closing zero, as the record's data.
  if (!plat::reportEvent(sourceName(), static_cast<uint16_t>(type), kCategory, id, text.c_str(),
                         text.size() + 1))
    std::fprintf(stderr, "Writing to event log failed\n%s\n", text.c_str());
}

std::string formatSystemError(int code) {
  if (code == 0) return {};
  char buf[512];
  const char* msg = strerror_r(code, buf, sizeof buf);
  if (!msg || !*msg) return {};
  char out[512];
  // The cap of 496 leaves room for the code: " (0x", up to eight hex digits, ")" and the closing
  // zero need 14 bytes.
  std::snprintf(out, sizeof out, "%.*s (0x%x)", 496, msg, static_cast<unsigned>(code));
  return out;
}

void writeLog(int code, int type, const std::string& text) {
  // errno is copied first, because the calls below may change it.
  int lastError = errno;
  if (!gLogOn) return;
  if (type == kRecordInformation) {
    reportEvent(text, type);
    return;
  }
  std::string record = "system error :: " + formatSystemError(lastError);
  // A code of -1 means there is no application error, so text is left out of the record.
  if (code != -1)
    record += "(" + std::to_string(lastError) + ")--application error  :: " + text + "(" +
              std::to_string(code) + ")";
  reportEvent(record, type);
}

}  // namespace webapi
