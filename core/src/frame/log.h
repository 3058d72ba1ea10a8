// The library's table-shaped log file, switched on by the configuration, and the event log.
#pragma once
#include <cstdint>
#include <string>

namespace kmtvxe {

struct LogConfig {
  bool on = false;
  std::string path;
};
// TQ_LOG and TQ_LOG_PATH of the library's configuration file.
void readLogConfig(LogConfig& out);

// Process attach work: reads the configuration once and decides whether entries are written and where.
void attachProcess();
bool logEnabled();
const std::string& logFilePath();

uint32_t currentPid();
uint32_t currentTid();

struct LogEntry {
  std::string name;
  uint32_t pid = 0;
  uint32_t tid = 0;
  std::string message;
  std::string location;
  std::string code;
};

std::string logTimestamp();
// Appends one entry to the log file when logging is on; never fails.
void writeLogEntry(const LogEntry& entry);
// A failing inner step: "Error Code: <code>" under the step's name. Nothing for codes below 1.
void logErrorCode(const std::string& stepName, long code);
// One information record for the system event log under the library's source name.
void writeEventLog(const char* text);

// " (<source>:<line>)", the location field of an entry.
std::string location(const char* source, int line);

}  // namespace kmtvxe
