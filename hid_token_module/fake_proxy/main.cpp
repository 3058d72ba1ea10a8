// hid-proxy-service: serves the token I/O proxy pipe over this machine's CD-ROM tokens until "quit",
// SIGINT or SIGTERM. The pipe's folder and the device folder come from the environment.
#include <iostream>
#include <memory>
#include <string>

#include <plat/pipe.h>

#include "fake_proxy.h"
#include "hiddev/proxy_pipe.h"
#include "simdev/program.h"

namespace {

const char kUsage[] =
    "usage: hid-proxy-service [--foreground]\n"
    "       hid-proxy-service --help\n"
    "Serves the token I/O proxy pipe through which TovelinHID_Pkcs11 reaches CD-ROM tokens from a\n"
    "protected-mode browser process, over the tokens of the device folder, until \"quit\" on standard\n"
    "input, Ctrl-C or SIGTERM. It prints \"ready <socket>\" once it listens. It always runs in the\n"
    "foreground; --foreground, as its systemd unit gives it, says so.\n"
    "It answers only root, its own user and, run by root, the user of the seat's active session;\n"
    "another user's connection is closed unread and told on standard error and in the event log.\n"
    "Environment:\n"
    "  VELMORIN_PIPE_DIR    folder of the pipe's socket, which must exist and be writable by its owner\n"
    "                       alone; clients believe only a server of that owner (default "
    "/run/velmorin/pipes)\n"
    "  VELMORIN_DEVICE_DIR  the device folder, as for hid-token-sim\n"
    "  VELMORIN_IPC_PREFIX  prefix of the socket's name, to keep parallel runs apart\n";

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in a pass of its own, before other arguments are judged, so "--help" wins
  // wherever it stands: "--bogus --help" prints the usage and returns 0.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  // Status 2 marks a bad command line, apart from the 1 returned below when starting fails.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) != "--foreground") {
      std::cerr << "hid-proxy-service: bad argument: " << argv[i] << "\n" << kUsage;
      return 2;
    }
  // Declared outside the try block so that it outlives it, and ahead of the service, so on return
  // the service is destroyed, and thereby stopped, while the loop still exists.
  std::unique_ptr<simdev::CommandLoop> loop;
  try {
    loop = std::make_unique<simdev::CommandLoop>();  // before the server thread starts
  } catch (const std::exception& e) {
    std::cerr << "hid-proxy-service: " << e.what() << std::endl;
    return 1;
  }
  hiddev::fake_proxy_service service;
  std::string error;
  if (!service.start(&error)) {
    std::cerr << "hid-proxy-service: " << error << std::endl;
    return 1;
  }
  // Printed only after start() succeeded and flushed by endl, so a parent process polling a
  // redirected output sees the line at once and can connect.
  std::cout << "ready " << plat::pipeSocketPath(hiddev::proxypipe::kPipeName) << std::endl;
  // The callback returns false for "quit" alone, which ends the loop. Returning from main then
  // stops the service through its destructor.
  loop->run([](const std::string& line) { return line != "quit"; });
  return 0;
}
