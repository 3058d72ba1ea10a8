// Tovelin_VCR_Service: hosts the virtual reader driver with its four readers and runs the reader service
// over them. "--foreground" runs it under the service host (SIGTERM or SIGINT stops it).
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TovelinVCR.h"
#include "plat/devicemanager.h"
#include "plat/paths.h"
#include "plat/service.h"
#include "trace_log.h"
#include "vcr_service.h"

namespace {

using namespace plat::kernel;

plat::ServiceStatusHandle statusHandle = nullptr;
std::mutex stopMutex;
std::condition_variable stopCv;
bool stopRequested = false;

void report(unsigned state, unsigned accepted, unsigned exitCode, unsigned checkpoint) {
  plat::ServiceStatus s;
  s.state = state;
  s.controlsAccepted = accepted;
  s.exitCode = exitCode;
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

void runVcrService() {
  DeviceManager dm;
  if (!addReaders(dm)) fprintf(stderr, "the virtual readers cannot be started\n");
  rdrsvc::ServiceSettings settings;
  settings.modulePath = plat::executableDir() + "/" + rdrsvc::kTokenModuleFile;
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
  report(plat::kServiceStopped, 0, 0, 3);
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
  rdrsvc::setTraceFileName(rdrsvc::kServiceTraceFile);
  bool foreground = false;
  for (int i = 1; i < argc; ++i) foreground = foreground || strcmp(argv[i], "--foreground") == 0;
  return plat::startServiceCtrlDispatcher(rdrsvc::kServiceName, VcrServiceMain, foreground, argc, argv);
}
