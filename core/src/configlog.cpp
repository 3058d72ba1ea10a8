/*
 * Parses the configuration file into one process-wide list and uses it to decide whether and where
 * log entries are written. The first logging call runs the attach step exactly once: it finds the
 * library's own path, derives the configuration path from it, reads the file and stores the switch
 * and log path. Later entries only consult that stored state, then open, append to and close the
 * log file. A new readConfigFile call replaces the list but does not change the stored log
 * settings.
 */
#include "configlog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "plat/dynload.h"
#include "plat/eventlog.h"
#include "pki/regularfile.h"

namespace kmtvxe {
namespace {

// A longer line ends the reading; the entries gathered so far stay and the result is still 0.
constexpr size_t kMaxLine = 9999;

struct ConfigState {
  std::string path;
  std::vector<ConfigEntry> entries;
};

// A function-local static is built on first use, so it is ready even when another file's static
// initialiser calls in here.
ConfigState& config() {
  static ConfigState s;
  return s;
}

struct LogState {
  bool enabled = false;
  std::string path;
};

LogState& logState() {
  static LogState s;
  return s;
}

pthread_once_t attachOnce = PTHREAD_ONCE_INIT;

// Runs inside pthread_once, so nothing reached from here may write a log entry: that would enter
// the same pthread_once again and hang. isLogEnabled also stores the path.
void doAttach() { logState().enabled = isLogEnabled(); }

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can give; hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string padded(const std::string& s, size_t width) {
  // At least two blanks always follow the field.
  size_t pad = s.size() + 2 > width ? 2 : width - s.size();
  return s + std::string(pad, ' ');
}

std::string rightAligned(const char* s, size_t width) {
  std::string t(s);
  return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
}

// Declared early because writeLogEntry, which wraps it, comes before its definition.
void appendEntry(const LogEntry& e);

}  // namespace

// The list is emptied first, so a failed open leaves no entries, while 674 keeps those read before
// the bad line. A new path is remembered even if it cannot be opened.
int readConfigFile(const std::string& path) {
  ConfigState& st = config();
  st.entries.clear();
  if (!path.empty()) st.path = path;
  if (st.path.empty()) return 672;
  std::ifstream in(st.path, std::ios::binary);
  if (!in) return 672;
  struct stat sb {};
  // On Linux a folder can be opened for reading like a file, so the stream test alone would let it
  // through.
  if (stat(st.path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return 672;

  bool continuing = false;
  ConfigEntry pending;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // files written on Windows
    if (line.size() > kMaxLine) break;
    // Inside an open value each line belongs to it, also blank ones and those starting with "#" or
    // "[". The lines K = "a and b" give the value a, CR LF, b.
    if (continuing) {
      auto q = line.find('"');
      if (q != std::string::npos) {
        line.erase(q, 1);
        pending.value += "\r\n" + line;
        st.entries.push_back(pending);
        continuing = false;
      } else {
        pending.value += pending.value.empty() ? line : "\r\n" + line;
      }
      continue;
    }
    if (line.empty()) continue;
    // Only the first column counts. Such lines keep their whole text as value, so configEntries
    // shows them while lookups skip them.
    if (line[0] == '#' || line[0] == '[') {
      ConfigEntry e;
      e.value = line;
      (line[0] == '#' ? e.comment : e.section) = true;
      st.entries.push_back(e);
      continue;
    }
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t keyStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
    // For TQ_LOG = "TRUE" the key ends at the blank, the run of blanks and "=" is skipped, and the
    // value starts after the quote. A line with nothing after the key is ignored.
    std::string key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
    if (i == line.size()) continue;
    if (line[i] != '"') return 674;
    std::string rest = line.substr(i + 1);
    pending = ConfigEntry();
    pending.key = key;
    auto q = rest.find('"');
    if (q != std::string::npos) {
      rest.erase(q, 1);
      pending.value = rest;
      st.entries.push_back(pending);
    } else {
      pending.value = rest;
      continuing = true;
    }
  }
  // A value whose closing quote never came is kept as far as it was read.
  if (continuing) st.entries.push_back(pending);
  return 0;
}

int getConfigValue(const std::string& key, std::string& out) {
  out.clear();
  if (key.empty()) return 673;
  for (const auto& e : config().entries) {
    if (e.comment || e.section) continue;
    // An exact match replaces any partial values collected so far and ends the search, so of two
    // equal keys the first one wins.
    if (e.key == key) {
      out = e.value;
      return 0;
    }
    if (e.key.find(key) != std::string::npos) {
      if (!out.empty()) out += ";";
      out += e.value;
    }
  }
  return 673;
}

const std::vector<ConfigEntry>& configEntries() { return config().entries; }

std::string libraryPath() {
  // The function's own address identifies the loaded module that contains it. The answer cannot
  // change while loaded, so it is kept.
  static const std::string p = plat::modulePathOf(reinterpret_cast<const void*>(&libraryPath));
  return p;
}

std::string libraryDir() { return plat::folderOf(libraryPath()); }

std::string configPathFor(const std::string& modulePath) {
  std::string dir = plat::folderOf(modulePath);
  std::string file = modulePath.substr(dir.size());
  // The name is cut at its first dot: "/opt/libx.so.1" becomes "/opt/libx.cfg". Without a dot,
  // find returns npos and the whole name is kept.
  return dir + file.substr(0, file.find('.')) + ".cfg";
}

void readLogConfig(LogConfig& out) {
  // On failure out keeps its defaults, off and without a path, so logging stays disabled.
  if (readConfigFile(configPathFor(libraryPath())) != 0) return;
  std::string sw, path;
  getConfigValue("TQ_LOG", sw);
  getConfigValue("TQ_LOG_PATH", path);
  out.on = lower(sw).find("true") != std::string::npos;
  // Just these two bare names are placed beside the library; another relative path depends on the
  // working directory.
  if (path == "kmtvxe.log" || path == "libkmtvxe.log")
    out.path = libraryDir() + path;
  else if (path.empty())
    out.path = libraryDir();  // a folder: nothing is ever written there
  else
    out.path = path;
}

bool isLogEnabled() {
  LogConfig cfg;
  readLogConfig(cfg);
  logState().path = cfg.path;
  return cfg.on && !cfg.path.empty();
}

// Threads that arrive during the first run wait until it is done, so none sees a half-set log
// state.
void attachProcess() { pthread_once(&attachOnce, doAttach); }

bool logEnabled() {
  attachProcess();
  return logState().enabled;
}

const std::string& logFilePath() {
  attachProcess();
  return logState().path;
}

uint32_t currentPid() { return static_cast<uint32_t>(getpid()); }
// The kernel's thread number, as system tools show it, rather than the pthread handle.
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

namespace {
void appendEntry(const LogEntry& e) {
  if (!logEnabled()) return;
  const std::string& path = logFilePath();
  struct stat sb {};
  bool exists = stat(path.c_str(), &sb) == 0;
  // A log path that names a folder ends here, which is how the folder default set by readLogConfig
  // writes nothing.
  if (exists && (S_ISDIR(sb.st_mode) || access(path.c_str(), R_OK) != 0)) return;

  std::string text;
  // The table heading is written only when the file does not exist yet.
  if (!exists) {
    text = "Date" + rightAligned("Time", 12) + rightAligned("PID", 9) + rightAligned("TID", 7) +
           rightAligned("Function Name", 17) + rightAligned("Event Code", 30) +
           rightAligned("Additional Information", 28) + "\r\n" + std::string(107, '-') + " \r\n";
  }
  char ids[40];
  // Numbers are filled to five digits, 42 becoming 00042; longer ones are not cut.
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
  // The length includes the terminating zero, so an empty text is sent as 1 byte.
  if (!plat::reportEvent("KMTVXE LS DLL", plat::kEventInformation, 3, 0x40000103, text,
                         std::char_traits<char>::length(text) + 1)) {
    // The last resort when the event log refuses: the host's error output.
    std::fprintf(stderr, "Writing to event log failed\n%s\n", text);
  }
}

bool isFileReadable(const std::string& path) {
  PKI_RegularFile f;
  return f.open(path.c_str()) == 0;
}

}  // namespace kmtvxe
