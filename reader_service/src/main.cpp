// Tovelin_VCR_Service: hosts the virtual reader driver with its four readers and runs the reader service
// over them. "--foreground" runs it under the service host (SIGTERM or SIGINT stops it).
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "TovelinVCR.h"
#include "plat/devicemanager.h"
#include "plat/eventlog.h"
#include "plat/ipc.h"
#include "plat/paths.h"
#include "plat/service.h"
#include "trace_log.h"
#include "vcr_service.h"

namespace {

using namespace plat::kernel;

constexpr const char* kUsage =
    "Usage: Tovelin_VCR_Service --foreground | --help\n"
    "Makes every connected Tovelin token a card in one of four virtual smart-card readers, and publishes\n"
    "which token sits behind which reader for the smart-card minidriver.\n"
    "  --foreground  run the service in this process until SIGTERM or SIGINT; one line on standard\n"
    "                output for each thing it does\n"
    "  --help        print this and exit\n"
    "Settings: VELMORIN_DEVICE_DIR (where tokens appear), VELMORIN_DRIVE_DIR (its folder \"tovelin\", when "
    "it\n"
    "exists, receives the trace seedwardensrv.log), VELMORIN_IPC_PREFIX, VELMORIN_REGISTRY_DIR,\n"
    "VELMORIN_EVENTLOG_FILE. The token module tovelin11.so is loaded from the program's own folder.\n";

plat::ServiceStatusHandle statusHandle = nullptr;
std::mutex stopMutex;
std::condition_variable stopCv;
bool stopRequested = false;
bool foreground = false;
unsigned exitCode = 0;

void report(unsigned state, unsigned accepted, unsigned code, unsigned checkpoint) {
  plat::ServiceStatus s;
  s.state = state;
  s.controlsAccepted = accepted;
  s.exitCode = code;
  s.checkpoint = checkpoint;
  plat::setServiceStatus(statusHandle, s);
}

void setStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = true;
  }
  stopCv.notify_all();
}

void vcrCtrlHandler(unsigned control) {
  if (control != plat::kServiceControlStop) return;
  if (plat::queryServiceStatus(statusHandle).state != plat::kServiceRunning) return;
  report(plat::kServiceStopPending, 0, 0, 4);
  setStop();
}

// The readers a plug-and-play manager would add for the installed driver.
bool addReaders(DeviceManager& dm) {
  if (!NT_SUCCESS(dm.loadDriver(tovelin_vcr::driverImage()))) return false;
  for (size_t i = 0; i < rdrsvc::kReaderCount; ++i) {
    int node = -1;
    if (!NT_SUCCESS(dm.addDevice(tovelin_vcr::kHardwareId, &node))) return false;
    if (!NT_SUCCESS(dm.pnp(node, IRP_MN_START_DEVICE))) return false;
  }
  return true;
}

// One line a thing done, written at once: a person or a unit's journal follows it as it happens.
void printAction(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void runVcrService() {
  DeviceManager dm;
  if (!addReaders(dm)) fprintf(stderr, "Tovelin_VCR_Service: the virtual readers cannot be started\n");
  rdrsvc::ServiceSettings settings;
  settings.modulePath = plat::executableDir() + "/" + rdrsvc::kTokenModuleFile;
  if (foreground) settings.onAction = printAction;
  rdrsvc::VcrService service(dm, settings);
  std::thread starter([&] {
    if (service.start()) {
      service.waitWorkerEnded(INT32_MAX);
      setStop();  // the worker leaving its loop ends the service
    }
  });
  {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopCv.wait(lock, [] { return stopRequested; });
  }
  service.stop();
  starter.join();
  exitCode = service.exitCode();
  report(plat::kServiceStopped, 0, exitCode, 3);
}

void VcrServiceMain(int, char**) {
  statusHandle = plat::registerServiceCtrlHandler(rdrsvc::kServiceName, vcrCtrlHandler);
  if (!statusHandle) return;
  report(plat::kServiceStartPending, 0, 0, 0);
  report(plat::kServiceRunning, plat::kServiceAcceptStop, 0, 0);
  runVcrService();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--foreground") != 0) {
      fprintf(stderr, "Tovelin_VCR_Service: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
    foreground = true;
  }
  if (foreground) plat::holdStopSignals();  // a stop while the service starts up is the dispatcher's
  // One service at a time: a second would bind the same tokens and, stopping, take the first one's map.
  // The lock is among this user's named objects; a service of another user meets this one's slot map.
  plat::NamedLock instance(rdrsvc::kInstanceLockName);
  if (!instance.tryLock()) {
    rdrsvc::startupMessage(plat::kEventError, rdrsvc::kEventAlreadyRunning,
                           instance.valid() ? "the service is running already (in another process of this "
                                              "user); stop it first"
                                            : std::string("its instance lock cannot be made (") +
                                                  strerror(errno) + "); check /dev/shm");
    return rdrsvc::kExitAlreadyRunning;
  }
  rdrsvc::setTraceFileName(rdrsvc::kServiceTraceFile);
  int rc = plat::startServiceCtrlDispatcher(rdrsvc::kServiceName, VcrServiceMain, foreground, argc, argv);
  return rc != 0 ? rc : static_cast<int>(exitCode);
}
