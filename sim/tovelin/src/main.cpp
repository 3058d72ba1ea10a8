// tovelin-sim: attaches simulated Tovelin tokens to the device folder and serves them until "quit",
// SIGINT or SIGTERM. Standard input takes one command a line: "unplug <id>", "plug <id>", "quit".
#include "tovsim/simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: tovelin-sim [--dir <device folder>] --token <options> [--token <options> ...]\n"
    "  <options> is a comma-separated list of key=value:\n"
    "    id=<name>  transport=hid|msd  fw=<major>.<minor>  hw=<major>.<minor>\n"
    "    serial=<text>  label=<text>  so-pin=<pin>  user-pin=<pin>  vendor2-pin=<pin>\n"
    "    vendor3-pin=<pin>  min-pin=<n>  max-pin=<n>  max-failed=<n>  fresh-key=0|1\n"
    "    total-memory=<n>  free-memory=<n>  curves=components|named  hmac-wide=0|1\n"
    "    instance=<text>  device-number=<n>  drive=<letter>\n"
    "  --dir defaults to VELMORIN_DEVICE_DIR, else the system's device folder\n"
    "  standard input: \"unplug <id>\", \"plug <id>\", \"quit\"\n";

// The usage with what a token has when its options do not say otherwise.
std::string usageWithDefaults() {
  const tovsim::TokenConfig c;
  std::ostringstream out;
  out << kUsage << "a token's defaults:\n"
      << "  transport=hid  fw=" << int(c.firmwareMajor) << '.' << int(c.firmwareMinor)
      << "  hw=" << int(c.hardwareMajor) << '.' << int(c.hardwareMinor) << "  label=" << c.label
      << "  serial=" << c.serial << "\n"
      << "  so-pin=" << c.soPin << "  user-pin=" << c.userPin << "  vendor2-pin=" << c.vendor2Pin
      << "  vendor3-pin=" << c.vendor3Pin << "\n"
      << "  min-pin=" << c.userPolicy.minLength << "  max-pin=" << c.userPolicy.maxLength
      << "  max-failed=" << c.userPolicy.maxFailedLogins
      << "  fresh-key=" << (c.freshSessionKeyPerProof ? 1 : 0) << "  total-memory=" << c.totalMemory
      << "  free-memory=" << c.freeMemory << "\n"
      << "example: tovelin-sim --dir /tmp/devices --token id=t1,label=Mine,user-pin=1234\n";
  return out.str();
}

bool parseVersion(const std::string& text, uint8_t& major, uint8_t& minor) {
  unsigned a = 0, b = 0;
  char dot = 0;
  std::istringstream in(text);
  if (!(in >> a >> dot >> b) || dot != '.' || a > 255 || b > 255) return false;
  major = static_cast<uint8_t>(a);
  minor = static_cast<uint8_t>(b);
  return true;
}

bool parseTokenOptions(const std::string& options, tovsim::TokenConfig& c, std::string& error) {
  std::istringstream in(options);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value: " + item;
      return false;
    }
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    try {
      if (key == "id")
        c.id = value;
      else if (key == "transport" && value == "hid")
        c.transport = tovsim::Transport::Hid;
      else if (key == "transport" && value == "msd")
        c.transport = tovsim::Transport::MassStorage;
      else if (key == "fw" && parseVersion(value, c.firmwareMajor, c.firmwareMinor)) {
      } else if (key == "hw" && parseVersion(value, c.hardwareMajor, c.hardwareMinor)) {
      } else if (key == "serial")
        c.serial = value;
      else if (key == "label")
        c.label = value;
      else if (key == "so-pin")
        c.soPin = value;
      else if (key == "user-pin")
        c.userPin = value;
      else if (key == "vendor2-pin")
        c.vendor2Pin = value;
      else if (key == "vendor3-pin")
        c.vendor3Pin = value;
      else if (key == "min-pin")
        c.userPolicy.minLength = c.soPolicy.minLength = std::stoul(value);
      else if (key == "max-pin")
        c.userPolicy.maxLength = c.soPolicy.maxLength = std::stoul(value);
      else if (key == "max-failed")
        c.userPolicy.maxFailedLogins = c.soPolicy.maxFailedLogins = std::stoul(value);
      else if (key == "fresh-key")
        c.freshSessionKeyPerProof = value != "0";
      else if (key == "total-memory")
        c.totalMemory = std::stoul(value);
      else if (key == "free-memory")
        c.freeMemory = std::stoul(value);
      else if (key == "curves" && value == "components")
        c.curveDialogue = tovsim::CurveDialogue::Components;
      else if (key == "curves" && value == "named")
        c.curveDialogue = tovsim::CurveDialogue::Named;
      else if (key == "hmac-wide")
        c.hmacWideOutput = value != "0";
      else if (key == "instance")
        c.instanceId = value;
      else if (key == "device-number")
        c.deviceNumber = std::stoul(value);
      else if (key == "drive" && value.size() == 1)
        c.driveLetter = value[0];
      else {
        error = "bad option: " + item;
        return false;
      }
    } catch (const std::exception&) {
      error = "bad number: " + item;
      return false;
    }
  }
  return true;
}

// Returns false on "quit".
bool runCommand(tovsim::Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string verb, id;
  in >> verb >> id;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  try {
    if (verb == "unplug" && !id.empty()) {
      sim.unplug(id);
      std::cout << "unplugged " << id << std::endl;
    } else if (verb == "plug" && !id.empty()) {
      sim.plug(id);
      std::cout << "plugged " << id << std::endl;
    } else {
      std::cout << "error unknown command: " << line << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << usageWithDefaults();
      return 0;
    }
  std::string dir;
  std::vector<tovsim::TokenConfig> configs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--dir" || arg == "--token") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--dir") {
        dir = value;
        continue;
      }
      tovsim::TokenConfig config;
      std::string error;
      if (!parseTokenOptions(value, config, error)) {
        std::cerr << "tovelin-sim: " << error << "\n" << kUsage;
        return 2;
      }
      configs.push_back(config);
    } else {
      std::cerr << "tovelin-sim: bad argument: " << arg << "\n" << kUsage;
      return 2;
    }
  }

  if (configs.empty()) {
    std::cerr << "tovelin-sim: no token given\n" << kUsage;
    return 2;
  }

  // Signals are taken through a descriptor so that the connection threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (sigFd < 0) {
    std::perror("tovelin-sim: signalfd");
    return 1;
  }

  tovsim::Simulator sim(dir);
  try {
    for (const auto& config : configs) {
      std::string id = sim.attach(config);
      std::cout << "attached " << id << ' ' << (config.transport == tovsim::Transport::Hid ? "hid" : "msd")
                << ' ' << sim.interfacePath(id) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "tovelin-sim: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "ready " << sim.deviceDir() << std::endl;

  std::string pending;
  bool stdinOpen = true;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigFd, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGPIPE) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) {
        stdinOpen = false;  // keep serving until a signal
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      bool quit = false;
      for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        quit = !runCommand(sim, line);
      }
      if (quit) break;
    }
  }
  ::close(sigFd);
  return 0;
}
