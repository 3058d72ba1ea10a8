#include "trace_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "plat/calendar.h"
#include "plat/kernel.h"

namespace rdrsvc {
namespace {
// Constant-initialised, so that it holds before any code of the module runs.
std::atomic<const char*> traceName{kServiceTraceFile};
}  // namespace

void setTraceFileName(const char* name) { traceName = name; }

std::string traceFilePath() { return plat::kernel::driveFolder('c') + "/tovelin/" + traceName.load(); }

void traceLog(const char* tag, const char* format, ...) {
  if (!tag || !format) return;
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  char timeText[64] = "";  // 21 characters for any four-digit year
  time_t now = time(nullptr);
  struct tm local;
  if (plat::localTime(now, local))
    snprintf(timeText, sizeof timeText, "%02d/%02d/%04d - %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);

  // A missing folder means tracing is off: the open fails and nothing is reported.
  FILE* f = fopen(traceFilePath().c_str(), "a");
  if (!f) return;
  fprintf(f, " %d %d %s|%30s|%s\n", static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
          timeText, tag, message);
  fclose(f);
}

}  // namespace rdrsvc
