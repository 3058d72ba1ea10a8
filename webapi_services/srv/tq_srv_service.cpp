#include "tq_srv_service.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/dynload.h"
#include "plat/ipc.h"
#include "plat/process.h"
#include "plat/service.h"
#include "svc_backoff.h"
#include "svc_results.h"
#include "tq_srv_webmthod.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

using webapi::kRecordError;
using webapi::kRecordInformation;
using webapi::writeLog;

namespace srv {
namespace {

void record(int code, int line, const char* function) {
  svc::resultRecord(svc::Program::Service, code, line, kSource, function);
}

using Clock = std::chrono::steady_clock;

// What the service knows of one watched program.
struct Watched {
  int pid = 0;  // the process it last started, until its end is noted
  Clock::time_point startedAt;
  bool killed = false;  // ended by a restart request or the stop: not a quick end
  svc::RestartBackoff backoff;
  Clock::time_point notBefore;  // no round starts it before this
  int lastPid = 0;              // the one before, and how it ended, for the next start's line
  std::string lastEnd;
  std::string lastSaid;  // the last failure told to a person, told once until the program starts
};

// One lock orders starts against the stop: once stopping is set under it, no round starts a program.
struct Control {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopEvent = false;
  plat::Session lastActive{"0", false, -1};
  std::map<std::string, Watched> watched;
};
Control gControl;
// The service's exit status: not 0 once it stopped because a program could not be started.
std::atomic<int> gExitCode{0};

// Set by the service main, read by the control handler on the dispatcher's thread.
std::atomic<plat::ServiceStatusHandle> gStatusHandle{nullptr};

void report(unsigned state, unsigned controls, unsigned exitCode, unsigned checkpoint) {
  plat::ServiceStatus st;
  st.state = state;
  st.controlsAccepted = controls;
  st.exitCode = exitCode;
  st.checkpoint = checkpoint;
  plat::setServiceStatus(gStatusHandle, st);
}

std::string programPath(const std::string& name) { return app().folder + name; }

// The seat's active session (the console's, whose user the programs serve), else the one last found
// active; false (logged) when logind's state cannot be read. A remote session, active as it may be,
// is never chosen: its user would get the programs that answer the seat's user.
bool chooseSession(plat::Session& chosen) {
  plat::Session seat;
  const bool atSeat = plat::seatSession(seat);
  if (!atSeat && errno != ENODATA) {
    writeLog(errno, kRecordError, "watchDogThread :: WTSEnumerateSessions failed error");
    return false;
  }
  std::lock_guard<std::mutex> g(gControl.mu);
  if (atSeat) gControl.lastActive = seat;
  chosen = gControl.lastActive;
  return true;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// A failure told once until the program starts again: rounds repeat every second.
void sayOnce(Watched& w, const std::string& text) {
  if (w.lastSaid != text) webapi::sayFailure(text);
  w.lastSaid = text;
}

// The program started last has ended (under the lock): how, and when it may start again. A program
// that ends within a few seconds of its start (a configuration it refuses: its own line on standard
// error says why) waits longer each time.
void noteEnd(const std::string& name, Watched& w, Clock::time_point now) {
  int status = 0;
  std::string how = plat::serviceChildExitStatus(w.pid, status) ? exitText(status) : std::string();
  if (!w.killed) {
    int wait = w.backoff.ended(std::chrono::duration<double>(now - w.startedAt).count());
    if (wait > 0) {
      w.notBefore = now + std::chrono::seconds(wait);
      webapi::sayFailure(name + " (pid " + std::to_string(w.pid) + ") ended" +
                         (how.empty() ? "" : " with " + how) + " within " +
                         std::to_string(static_cast<int>(svc::RestartBackoff::kQuickEnd)) +
                         " s of its start: the next start waits " + std::to_string(wait) + " s");
    }
  }
  w.lastPid = w.pid;
  w.lastEnd = how;
  w.pid = 0;
  w.killed = false;
}

// Sends the signal to every process of the program (under the lock); the one it started is marked as
// ended on purpose. SIGTERM asks a program to stop, and it lets its named objects go; SIGKILL ends it
// outright (as a terminate with exit code 9), leaving them to the next opener.
void signalLocked(const std::string& name, int sig) {
  Watched& w = gControl.watched[name];
  for (int pid : plat::findProcessesByImage(programPath(name))) {
    if (pid == w.pid) w.killed = true;
    ::kill(pid, sig);
  }
}

// How long a stop waits for the programs to end before it ends them outright.
constexpr std::chrono::seconds kStopGrace{2};

// One start of a program unless it runs; false when the start failed and the service stops. A restart
// request starts it at once; a round waits while the program backs off.
bool launch(const std::string& name, const plat::Session& session, bool fromRequest) {
  std::lock_guard<std::mutex> g(gControl.mu);
  if (gControl.stopping || isExeRunning(name)) return true;
  Watched& w = gControl.watched[name];
  if (w.pid > 0) noteEnd(name, w, Clock::now());
  if (!fromRequest && Clock::now() < w.notBefore) return true;
  int error = 0;
  int uid = plat::sessionUser(session, error);
  if (uid < 0) {
    errno = error;
    writeLog(
        error, kRecordError,
        "watchDogThread :: Get User token failed with and session Id " + session.id + " and error number ");
    sayOnce(w, "no user to start " + name + " for in session " + session.id + " (" + std::strerror(error) +
                   "); it is started once a user is logged on");
    return true;
  }
  if (fromRequest) writeLog(0, kRecordInformation, "before create process ...");
  // Its standard output and error are the service's own: what a program says (where it listens, where it
  // made its HTTPS pair, why it ends at once) reaches the service's log.
  int pid = plat::startProcessAsUser(programPath(name), uid, error, STDERR_FILENO, STDOUT_FILENO);
  if (pid > 0) {
    // Each start tells how the one before it ended.
    if (w.lastPid <= 0)
      webapi::say("started " + name + " (pid " + std::to_string(pid) + ")");
    else
      webapi::say("started " + name + " again (pid " + std::to_string(pid) + "): the one before (pid " +
                  std::to_string(w.lastPid) + ") ended" + (w.lastEnd.empty() ? "" : " with " + w.lastEnd));
    w.pid = pid;
    w.startedAt = Clock::now();
    w.lastSaid.clear();
    return true;
  }
  if (fromRequest) writeLog(0, kRecordInformation, "in create process ...");
  errno = error;
  writeLog(error, kRecordError, "watchDogThread :: CreateProcess failed error");
  webapi::sayFailure("cannot start " + programPath(name) + " (" + std::strerror(error) +
                     "): it belongs beside the service; the service stops");
  // A program that cannot be started stops the whole service, with a status that says it failed (a
  // unit's Restart=on-failure acts on it); the other is ended with it.
  gExitCode = kExitProgramNotStarted;
  gControl.stopping = true;
  gControl.stopEvent = true;
  gControl.cv.notify_all();
  wakeServiceWorker();
  return false;
}

void watchDogThread(const std::string* name) {
  webapi::say("watching " + programPath(*name));
  while (!stopRequested()) {
    plat::Session session;
    if (!chooseSession(session)) return;
    if (!launch(*name, session, false)) return;
    if (!waitWhileRunning(1000)) return;
  }
}

bool configOn(const std::string& value) { return webapi::toLower(value) == "true"; }

}  // namespace

ServiceApp& app() {
  static ServiceApp a;
  return a;
}

void getCfgParam(const std::string& path) {
  ServiceApp& a = app();
  webapi::setEventSource(a.edition.eventSource);  // the default one: the edition is not read yet
  webapi::reportEvent("Function getCfgParam start.", kRecordInformation);
  a.programPath = path;
  a.folder = plat::folderOf(path);
  a.edition = svc::serviceEditionFromStem(webapi::programStem(path));
  webapi::setEventSource(a.edition.eventSource);
  a.cfg.tlsCertFile = a.folder + webapi::kTlsCertFileName;
  a.cfg.tlsKeyFile = a.folder + webapi::kTlsKeyFileName;
  const std::string cfgPath = a.folder + webapi::kConfigFileName;
  // A missing file means the defaults; one that is there but cannot be used is the load's failure.
  struct stat st {};
  if (stat(cfgPath.c_str(), &st) != 0) {
    record(webapi::kFileAccess, __LINE__, "getCfgParam");
    return;
  }
  if (a.file.load(cfgPath) != 0) return;
  auto read = [&](const std::string& key, std::string& out) {
    if (a.file.getValue(key, out) == 0) return true;
    record(webapi::kBadConfigParam, __LINE__, "getCfgParam");
    return false;
  };
  const std::string p = a.edition.capi ? "TQ_CAPI_SRV_" : "TQ_SRV_";
  std::string v, httpSwitch, httpsSwitch;
  if (read("TQ_LOG", v)) a.cfg.log = configOn(v);
  read(p + "HTTP", httpSwitch);
  read(p + "HTTPS", httpsSwitch);
  read(p + "HTTP_PORT", a.cfg.httpPort);
  read(p + "HTTPS_PORT", a.cfg.httpsPort);
  if (read("TQ_ORIGIN", v)) a.cfg.originCheck = configOn(v);
  if (a.cfg.originCheck) read("TQ_ORIGIN_ADDR", a.cfg.originList);
  const std::string& mode = a.edition.protocolMode;
  a.cfg.httpOn = configOn(httpSwitch) && (mode == "both" || mode == "http");
  a.cfg.httpsOn = configOn(httpsSwitch) && (mode == "both" || mode == "https");
  // Keys of this installation: where the HTTPS pair lives, when not beside the program.
  if (a.file.getValue("TQ_HTTPS_CERT_FILE", v, true) == 0)
    a.cfg.tlsCertFile = v.empty() || v[0] == '/' ? v : a.folder + v;
  if (a.file.getValue("TQ_HTTPS_KEY_FILE", v, true) == 0)
    a.cfg.tlsKeyFile = v.empty() || v[0] == '/' ? v : a.folder + v;
}

bool stopRequested() {
  std::lock_guard<std::mutex> g(gControl.mu);
  return gControl.stopping;
}

bool waitWhileRunning(int milli) {
  std::unique_lock<std::mutex> l(gControl.mu);
  return !gControl.cv.wait_for(l, std::chrono::milliseconds(milli), [] { return gControl.stopping; });
}

bool isExeRunning(const std::string& name) { return !plat::findProcessesByImage(programPath(name)).empty(); }

void killProcessByName(const std::string& name) {
  writeLog(0, kRecordInformation, "Function killProcessByName start.");
  std::lock_guard<std::mutex> g(gControl.mu);
  signalLocked(name, SIGKILL);
}

int serviceExitCode() { return gExitCode; }

void excuteApp(const std::string& name) {
  writeLog(0, kRecordInformation, "excuteApp is started ...");
  plat::Session session;
  if (chooseSession(session)) launch(name, session, true);
}

int openSharedSpace(size_t size, const std::string& name) {
  // Kept for the life of the process, for readers outside this system: zero-filled and written by this
  // service alone, readable by every user (none may change or remove it).
  static std::mutex mu;
  static std::list<plat::SharedMemory> sections;
  std::lock_guard<std::mutex> g(mu);
  plat::SharedMemory m;
  uid_t planter = static_cast<uid_t>(-1);
  if (!m.createForReaders(name, size, &planter)) {
    writeLog(errno, kRecordError, "openSharedSpace :: " + name);
    return 1;
  }
  if (planter != static_cast<uid_t>(-1))
    writeLog(0, webapi::kRecordWarning,
             "openSharedSpace :: " + name + " of user " + std::to_string(planter) +
                 " was replaced by the service's own");
  sections.push_back(std::move(m));
  return 0;
}

namespace {

// Asks both programs to end, and ends outright those still there after a short while (a panel holding
// one up). With `stopping`, no round starts either again.
void endPrograms(bool stopping) {
  const std::string& gui = app().edition.guiProgram;
  const std::string& sw = app().edition.swProgram;
  {
    std::lock_guard<std::mutex> g(gControl.mu);
    if (stopping) gControl.stopping = true;
    signalLocked(gui, SIGTERM);
    signalLocked(sw, SIGTERM);
  }
  if (stopping) wakeServiceWorker();
  for (auto deadline = Clock::now() + kStopGrace;
       Clock::now() < deadline && (isExeRunning(gui) || isExeRunning(sw));)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> g(gControl.mu);
  signalLocked(gui, SIGKILL);
  signalLocked(sw, SIGKILL);
}

}  // namespace

void WatchdogCtrlHandler(unsigned control) {
  if (control != plat::kServiceControlStop) return;
  bool running = plat::queryServiceStatus(gStatusHandle).state == plat::kServiceRunning;
  endPrograms(running);
  if (!running) return;
  report(plat::kServiceStopPending, 0, 0, 4);
  std::lock_guard<std::mutex> g(gControl.mu);
  gControl.stopEvent = true;
  gControl.cv.notify_all();
}

void runWatchdogService() {
  ServiceApp& a = app();
  std::thread worker(ServiceWorkerThread);
  std::thread gui(watchDogThread, &a.edition.guiProgram);
  std::thread sw(watchDogThread, &a.edition.swProgram);
  {
    std::unique_lock<std::mutex> l(gControl.mu);
    gControl.cv.wait(l, [] { return gControl.stopEvent; });
  }
  worker.join();
  gui.join();
  sw.join();
  // A service that stops because a program cannot be started leaves none running unwatched (its unit
  // stops the service process alone).
  if (gExitCode != 0) endPrograms(true);
  report(plat::kServiceStopped, 0, static_cast<unsigned>(gExitCode.load()), 3);
  webapi::say("stopped");
}

void WatchdogServiceMain(int, char**) {
  gStatusHandle = plat::registerServiceCtrlHandler(app().edition.serviceName, WatchdogCtrlHandler);
  if (!gStatusHandle) return;
  // The programs it starts end as its children, so their exit statuses can be told.
  plat::adoptServiceDescendants();
  report(plat::kServiceStartPending, 0, 0, 0);
  report(plat::kServiceRunning, plat::kServiceAcceptStop, 0, 0);
  runWatchdogService();
}

}  // namespace srv
