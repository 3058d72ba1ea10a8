// Event-log records of the web API programs, under the program's event source.
#pragma once
#include <string>

namespace webapi {

enum RecordType : int { kRecordError = 1, kRecordWarning = 2, kRecordInformation = 4 };

// The event source and the "TQ_LOG" switch; set at start-up.
void setEventSource(const std::string& source);
const std::string& eventSource();
void setLogEnabled(bool on);
bool logEnabled();

// One record of type 1, 2 or 4 (other types write nothing), whatever the log switch says.
void reportEvent(const std::string& text, int type);

// The system's message for an errno value as "<text> (0x<hex>)"; empty when the system has none.
std::string formatSystemError(int code);

// The web methods' logger: nothing unless logging is on. Information records carry the text; error
// records carry the thread's last system error, then the code and text (code -1: the system error
// alone).
void writeLog(int code, int type, const std::string& text);

}  // namespace webapi
