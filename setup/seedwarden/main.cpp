/*
 * Entry point of the certificate installer: it hands the arguments and the usage text to
 * plat::readArguments and, unless that already yields an exit status, returns what seedwarden::run
 * gives.
 */
#include "seedwarden.h"
#include "plat/arguments.h"
#include "setup/tooling.h"

namespace {

// The codes below mirror ExitCode, so a change there belongs here too. The system's own error code
// can appear because the trustedPub pass has no fixed code for a store failure.
constexpr const char* kUsage =
    "Usage: Seedwarden [--help]\n"
    "Installs the certificates and CRLs of Root/, SubCA/ and trustedPub/ beside the program into the\n"
    "stores \"Root\", \"CA\" and \"TrustedPublisher\", imports the root and CA certificates into every\n"
    "Firefox and Thunderbird profile and registers the token module there, through the program\n"
    "trustfeeder beside it (an outside program that this project does not build).\n"
    "Settings: VELMORIN_REGISTRY_DIR (registry and certificate stores), VELMORIN_SYSTEM_DIR (folder of\n"
    "tovelin11.so, default /var/lib/velmorin/system), HOME (profile lists).\n"
    "Exit codes: 0 done, 3 or 6 a folder cannot be listed, 5 or 9 (or the system's error code) a store\n"
    "cannot be opened, 7 a SubCA file that is no certificate or CRL by its name, 10 nothing else failed\n"
    "but an installed browser got nothing (trustfeeder could not be copied or started).\n";

}  // namespace

int main(int argc, char** argv) {
  if (int status = plat::readArguments(argc, argv, kUsage); status >= 0) return status;
  return seedwarden::run();
}
