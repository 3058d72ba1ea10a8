/*
 * Formats printf-style messages and hands them to log4cpp's root category, which writes them
 * through one file appender. setupLogFile attaches that appender and closeLog removes it, both
 * under the same mutex. logf does not take that mutex: it reads the atomic loggingOn first and
 * drops the message before any formatting when it is false.
 */
#include "service_log.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "plat/forkguard.h"
#include "plat/logfile.h"

namespace tovelin {

std::atomic<bool> loggingOn{false};

namespace {
std::mutex& setupMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

log4cpp::Category& getLogger() {
  static log4cpp::Category& root = []() -> log4cpp::Category& {
    log4cpp::Category& r = log4cpp::Category::getRoot();
    r.setPriority(log4cpp::Priority::DEBUG);
    return r;
  }();
  return root;
}

bool setupLogFile(const std::string& path, std::string* why) {
  plat::ForkGuard guard;
  std::lock_guard<std::mutex> g(setupMutex());
  std::string problem;
  const int fd = plat::openLogFile(path, problem);
  if (fd < 0) {
    if (why) *why = problem;
    return false;
  }
  log4cpp::Category& root = getLogger();
  // The new file is already open here, so a failed open leaves the earlier log attached.
  if (root.getAppender("default")) root.removeAllAppenders();
  // The appender owns fd from here on.
  auto* appender = new log4cpp::FileAppender("default", fd);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d: %p - %m %n");
  appender->setLayout(layout);
  root.addAppender(appender);
  // Set last, so that a thread that sees it true finds the appender in place.
  loggingOn = true;
  return true;
}

void setLogPriority(int priority) { getLogger().setPriority(priority); }

void closeLog() {
  plat::ForkGuard guard;
  std::lock_guard<std::mutex> g(setupMutex());
  loggingOn = false;
  getLogger().removeAllAppenders();
}

void logf(log4cpp::Priority::Value priority, const char* format, ...) {
  if (!loggingOn) return;
  log4cpp::Category& root = getLogger();
  if (!root.isPriorityEnabled(priority)) return;
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  // log4cpp's appender lock and its time conversion: a child forked meanwhile would find them held.
  plat::ForkGuard guard;
  // n excludes the terminator: 511 characters still fit in small, 512 need the second pass with
  // 513 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    // As a std::string the text is written as it is; log4cpp's char pointer overload would take a
    // percent sign in it for a format.
    root.log(priority, std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up ap, so the arguments are started again.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  root.log(priority, std::string(big.data(), static_cast<size_t>(n)));
}

void logExit(const char* function, int exitId) {
  logf(exitId == 0 ? log4cpp::Priority::INFO : log4cpp::Priority::WARN, "%s: ID: %d", function, exitId);
}

}  // namespace tovelin
