// DLL copier: moves the 64-bit files that the setup unpacked into "x64Bins" beside the program to their
// places (the "firefox" subfolder into Firefox's preference folder, the rest into the system folder),
// replacing a module only by a newer version and renaming a target in use aside for a restart.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "plat/arguments.h"
#include "plat/dialog.h"
#include "plat/fileops.h"
#include "plat/fileversion.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "setup/tooling.h"
#ifdef VELMORIN_HAVE_QT_DIALOGS
#include "plat/dialog_qt.h"
#endif

namespace {

using setup::debugOut;

enum ExitCode : int {
  kDone = 0,
  kMoveFailed = 1,
  kCopyFailed = 2,
  kRenameFailed = 3,
  kCopyAfterRenameFailed = 4
};

constexpr const char* kFirefoxKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe";
constexpr const char* kUsage =
    "Usage: binmover64 [--help]\n"
    "Moves the files of x64Bins/firefox/ beside the program into Firefox's defaults/pref/ and the other\n"
    "files of x64Bins/ into the system folder (modules only over older versions), then deletes x64Bins/.\n"
    "Settings: VELMORIN_SYSTEM_DIR (system folder, default /var/lib/velmorin/system),\n"
    "VELMORIN_REGISTRY_DIR (where Firefox's folder is found), VELMORIN_DIALOG_SCRIPT (reboot notice).\n"
    "Exit codes: 0 done, 1 a folder cannot be read, 2 a copy failed, 3 or 4 a file in use could not be\n"
    "replaced.\n";
constexpr const char* kRebootText =
    "You should reboot the system when installation is complete for changes to make effect. ";

// True when the source should replace the target: its version is greater, or either cannot be read.
bool isNewerFileVersion(const std::string& source, const std::string& target) {
  plat::FileVersion s, t;
  for (auto [path, v] : {std::pair{&source, &s}, std::pair{&target, &t}}) {
    switch (plat::readFileVersion(*path, *v)) {
      case plat::FileVersionResult::Ok:
        break;
      case plat::FileVersionResult::NoVersion:
        debugOut("GetFIleVersion Failed.");
        return true;
      case plat::FileVersionResult::BadBlock:
        debugOut("Queryvalue Failed.");
        return true;
    }
  }
  return t < s;
}

// Firefox's program folder; empty when Firefox is not installed.
std::string firefoxFolder() {
  return plat::registryGetValue(plat::RegistryHive::LocalMachine, kFirefoxKey, "Path")
      .value_or(std::string());
}

// The name a target in use is renamed to: "<target>_bak<random, lower-case hex>".
std::string backupName(const std::string& target) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(std::rand()));
  return target + "_bak" + hex;
}

class Mover {
 public:
  int run() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const std::string systemDir = plat::systemDir(), installDir = plat::executableDir();
    if (systemDir.empty() || installDir.empty()) {
      debugOut("Movig files failed.");
      debugOut("binmover64: cannot tell the %s",
               systemDir.empty() ? "system folder" : "program's own folder");
      return kMoveFailed;
    }
    const std::string bins = installDir + "/x64Bins";

    std::vector<std::string> names;
    if (!setup::listFiles(bins + "/firefox", names)) return listFailed(bins + "/firefox");
    for (const auto& name : names) {
      std::string firefox = firefoxFolder();
      if (firefox.empty()) continue;
      if (int rc = copy(bins + "/firefox/" + name, firefox + "/defaults/pref/" + name)) return rc;
    }

    if (!setup::listFiles(bins, names)) return listFailed(bins);
    for (const auto& name : names) {
      const std::string source = bins + "/" + name, target = systemDir + "/" + name;
      debugOut("%s", source.c_str());
      if (isModule(source) && !isNewerFileVersion(source, target)) {
        debugOut("%s Exiting file version is newer", name.c_str());
        continue;
      }
      if (int rc = copy(source, target)) return rc;
    }

    if (restart_) showRebootNotice();
    if (!setup::removeTree(bins)) debugOut("Remove dir failed.");
    debugOut("Copy files done successfully.");
    return kDone;
  }

 private:
  static int listFailed(const std::string& folder) {
    const int err = errno;
    debugOut("Movig files failed.");
    setup::debugCause("cannot list " + folder, err);
    return kMoveFailed;
  }

  // Modules are the files whose path names a DLL, or a shared object on this system.
  static bool isModule(const std::string& path) {
    return path.find("dll") != std::string::npos || path.find("DLL") != std::string::npos ||
           path.find(".so") != std::string::npos;
  }

  // Copies over the target; a target in use is renamed aside first and takes effect after a restart.
  int copy(const std::string& source, const std::string& target) {
    int rc = plat::copyFileReplace(source, target);
    if (rc == 0) return kDone;
    if (rc != plat::kFileInUse) {
      debugOut("Can't copy file %d %s ", rc, source.c_str());
      setup::debugCause("cannot copy " + source + " to " + target, rc);
      return kCopyFailed;
    }
    const std::string backup = backupName(target);
    if (std::rename(target.c_str(), backup.c_str()) != 0) {
      setup::debugCause(target + " is in use and cannot be renamed aside to " + backup, errno);
      return kRenameFailed;
    }
    if (int again = plat::copyFileReplace(source, target)) {
      setup::debugCause("cannot copy " + source + " to " + target + " after renaming the one in use aside",
                        again);
      return kCopyAfterRenameFailed;
    }
    restart_ = true;
    return kDone;
  }

  static void showRebootNotice() {
#ifdef VELMORIN_HAVE_QT_DIALOGS
    plat::setDialogBackend(&plat::qtDialogBackend());
#endif
    if (!plat::showWarningBox("", kRebootText)) debugOut("%s", kRebootText);
  }

  bool restart_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (int status = plat::readArguments(argc, argv, kUsage); status >= 0) return status;
  return Mover().run();
}
