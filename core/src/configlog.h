// The library's configuration file (beside the library, "<name>.cfg") and its table-shaped log file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kmtvxe {

struct ConfigEntry {
  std::string key;
  std::string value;
  bool comment = false;
  bool section = false;
};

// Reads a configuration file into the process-wide list. A non-empty path replaces the remembered one.
// 0 read to the end, 672 no path or cannot open, 674 a value without an opening quote.
int readConfigFile(const std::string& path);
// Lookup in the list: exact key match gives 0 and its value; keys that merely contain the given key
// append their values (";"-separated) and the result is 673.
int getConfigValue(const std::string& key, std::string& out);
const std::vector<ConfigEntry>& configEntries();

struct LogConfig {
  bool on = false;
  std::string path;
};
void readLogConfig(LogConfig& out);
// Decides, once per process, whether entries are written and where.
bool isLogEnabled();

// Own file path of the library, its folder (with trailing "/") and its configuration path.
std::string libraryPath();
std::string libraryDir();
std::string configPathFor(const std::string& modulePath);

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

// The path names a regular file this process may open for reading (checked on the opened file).
bool isFileReadable(const std::string& path);

// " (<source>:<line>)", the location field of an entry.
std::string location(const char* source, int line);

// Process attach work: reads the configuration and sets the log switch. Runs once.
void attachProcess();
bool logEnabled();
const std::string& logFilePath();

uint32_t currentPid();
uint32_t currentTid();

}  // namespace kmtvxe
