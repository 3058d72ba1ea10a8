#include "frame/log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "frame/config.h"
#include "plat/eventlog.h"

namespace kmtvxe {
namespace {

struct LogState {
  bool enabled = false;
  std::string path;
};

LogState& logState() {
  static LogState s;
  return s;
}

pthread_once_t attachOnce = PTHREAD_ONCE_INIT;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the log settings into the process-wide state; entries are written only with the switch on
// and a file to write to.
void readLogSwitch() {
  LogConfig cfg;
  readLogConfig(cfg);
  logState().path = cfg.path;
  logState().enabled = cfg.on && !cfg.path.empty();
}

// Process attach work runs when the library is loaded, before any export.
__attribute__((constructor)) void onLibraryLoad() { attachProcess(); }

std::string padded(const std::string& s, size_t width) {
  // At least two blanks always follow the field.
  size_t pad = s.size() + 2 > width ? 2 : width - s.size();
  return s + std::string(pad, ' ');
}

std::string rightAligned(const char* s, size_t width) {
  std::string t(s);
  return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
}

void appendEntry(const LogEntry& e) {
  if (!logEnabled()) return;
  const std::string& path = logFilePath();
  struct stat sb {};
  bool exists = stat(path.c_str(), &sb) == 0;
  if (exists && (S_ISDIR(sb.st_mode) || access(path.c_str(), R_OK) != 0)) return;

  std::string text;
  if (!exists) {
    text = "Date" + rightAligned("Time", 12) + rightAligned("PID", 9) + rightAligned("TID", 7) +
           rightAligned("Function Name", 17) + rightAligned("Event Code", 30) +
           rightAligned("Additional Information", 28) + "\r\n" + std::string(107, '-') + " \r\n";
  }
  char ids[40];
  std::snprintf(ids, sizeof ids, "  %05u  %05u  ", unsigned(e.pid), unsigned(e.tid));
  std::string msg = (e.message.empty() || e.message == " ") ? "The function is started." : e.message;
  text += logTimestamp() + ids + padded(e.name, 33) + padded(e.code, 14) + e.location + "\r\n" +
          "Log Message :: \r\n" + msg + "\r\n";

  // Opened afresh for every entry; lines end in CR LF, the form the log's readers expect.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "ab"), &std::fclose);
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f.get());
}

}  // namespace

void readLogConfig(LogConfig& out) {
  if (readConfigFile(configPathFor(libraryPath())) != 0) return;
  std::string sw, path;
  getConfigValue("TQ_LOG", sw);
  getConfigValue("TQ_LOG_PATH", path);
  out.on = lower(sw).find("true") != std::string::npos;
  if (path == "kmtvxe.log" || path == "libkmtvxe.log")
    out.path = libraryDir() + path;
  else if (path.empty())
    out.path = libraryDir();  // a folder: nothing is ever written there
  else
    out.path = path;
}

void attachProcess() { pthread_once(&attachOnce, readLogSwitch); }

bool logEnabled() {
  attachProcess();
  return logState().enabled;
}

const std::string& logFilePath() {
  attachProcess();
  return logState().path;
}

uint32_t currentPid() { return static_cast<uint32_t>(getpid()); }
uint32_t currentTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::string logTimestamp() {
  char buf[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  if (localtime_r(&now, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %X", &tmv);
  return buf;
}

std::string location(const char* source, int line) {
  return " (" + std::string(source) + ":" + std::to_string(line) + ")";
}

void writeLogEntry(const LogEntry& e) {
  // The log never fails its caller, not even when memory runs out.
  try {
    appendEntry(e);
  } catch (...) {
  }
}

void logErrorCode(const std::string& stepName, long code) {
  if (code < 1) return;
  LogEntry e;
  e.name = stepName;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = "Error Code: " + std::to_string(code);
  e.location = location("apiwrapper", __LINE__);
  writeLogEntry(e);
}

void writeEventLog(const char* text) {
  if (!text) text = "";
  if (!plat::reportEvent("KMTVXE LS DLL", plat::kEventInformation, 3, 0x40000103, text,
                         std::char_traits<char>::length(text) + 1)) {
    // The last resort when the event log refuses: the host's error output.
    std::fprintf(stderr, "Writing to event log failed\n%s\n", text);
  }
}

}  // namespace kmtvxe
