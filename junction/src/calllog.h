// The call log: one shared file, or one file per process and thread, holding a banner, the inputs,
// the outputs and the result of every call that passes through the junction.
#pragma once
#include <cstring>
#include <string>
#include <string_view>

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
void writeLogLine(unsigned tag, std::string_view text, bool raw);
inline void logLine(std::string_view text) { writeLogLine(0, text, false); }
inline void logFragment(std::string_view text) { writeLogLine(0, text, true); }

// The calling thread's record that is not written yet: a growing buffer, appended to without bounds
// checks beyond one comparison.
struct LogBuffer {
  char* begin = nullptr;
  char* cur = nullptr;
  char* end = nullptr;
  // Begins every line of the shared file; empty with per-thread files.
  std::string_view prefix;
  // Open batches (LogBatch) of the thread: the record is written when the outermost one ends.
  int batchDepth = 0;

  size_t size() const { return static_cast<size_t>(cur - begin); }
  // Makes room for more bytes; false when there is none (the text is then left out).
  bool grow(size_t more);
  void append(const char* p, size_t n) {
    if (n == 0) return;  // p may be null then (an empty prefix)
    if (static_cast<size_t>(end - cur) < n && !grow(n)) return;
    std::memcpy(cur, p, n);
    cur += n;
  }
  void fill(char c, size_t n) {
    if (n == 0) return;
    if (static_cast<size_t>(end - cur) < n && !grow(n)) return;
    std::memset(cur, c, n);
    cur += n;
  }
  void put(char c) {
    if (cur == end && !grow(1)) return;
    *cur++ = c;
  }
};

// Builds log text in place in the calling thread's record, with the conversions of the printf forms the
// log uses, so the lines of a call cost no format parsing and no allocation. Every member does nothing
// while the log is off.
class LogText {
 public:
  LogText();
  // Writes the record unless a batch holds it.
  ~LogText();
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;

  explicit operator bool() const { return b_ != nullptr; }
  // Starts a line: in the shared file the process and thread prefix, then "[%x] " with a tag that is not 0.
  LogText& line(unsigned tag = 0) {
    if (b_) {
      b_->append(b_->prefix.data(), b_->prefix.size());
      if (tag) {
        b_->put('[');
        hex(tag);
        b_->append("] ", 2);
      }
    }
    return *this;
  }
  LogText& operator<<(std::string_view s) {
    if (b_) b_->append(s.data(), s.size());
    return *this;
  }
  LogText& operator<<(char c) {
    if (b_) b_->put(c);
    return *this;
  }
  // %lu and %ld.
  LogText& udec(unsigned long v) {
    if (!b_) return *this;
    char buf[24];
    char* p = buf + sizeof buf;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    b_->append(p, static_cast<size_t>(buf + sizeof buf - p));
    return *this;
  }
  LogText& dec(long v) {
    if (b_ && v < 0) {
      b_->put('-');
      return udec(0UL - static_cast<unsigned long>(v));
    }
    return udec(static_cast<unsigned long>(v));
  }
  // %lx; with width %0<width>lx; upper %lX.
  LogText& hex(unsigned long v, int width = 0, bool upper = false) {
    if (!b_) return *this;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[24];
    char* p = buf + sizeof buf;
    do {
      *--p = digits[v & 15];
      v >>= 4;
    } while (v);
    const int n = static_cast<int>(buf + sizeof buf - p);
    if (n < width) b_->fill('0', static_cast<size_t>(width - n));
    b_->append(p, static_cast<size_t>(n));
    return *this;
  }
  // %<width>s and %-<width>s.
  LogText& right(std::string_view s, size_t width) {
    if (!b_) return *this;
    if (s.size() < width) b_->fill(' ', width - s.size());
    b_->append(s.data(), s.size());
    return *this;
  }
  LogText& left(std::string_view s, size_t width) {
    if (!b_) return *this;
    b_->append(s.data(), s.size());
    if (s.size() < width) b_->fill(' ', width - s.size());
    return *this;
  }
  // %<n>.<n>s of a fixed-length field: the bytes up to the first NUL, right-aligned to n.
  LogText& field(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    return right(std::string_view(c, strnlen(c, n)), n);
  }

 private:
  LogBuffer* b_;
};

// Opens the file of thread tid of process pid; the caller owns it. -1 when it cannot be opened.
int openThreadLogFile(unsigned pid, unsigned tid);
// The shared file, opened at its first line; -1 when it cannot be opened.
int sharedLogFile();
// Name of the per-thread file for a log path.
std::string threadLogFileName(const std::string& logPath, unsigned pid, unsigned tid);

// Tells a problem once per loaded junction: a line "Pkcs11-Junction: <text>" on standard error and, with
// toLog, the text as a line of the call log.
void reportProblem(const std::string& text, bool toLog = true);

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
// "<direction> <name>[<count>]: " for a counted list ("[in]" or "[out]").
void logCountHeader(const char* direction, const char* name, CK_ULONG count);
void logOutMechanismCount(CK_ULONG count);
void logOutTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Closes the log files and frees the writer when the junction is unloaded.
void releaseCallLog();

// Lines of one call are gathered per thread and written with one write when the call ends (its result
// line), so the whole record is in the file, in one piece, before the call returns. Calls that may take
// long flush before they reach a module too (whole lines). Outside a batch every text is written at once,
// so a line built from several texts takes a batch of its own.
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
