/*
 * Entry point of the reader installer: the command line is dealt with first, and only then does
 * installer::run do the work and supply the exit code.
 */
#include "installer.h"
#include "plat/arguments.h"
#include "setup/tooling.h"

namespace {

constexpr const char* kUsage =
    "Usage: Tovelin_Installer [--help]\n"
    "Copies TovelinVSC64.sys from the program's folder to <system folder>/drivers/TovelinVSC.sys, creates\n"
    "up to four virtual reader devices \"Tovelin\\TovelinVCR\" with TovelinVCR.inf, then installs\n"
    "TovelinSCM.inf for the four virtual card IDs. Progress goes to the event log (source\n"
    "\"Tovelin VCR installer\").\n"
    "Settings: VELMORIN_SYSTEM_DIR (system folder, default /var/lib/velmorin/system),\n"
    "VELMORIN_REGISTRY_DIR (device tree), VELMORIN_EVENTLOG_FILE (copy of the event log).\n"
    "Exit codes: 0 done, 1 done and a restart is needed, 2 a step failed, 4 four readers are present.\n";

}  // namespace

int main(int argc, char** argv) {
  // A status of zero or more ends the program with that code; a negative one lets the run start.
  if (int status = plat::readArguments(argc, argv, kUsage); status >= 0) return status;
  return installer::run();
}
