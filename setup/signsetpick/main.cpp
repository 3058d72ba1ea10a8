// Signing-set chooser: copies the driver files signed for this system's version (SHA-2 signatures from
// 6.2 on, the older set before) beside the program and deletes both prepared sets.
#include <cerrno>
#include <string>
#include <vector>

#include "plat/arguments.h"
#include "plat/fileops.h"
#include "plat/osversion.h"
#include "plat/paths.h"
#include "setup/tooling.h"

namespace {

using setup::debugOut;

enum ExitCode : int { kDone = 0, kListFailed = 1, kCopyFailed = 2 };

constexpr const char* kUsage =
    "Usage: signsetpick [--help]\n"
    "Copies the driver files of new_signing/ (system version 6.2 and later) or old_signing/ beside the\n"
    "program into its folder, then deletes both sets.\n"
    "Settings: VELMORIN_REGISTRY_DIR (the system version: value \"CurrentVersion\" of\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion, 10.0 when unset).\n"
    "Exit codes: 0 done, 1 the chosen set cannot be listed, 2 a copy failed.\n";

int run() {
  const std::string dir = plat::executableDir();
  const plat::OsVersion v = plat::osVersion();
  // Compares major before minor: 6.1 gives false, 6.2 gives true, and 10.0 gives true through its
  // major number although its minor is below 2.
  const bool sha2 = v.major > 6 || (v.major == 6 && v.minor >= 2);
  debugOut(sha2 ? "SHA2 Supported." : "SHA2 is not Supported.");
  const std::string chosen = dir + (sha2 ? "/new_signing" : "/old_signing");
  std::vector<std::string> names;
  // Lists regular files only and skips names that begin with a dot. Subfolders and such names are
  // therefore not copied, yet they vanish with the set below.
  if (!setup::listFiles(chosen, names)) {
    // Kept before debugOut can overwrite it.
    const int err = errno;
    debugOut("Movig files failed.");
    setup::debugCause("cannot list " + chosen, err);
    return kListFailed;
  }
  for (const auto& name : names) {
    const std::string source = chosen + "/" + name, target = dir + "/" + name;
    // The first failure ends the run with both sets still in place, so it can be repeated; files
    // copied before it remain.
    if (int rc = plat::copyFileReplace(source, target)) {
      debugOut("Can't copy file.");
      setup::debugCause("cannot copy " + source + " to " + target, rc);
      return kCopyFailed;
    }
  }
  // Reached only after every copy succeeded, since the sets are the sole source here. A removal
  // that fails is reported, but the exit code stays kDone.
  for (const char* set : {"/new_signing", "/old_signing"})
    if (!setup::removeTree(dir + set)) debugOut("Remove dir failed.");
  debugOut("Copy files done successfully.");
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = plat::readArguments(argc, argv, kUsage); status >= 0) return status;
  return run();
}
