/*
 * Installs the virtual readers and then the minidriver package, in one run guarded by a named
 * lock. run copies the export driver, has installVirtualReaders create the missing devices and
 * update their driver, and goes on to installMinidriverInf only if the readers gave kDone or
 * kRestart. The source files are looked up under programDir, which is handed from step to step.
 * Steps report their own failures to the event log and pass a code up, so the caller only decides
 * whether to go on.
 */
#include "installer.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cerrno>

#include "plat/devinstall.h"
#include "plat/eventlog.h"
#include "plat/fileops.h"
#include "plat/namedmutex.h"
#include "plat/paths.h"
#include "plat/settings.h"
#include "setup/readers.h"
#include "setup/tooling.h"

namespace installer {
namespace {

constexpr const char* kEventSource = "Tovelin VCR installer";
constexpr uint16_t kCategory = 3;
constexpr uint32_t kErrorEvent = 0xC0020100;
constexpr uint32_t kInfoEvent = 0x40000103;
// Characters kept of one message; longer texts are cut, and the terminating zero comes on top.
constexpr size_t kMaxText = 200;

// One ID for each possible reader, differing only in the last digit. updateMinidriverDevice uses
// its index here unchecked, so it must lie between 0 and kMaxReaders - 1.
constexpr const char* kCardIds[kMaxReaders] = {
    "SCFILTER\\CID_48546f76656c696e205620522030",
    "SCFILTER\\CID_48546f76656c696e205620522031",
    "SCFILTER\\CID_48546f76656c696e205620522032",
    "SCFILTER\\CID_48546f76656c696e205620522033",
};

using setup::kReaderHardwareId;

// The hardware-ID property as written: the text, its zero and the list's closing zero.
std::string readerHardwareIdProperty() { return std::string(kReaderHardwareId) + '\0' + '\0'; }

std::string readerInf(const std::string& dir) { return dir + "/TovelinVCR.inf"; }
std::string minidriverInf(const std::string& dir) { return dir + "/TovelinSCM.inf"; }

bool enterFolder(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

void reportInstallerEvent(EventKind kind, const std::string& text) {
  uint16_t type = kind == EventKind::Error ? plat::kEventError : plat::kEventInformation;
  uint32_t id = kind == EventKind::Error ? kErrorEvent : kInfoEvent;
  // The text travels as the record's data, with its terminating zero.
  std::string data = text.substr(0, kMaxText);
  // A failed write goes to standard error and changes no step's result.
  if (!plat::reportEvent(kEventSource, type, kCategory, id, data.c_str(), data.size() + 1))
    setup::debugOut("Writing to event log failed");
}

void reportInstallerEvent(EventKind kind, const char* format, ...) {
  char buf[kMaxText + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // The explicit std::string selects the other overload. Passing buf itself would choose this
  // function again, without end, and would read any "%" in the finished text as a format.
  reportInstallerEvent(kind, std::string(buf));
}

int copyVscDriver(const std::string& programDir) {
  const std::string source = programDir + "/TovelinVSC64.sys", drivers = plat::systemDir() + "/drivers";
  // No folder is made for a copy that cannot happen, and none stays after one that failed.
  if (::access(source.c_str(), R_OK) != 0) return errno;
  setup::NewFolders folders;
  // Leaving here or after a failed copy destroys folders without keep, which removes the folders
  // made so far.
  if (int rc = folders.create(drivers)) return rc;
  int rc = plat::copyFileReplace(source, drivers + "/TovelinVSC.sys");
  if (rc == 0) folders.keep();
  return rc;
}

int countVirtualReaders() { return static_cast<int>(setup::ourReaders().size()); }

int updateReaderDriver(const std::string& programDir) {
  enterFolder(programDir);
  const std::string inf = readerInf(programDir);
  if (!exists(inf)) {
    reportInstallerEvent(EventKind::Error, "Update failed, path: %s", inf.c_str());
    return kFailed;
  }
  bool restart = false;
  // The update is addressed by hardware ID and not by a device handle, so a device must carry its
  // ID before this is called.
  if (int rc = plat::updateDriverForDevices(kReaderHardwareId, inf, restart)) {
    reportInstallerEvent(EventKind::Error, "Update failed error %x", static_cast<unsigned>(rc));
    return kFailed;
  }
  return restart ? kRestart : kDone;
}

int installVirtualReaders(const std::string& programDir) {
  // Not fatal: the INF path below is built from programDir, not from the working folder.
  if (!enterFolder(programDir)) reportInstallerEvent(EventKind::Error, "Failed to set current path.");
  const int present = countVirtualReaders();
  // Ends the whole run with this code, since run goes on only after kDone or kRestart.
  if (present >= kMaxReaders) return kFourReaders;
  const std::string inf = readerInf(programDir);
  plat::InfClass cls;
  if (int rc = plat::infClass(inf, cls)) {
    reportInstallerEvent(EventKind::Error, "Setup INF FAILED error %d, path: %s", rc, inf.c_str());
    return kFailed;
  }
  // Stays kFailed if no device gets as far as registration; otherwise it holds the outcome of the
  // last driver update. A device that fails on the way is skipped without touching it.
  int result = kFailed;
  // Only the gap is filled: with 2 readers present, i takes 2 and 3, so two devices are created.
  for (int i = present; i < kMaxReaders; ++i) {
    plat::NewDevice dev;
    if (dev.create(cls) != 0) {
      reportInstallerEvent(EventKind::Error, "Create device FAILED 2");
      continue;
    }
    // The ID has to be set before registration: isOurReader counts devices by it, and the driver
    // update that follows looks for it.
    if (int rc = dev.setHardwareIds(readerHardwareIdProperty())) {
      reportInstallerEvent(EventKind::Error, "Device register failed %d", rc);
      continue;
    }
    if (int rc = dev.registerDevice()) {
      reportInstallerEvent(EventKind::Error, "Device Class installer failed %d", rc);
      continue;
    }
    result = updateReaderDriver(programDir);
  }
  return result;
}

int updateMinidriverDevice(const std::string& programDir, int index) {
  const std::string inf = minidriverInf(programDir);
  if (!exists(inf)) {
    reportInstallerEvent(EventKind::Error, "SCM Inf file error. Path: %s", inf.c_str());
    return kFailed;
  }
  bool restart = false;
  int rc = plat::updateDriverForDevices(kCardIds[index], inf, restart);
  if (rc != 0) {
    reportInstallerEvent(EventKind::Error, "Update SCM failed %x", static_cast<unsigned>(rc));
    // One second try, whose failure is not reported; the return below turns it into kDone.
    rc = plat::updateDriverForDevices(kCardIds[index], inf, restart);
  }
  // A card ID without a device yet is no failure: the card's device binds to the stored package later.
  return rc == 0 && restart ? kRestart : kDone;
}

int installMinidriverInf(const std::string& programDir) {
  if (!enterFolder(programDir)) reportInstallerEvent(EventKind::Error, "Set to current path failed.");
  const std::string inf = minidriverInf(programDir);
  plat::InfClass cls;
  // Only the return code matters here: an INF whose class cannot be read ends the step before
  // anything is copied.
  if (int rc = plat::infClass(inf, cls)) {
    reportInstallerEvent(EventKind::Error, "Setup SCM INF faild error %d infpath: %s", rc, inf.c_str());
    return kFailed;
  }
  int result = kFailed;
  for (int i = 0; i < kMaxReaders; ++i) {
    // The same package is copied once per card ID, and a failed copy skips the update for that ID
    // only.
    if (int rc = plat::copyOemInf(inf)) {
      reportInstallerEvent(EventKind::Error, "SCM Copy INF FAILED error %d, path: %s", rc, inf.c_str());
      continue;
    }
    result = updateMinidriverDevice(programDir, i);
  }
  return result;
}

int run() {
  plat::NamedMutex lock;
  // A lock that cannot be opened and one that is held by another run end the same way, with kDone
  // and nothing changed. The object lives until run returns, so it spans all the steps.
  if (!lock.open("TovelinDriverLock") || lock.lock(0) != plat::NamedMutex::Wait::Acquired) {
    reportInstallerEvent(EventKind::Error, "VCR Installer Already running.");
    setup::debugOut(
        "Tovelin_Installer: another run holds TovelinDriverLock: wait until it ends, then run again");
    return kDone;
  }
  const std::string programDir = plat::executableDir();
  // The export driver comes first; without it no device is created and no package is installed.
  if (int rc = copyVscDriver(programDir)) {
    reportInstallerEvent(EventKind::Error, "Copy file failed ,path: %s",
                         (programDir + "/TovelinVSC64.sys").c_str());
    reportInstallerEvent(EventKind::Error, "CopyVSC Failed retval %d", rc);
    setup::debugOut(
        "Tovelin_Installer: cannot copy %s/TovelinVSC64.sys to %s/drivers (%s): put the driver "
        "beside the program and check VELMORIN_SYSTEM_DIR",
        programDir.c_str(), plat::systemDir().c_str(), std::strerror(rc));
    return kFailed;
  }
  reportInstallerEvent(EventKind::Information, " Starting to install VCR driver....");
  int readers = installVirtualReaders(programDir);
  if (readers != kDone && readers != kRestart) return readers;
  reportInstallerEvent(EventKind::Information, "VCR Driver Insatlled successfully");
  reportInstallerEvent(EventKind::Information, " Starting to install SCM driver....");
  int result = installMinidriverInf(programDir);
  if (result != kDone && result != kRestart)
    reportInstallerEvent(EventKind::Error, "Installing SCM failed and returned %d", result);
  else
    reportInstallerEvent(EventKind::Information, "SCM Driver Insatlled successfully");
  return result;
}

}  // namespace installer
