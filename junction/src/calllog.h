// The call log: one shared file, or one file per process and thread, holding a banner, the inputs,
// the outputs and the result of every call that passes through the junction.
#pragma once
#include <string>

#include "p11.h"

namespace junction {

// Log settings as the configuration file gives them; path empty means the default beside the host program.
struct LogSettings {
  bool active = true;
  bool multiLogFile = false;
  std::string path;
};

// The switch the entry points test before building lines that only the log needs.
bool logActive();

// Start-up: resolves and checks the path (falling back to the default, then to no log) and hands the
// writer its copy of the settings. Returns the settings in force.
LogSettings setupCallLog(const LogSettings& wanted);

// The host program's full path, and the default log path derived from it.
const std::string& hostProgramPath();
std::string defaultLogPath();

// printf-style formatting into a text of any length.
std::string formatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one finished text: a line (with the process and thread prefix in the shared file, and the tag
// when tag is not 0) or, raw, a fragment that continues the line before it. The text is never a format.
void writeLogLine(unsigned tag, const std::string& text, bool raw);
inline void logLine(const std::string& text) { writeLogLine(0, text, false); }
inline void logFragment(const std::string& text) { writeLogLine(0, text, true); }

// Per-thread file for (pid, tid), or the shared file; -1 when it cannot be opened.
int openThreadLogFile(unsigned pid, unsigned tid, bool perThread);
// Index of (pid, tid) in the table of opened files, or -1.
int findThreadLogFile(unsigned pid, unsigned tid);
// Name of the per-thread file for a log path.
std::string threadLogFileName(const std::string& logPath, unsigned pid, unsigned tid);

void logCallBanner(const char* name);
// The result line; gives the code back.
CK_RV logReturnValue(CK_RV rv, unsigned tag = 0);

void logInBuffer(const char* name, const void* p, CK_ULONG len);
void logOutBuffer(const char* name, const void* p, CK_ULONG len);
// Buffers that hold secrets: the same lines, the bytes replaced by their count.
void logInSecret(const char* name, const void* p, CK_ULONG len);
void logOutSecret(const char* name, const void* p, CK_ULONG len);
void logInValue(const char* name, CK_ULONG value);
void logOutHex(const char* name, CK_ULONG value);
void logOutHeader(const char* name);
void logOutMechanismCount(CK_ULONG count);
void logOutTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Lines of one call are gathered per thread and written together where the log must be complete: before
// the call reaches a module and at its end. Outside a batch every line is written at once.
// Closes the log files and frees the writer when the junction is unloaded.
void releaseCallLog();

class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  // Writes what the thread has gathered so far.
  static void flush();

 private:
  // With the log off a call costs no per-thread state.
  bool active_;
};

}  // namespace junction
