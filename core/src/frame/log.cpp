#include "frame/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "frame/config.h"
#include "plat/calendar.h"
#include "plat/forkguard.h"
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

// The log file, opened at the first entry and kept open while logging is on. One write a whole entry
// on a descriptor in append mode: entries of threads and processes do not interleave.
struct LogFile {
  std::mutex mu;
  int fd = -1;
  bool refused = false;  // a folder or an unreadable file stands at the path: nothing is written
};

LogFile& logFile() {
  static LogFile f;
  return f;
}

std::string header() {
  return "Date" + rightAligned("Time", 12) + rightAligned("PID", 9) + rightAligned("TID", 7) +
         rightAligned("Function Name", 17) + rightAligned("Event Code", 30) +
         rightAligned("Additional Information", 28) + "\r\n" + std::string(107, '-') + " \r\n";
}

// Opens the file once; a new file starts with the table's header. Caller holds the file's mutex.
bool openLogFile(LogFile& f) {
  if (f.fd >= 0) return true;
  if (f.refused) return false;
  const std::string& path = logFilePath();
  struct stat sb {};
  const bool exists = stat(path.c_str(), &sb) == 0;
  if (exists && (S_ISDIR(sb.st_mode) || access(path.c_str(), R_OK) != 0)) {
    f.refused = true;
    return false;
  }
  f.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (f.fd < 0) return false;
  if (!exists) {
    const std::string head = header();
    if (write(f.fd, head.data(), head.size()) < 0) return true;  // the entries may still go in
  }
  return true;
}

void appendEntry(const LogEntry& e) {
  if (!logEnabled()) return;
  char ids[40];
  std::snprintf(ids, sizeof ids, "  %05u  %05u  ", unsigned(e.pid), unsigned(e.tid));
  std::string msg = (e.message.empty() || e.message == " ") ? "The function is started." : e.message;
  const std::string text = logTimestamp() + ids + padded(e.name, 33) + padded(e.code, 14) + e.location +
                           "\r\n" + "Log Message :: \r\n" + msg + "\r\n";
  // Lines end in CR LF, the form the log's readers expect.
  LogFile& f = logFile();
  plat::ForkGuard guard;  // a child forked meanwhile finds the file's mutex free
  std::lock_guard<std::mutex> lock(f.mu);
  if (!openLogFile(f)) return;
  if (write(f.fd, text.data(), text.size()) < 0) return;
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

namespace {
// Each entry names its process and thread: asked once, not for every entry (a forked child asks again).
std::atomic<uint32_t> cachedPid{0};
thread_local uint32_t cachedTid = 0;
thread_local uint32_t cachedTidPid = 0;
void forgetPid() { cachedPid.store(0); }
}  // namespace

uint32_t currentPid() {
  static const int registered = pthread_atfork(nullptr, nullptr, forgetPid);
  (void)registered;
  uint32_t pid = cachedPid.load();
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    cachedPid.store(pid);
  }
  return pid;
}

uint32_t currentTid() {
  const uint32_t pid = currentPid();
  if (cachedTid == 0 || cachedTidPid != pid) {
    cachedTid = static_cast<uint32_t>(syscall(SYS_gettid));
    cachedTidPid = pid;
  }
  return cachedTid;
}

std::string logTimestamp() {
  char buf[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  if (plat::localTime(now, tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %X", &tmv);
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
  if (code < 1 || !logEnabled()) return;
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
