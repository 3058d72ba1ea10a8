// The module's log: log4cpp's root category with one file appender. Nothing is written, and no
// argument is formatted, while no log file is attached.
#pragma once

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <atomic>
#include <string>

namespace tovelin {

// True while a log file is attached.
extern std::atomic<bool> loggingOn;

// The root category; priority DEBUG when first created.
log4cpp::Category& getLogger();
// Attaches the file appender "default" (replacing any earlier one); appends, never truncates. The file
// is opened as every log is (plat::openLogFile): owner-only, never through a link at its place, and an
// existing one only when it is the user's own regular file. Returns false, with why set when given, when
// it cannot be had. Sets loggingOn on success.
bool setupLogFile(const std::string& path, std::string* why = nullptr);
void setLogPriority(int priority);
// Detaches the log file and turns logging off.
void closeLog();

void logf(log4cpp::Priority::Value priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "%s: ID: %d" at INFO for exit 0, WARN otherwise.
void logExit(const char* function, int exitId);

}  // namespace tovelin

#define TLOG_DEBUG(...) ::tovelin::logf(log4cpp::Priority::DEBUG, __VA_ARGS__)
#define TLOG_INFO(...) ::tovelin::logf(log4cpp::Priority::INFO, __VA_ARGS__)
#define TLOG_WARN(...) ::tovelin::logf(log4cpp::Priority::WARN, __VA_ARGS__)
#define TLOG_ERROR(...) ::tovelin::logf(log4cpp::Priority::ERROR, __VA_ARGS__)
