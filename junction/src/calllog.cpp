#include "calllog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "files.h"
#include "paths.h"
#include "plat/calendar.h"
#include "plat/dynload.h"
#include "plat/forkguard.h"
#include "printers.h"

namespace junction {

// Per thread: the file in use (valid for one writer generation and process) and the lines of the call
// that are not written yet. A thread's own file (one file per thread) belongs to it and is closed when
// the thread ends, so a host's descriptors follow its live threads.
struct ThreadLog {
  unsigned forks = 0;
  unsigned generation = 0;
  unsigned pid = 0;
  unsigned tid = 0;
  int fd = -1;
  bool ownFile = false;
  // Made for one call after the thread's own record was gone (a call from a destructor that runs while
  // the thread ends): freed, its file closed, once the call's lines are written.
  bool late = false;
  std::string prefix;  // "(PID:%u: ThID:%u) : " for the shared file
  LogBuffer pending;
  // pending's memory (malloc'd: a large record grows in place with realloc).
  std::unique_ptr<char, decltype(&std::free)> storage{nullptr, &std::free};
  // The banner's local time, formatted once a second.
  time_t bannerSecond = -1;
  char bannerTime[32] = "";

  ThreadLog() = default;
  ThreadLog(const ThreadLog&) = delete;
  ThreadLog& operator=(const ThreadLog&) = delete;
  ~ThreadLog() { dropFile(); }
  void dropFile() {
    if (ownFile && fd >= 0) ::close(fd);
    fd = -1;
    ownFile = false;
  }
};

namespace {

// Plain values need no per-access initialisation check, and stay usable while the thread ends: after its
// thread_local destructors, its pthread key destructors run, and either may call the junction.
thread_local ThreadLog* threadLogPtr = nullptr;
// The thread's own record, until the thread ends; from then on a call of the thread gets a record of its
// own (late), which the call's last line frees.
thread_local ThreadLog* ownThreadLog = nullptr;
thread_local bool threadLogEnded = false;

// The record goes with the thread's key destructors, which run after every thread_local destructor, so a
// host's thread_local destructor still finds it. A record made by a host's key destructor after this one
// ran is freed by the next round of key destructors. (A thread_local holder would be registered too late
// then, and never run.)
void endThreadLog(void*) {
  threadLogEnded = true;
  ThreadLog* t = ownThreadLog;
  if (!t) return;
  ownThreadLog = nullptr;
  if (threadLogPtr == t) threadLogPtr = nullptr;
  delete t;
}

pthread_key_t threadLogKey;
const bool threadLogKeyMade = pthread_key_create(&threadLogKey, endThreadLog) == 0;

// Once a thread holds a record the junction stays loaded, as while a thread_local holder held it: the
// thread's key destructor runs the junction's code.
void pinJunction() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string self = plat::modulePathOf(reinterpret_cast<const void*>(&endThreadLog));
    if (!self.empty()) dlopen(self.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

ThreadLog& newThreadLog() {
  auto* t = new ThreadLog;
  // Without the key nothing would free a thread's record: every call then has one of its own.
  if (threadLogEnded || !threadLogKeyMade) {
    t->late = true;
  } else {
    pinJunction();
    ownThreadLog = t;
    pthread_setspecific(threadLogKey, t);
  }
  threadLogPtr = t;
  return *t;
}

inline ThreadLog& threadLog() {
  ThreadLog* t = threadLogPtr;
  return t ? *t : newThreadLog();
}

// The end of a call made after the thread's record was gone: nothing of the thread stays behind.
void endLateLog(ThreadLog& t) {
  if (!t.late || t.pending.batchDepth != 0) return;
  if (threadLogPtr == &t) threadLogPtr = nullptr;
  delete &t;
}

// The writer's copy of the settings and the shared file. Leaked on purpose: threads still inside a
// module may log while the process runs its exit handlers.
struct Writer {
  std::mutex lock;
  std::atomic<bool> active{false};
  std::atomic<bool> multiLogFile{false};
  std::string path;
  int sharedFile = -1;  // opened at its first line, kept until the junction is unloaded
  std::atomic<unsigned> generation{1};
  // What reportProblem has said, so that each problem is told once per loaded junction.
  std::set<std::string> told;
};

Writer* theWriter = new Writer;

Writer& writer() { return *theWriter; }

std::atomic<bool> entrySwitch{true};
std::atomic<int> callCounter{0};

unsigned currentTid() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

// The process ID, asked once per process: a forked child asks again.
std::atomic<unsigned> processId{0};
std::atomic<unsigned> forkCount{0};

// A forked child has its own process ID and, through forkCount, its own thread records. The writer's
// lock is only ever taken under a plat::ForkGuard, so a child never inherits it held.
void afterForkInChild() {
  processId = static_cast<unsigned>(::getpid());
  forkCount.fetch_add(1);
}

// Registered when the junction is loaded, before any thread can log.
[[maybe_unused]] const int forkHandler = pthread_atfork(nullptr, nullptr, afterForkInChild);

unsigned currentPid() {
  unsigned pid = processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<unsigned>(::getpid());
    processId = pid;
  }
  return pid;
}

// Opens a log file, telling on standard error (only: the log is what failed) why one is refused.
int openLog(const std::string& path) {
  std::string why;
  const int fd = openLogFile(path, why);
  if (fd < 0) reportProblem(path + ": " + why + "; not used as the call log", false);
  return fd;
}

bool canOpenLog(const std::string& path) {
  const int fd = openLog(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void ensureThreadIds(ThreadLog& t) {
  const unsigned pid = currentPid();
  if (t.pid != pid || t.forks != forkCount.load(std::memory_order_relaxed)) {
    // A forked child has its own IDs and files.
    t.dropFile();
    t.pid = pid;
    t.forks = forkCount.load();
    t.tid = currentTid();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "(PID:%u: ThID:%u) : ", t.pid, t.tid);
    t.prefix = prefix;
    t.generation = 0;
  }
}

// The record buffer is kept for the thread's next calls up to this size; a larger one goes after its
// record is written.
constexpr size_t kKeptBuffer = 65536;

// Writes what the thread has gathered and empties its buffer.
void writePending(ThreadLog& t) {
  Writer& w = writer();
  const unsigned generation = w.generation.load();
  if (t.generation != generation) {
    t.dropFile();
    if (w.multiLogFile) {
      t.fd = openThreadLogFile(t.pid, t.tid);
      t.ownFile = t.fd >= 0;
    } else {
      t.fd = sharedLogFile();
    }
    t.generation = generation;
  }
  if (t.fd >= 0) {
    // One write: appends of other threads and processes land before or after the record, never inside.
    const char* p = t.pending.begin;
    size_t left = t.pending.size();
    while (left > 0) {
      const ssize_t n = ::write(t.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a record that cannot be written is lost
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  t.pending.cur = t.pending.begin;
}

// Writes the thread's lines; outside every batch a late record goes with them.
void flushThread(ThreadLog& t) {
  if (t.pending.size() != 0) {
    writePending(t);
    if (static_cast<size_t>(t.pending.end - t.pending.begin) > kKeptBuffer) {
      t.storage.reset();
      t.pending.begin = t.pending.cur = t.pending.end = nullptr;
    }
  }
  endLateLog(t);
}

std::string vformat(const char* format, va_list args) {
  std::string out(64, '\0');
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(&out[0], out.size(), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) >= out.size()) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

void bufferLine(const char* name, const void* p, CK_ULONG len, bool in, bool secret) {
  if (!logActive()) return;
  LogBatch line;  // the name and the dump that follows it on the same line
  {
    LogText out;
    out.line() << (in ? "[in] " : "[out] ") << name << ' ';
  }
  if (secret)
    printWithheldValue(p, len);
  else
    printHexValue(0, p, len, 0);
}

}  // namespace

bool logActive() { return entrySwitch.load(std::memory_order_relaxed); }

const std::string& hostProgramPath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

std::string defaultLogPath() { return pathWithoutExtension(hostProgramPath()) + "_p11.log"; }

LogSettings setupCallLog(const LogSettings& wanted) {
  LogSettings s = wanted;
  // With one file per thread the path itself is never written: the check opens the file of the thread
  // that starts the junction, which its first line is written to anyway, and leaves no empty file behind.
  const auto usable = [&s](const std::string& path) {
    return canOpenLog(s.multiLogFile ? threadLogFileName(path, currentPid(), currentTid()) : path);
  };
  if (s.active) {
    if (s.path.empty()) s.path = defaultLogPath();
    if (!usable(s.path)) {
      s.path = defaultLogPath();
      if (!usable(s.path)) s.active = false;
    }
  }
  Writer& w = writer();
  {
    plat::ForkGuard forkGuard;
    std::lock_guard<std::mutex> g(w.lock);
    w.multiLogFile = s.multiLogFile;
    w.path = s.path;
    w.active = s.active;
    w.generation.fetch_add(1);
  }
  entrySwitch = s.active;
  return s;
}

std::string formatLogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  return s;
}

void writeLogLine(unsigned tag, std::string_view text, bool raw) {
  LogText out;
  if (!out) return;
  if (!raw) out.line(tag);
  out << text;
}

bool LogBuffer::grow(size_t more) {
  ThreadLog& t = threadLog();
  const size_t used = size();
  const size_t had = static_cast<size_t>(end - begin);
  size_t capacity = had ? had * 2 : 4096;
  while (capacity < used + more) capacity *= 2;
  if (char* bigger = static_cast<char*>(std::realloc(begin, capacity))) {
    t.storage.release();
    t.storage.reset(bigger);
    begin = bigger;
    cur = begin + used;
    end = begin + capacity;
    return true;
  }
  // No memory for the whole record: what it holds so far is written now and the rest follows in pieces.
  // The log never makes a call fail.
  if (used > 0) writePending(t);
  return static_cast<size_t>(end - cur) >= more;
}

LogText::LogText() : b_(nullptr) {
  Writer& w = writer();
  if (!w.active.load(std::memory_order_relaxed)) return;
  ThreadLog& t = threadLog();
  ensureThreadIds(t);
  t.pending.prefix = w.multiLogFile.load(std::memory_order_relaxed) ? std::string_view() : t.prefix;
  b_ = &t.pending;
}

// A record is written whole when its outermost batch ends, whatever its size.
LogText::~LogText() {
  if (b_ && b_->batchDepth == 0) flushThread(threadLog());
}

std::string threadLogFileName(const std::string& logPath, unsigned pid, unsigned tid) {
  const size_t slash = logPath.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
  const size_t ext = name.rfind(".log");
  if (ext != std::string::npos) name.resize(ext);
  return folder + name + "_" + std::to_string(pid) + "_" + std::to_string(tid) + ".log";
}

int openThreadLogFile(unsigned pid, unsigned tid) {
  std::string path;
  {
    Writer& w = writer();
    plat::ForkGuard forkGuard;
    std::lock_guard<std::mutex> g(w.lock);
    path = threadLogFileName(w.path, pid, tid);
  }
  return openLog(path);
}

int sharedLogFile() {
  Writer& w = writer();
  std::string path;
  {
    plat::ForkGuard forkGuard;
    std::lock_guard<std::mutex> g(w.lock);
    if (w.sharedFile >= 0) return w.sharedFile;
    path = w.path;
  }
  // Opened without the lock: a refusal is reported under it.
  const int fd = openLog(path);
  if (fd < 0) return -1;
  plat::ForkGuard forkGuard;
  std::lock_guard<std::mutex> g(w.lock);
  if (w.sharedFile < 0) return w.sharedFile = fd;
  ::close(fd);  // another thread was first
  return w.sharedFile;
}

void reportProblem(const std::string& problem, bool toLog) {
  // One line whatever the paths in it hold (a configuration text may come from a web page).
  std::string text;
  for (const char c : problem) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      text += escaped;
    } else {
      text += c;
    }
  }
  {
    Writer& w = writer();
    plat::ForkGuard forkGuard;
    std::lock_guard<std::mutex> g(w.lock);
    if (!w.told.insert(text).second) return;
  }
  const std::string line = "Pkcs11-Junction: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (toLog) logLine(text + "\n");
}

void logCallBanner(const char* name) {
  LogText out;
  if (!out) return;
  ThreadLog& t = threadLog();  // the IDs are current: LogText saw to it
  const time_t now = time(nullptr);
  if (now != t.bannerSecond) {
    struct tm local;
    plat::localTime(now, local);
    strftime(t.bannerTime, sizeof t.bannerTime, "%Y-%m-%d %H:%M:%S", &local);
    t.bannerSecond = now;
  }
  out << "\n--------------------------------\n";
  out.line().dec(callCounter.fetch_add(1))
      << ": " << t.bannerTime << " : Process : " << hostProgramPath() << "(PID : ";
  out.udec(t.pid) << " : ThID : ";
  out.udec(t.tid) << ")\n";
  out.line() << name << '\n';
}

CK_RV logReturnValue(CK_RV rv, unsigned tag) {
  {
    LogText out;
    if (!out) return rv;
    out.line(tag) << "Returned:  ";
    out.udec(rv) << ' ' << nameOrNull(lookupEnumName(kReturnValue, rv)) << '\n';
  }
  LogBatch::flush();
  return rv;
}

void logInBuffer(const char* name, const void* p, CK_ULONG len) { bufferLine(name, p, len, true, false); }
void logOutBuffer(const char* name, const void* p, CK_ULONG len) { bufferLine(name, p, len, false, false); }
void logInSecret(const char* name, const void* p, CK_ULONG len) { bufferLine(name, p, len, true, true); }
void logOutSecret(const char* name, const void* p, CK_ULONG len) { bufferLine(name, p, len, false, true); }

void logInValue(const char* name, CK_ULONG value) {
  LogText out;
  if (!out) return;
  out.line() << "[in] " << name << " = 0x";
  out.hex(value) << '\n';
}

void logOutHex(const char* name, CK_ULONG value) {
  LogText out;
  if (!out) return;
  out.line() << "[out] " << name << " = 0x";
  out.hex(value) << '\n';
}

void logOutHeader(const char* name) {
  if (!logActive()) return;
  LogText out;
  out.line() << "[out] " << name << ": \n";
}

void logCountHeader(const char* direction, const char* name, CK_ULONG count) {
  if (!logActive()) return;
  LogText out;
  out.line() << direction << ' ' << name << '[';
  out.dec(static_cast<long>(count)) << "]: \n";
}

void logOutMechanismCount(CK_ULONG count) { logCountHeader("[out]", "pMechanismList", count); }

void logOutTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (!logActive()) return;
  logCountHeader("[out]", "pTemplate", count);
  printAttributeTemplate(tmpl, count);
}

void releaseCallLog() {
  // No thread holds a record now (one would keep the junction loaded), so no key destructor is due.
  if (threadLogKeyMade) pthread_key_delete(threadLogKey);
  if (theWriter->sharedFile >= 0) ::close(theWriter->sharedFile);
  delete theWriter;
  theWriter = nullptr;
}

LogBatch::LogBatch() : active_(writer().active.load(std::memory_order_relaxed)) {
  if (active_) ++threadLog().pending.batchDepth;
}

LogBatch::~LogBatch() {
  if (active_ && --threadLog().pending.batchDepth == 0) flushThread(threadLog());
}

void LogBatch::flush() {
  if (writer().active.load(std::memory_order_relaxed)) flushThread(threadLog());
}

}  // namespace junction
