// hid-proxy-service: serves the token I/O proxy pipe over this machine's CD-ROM tokens until "quit",
// SIGINT or SIGTERM. The pipe's folder and the device folder come from the environment.
#include <iostream>
#include <memory>

#include <plat/pipe.h>

#include "fake_proxy.h"
#include "hiddev/proxy_pipe.h"
#include "simdev/program.h"

int main() {
  std::unique_ptr<simdev::CommandLoop> loop;
  try {
    loop = std::make_unique<simdev::CommandLoop>();  // before the server thread starts
  } catch (const std::exception& e) {
    std::cerr << "hid-proxy-service: " << e.what() << std::endl;
    return 1;
  }
  hiddev::fake_proxy_service service;
  if (!service.start()) {
    std::cerr << "hid-proxy-service: cannot listen on " << plat::pipeSocketPath(hiddev::proxypipe::kPipeName)
              << std::endl;
    return 1;
  }
  std::cout << "ready " << plat::pipeSocketPath(hiddev::proxypipe::kPipeName) << std::endl;
  loop->run([](const std::string& line) { return line != "quit"; });
  return 0;
}
