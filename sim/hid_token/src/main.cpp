// hid-token-sim: attaches simulated HID tokens to the device folder and serves them until "quit",
// SIGINT or SIGTERM. Standard input takes one command a line: "unplug <id>", "plug <id>", "quit".
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hidsim/simulator.h"
#include "simdev/program.h"

namespace {

const char kUsage[] =
    "usage: hid-token-sim [--dir <device folder>] --token <options> [--token <options> ...]\n"
    "  <options> is a comma-separated list of key=value:\n"
    "    id=<name>  transport=hid1093|hid65|feature|cdrom  vid=<hex4>  pid=<hex4>\n"
    "    instance=<text>  drive=<letter>  direct-max=<bytes>\n"
    "  standard input: \"unplug <id>\", \"plug <id>\", \"quit\"\n";

struct TokenOptions {
  hidsim::TokenConfig config;
  uint32_t directMax = 0x4000;
};

bool parseTokenOptions(const std::string& options, TokenOptions& t, std::string& error) {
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
      if (key == "id") {
        t.config.id = value;
      } else if (key == "transport" && hidsim::Simulator::transportFromName(value)) {
        t.config.transport = *hidsim::Simulator::transportFromName(value);
      } else if (key == "vid") {
        t.config.vid = value;
      } else if (key == "pid") {
        t.config.pid = value;
      } else if (key == "instance") {
        t.config.instanceId = value;
      } else if (key == "drive" && value.size() == 1) {
        t.config.driveLetter = value[0];
      } else if (key == "direct-max") {
        t.directMax = static_cast<uint32_t>(std::stoul(value));
      } else {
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

// The firmware behind a token's frames.
std::shared_ptr<hidsim::Firmware> makeFirmware(const TokenOptions& t) {
  return std::make_shared<hidsim::EchoFirmware>(t.directMax);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<TokenOptions> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--dir" || arg == "--token") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--dir") {
        dir = value;
        continue;
      }
      TokenOptions t;
      std::string error;
      if (!parseTokenOptions(value, t, error)) {
        std::cerr << "hid-token-sim: " << error << "\n" << kUsage;
        return 2;
      }
      tokens.push_back(t);
    } else {
      std::cerr << (arg == "--help" ? "" : "hid-token-sim: bad argument: " + arg + "\n") << kUsage;
      return arg == "--help" ? 0 : 2;
    }
  }

  std::unique_ptr<simdev::CommandLoop> loop;
  try {
    loop = std::make_unique<simdev::CommandLoop>();  // before the token threads start
  } catch (const std::exception& e) {
    std::cerr << "hid-token-sim: " << e.what() << std::endl;
    return 1;
  }

  hidsim::Simulator sim(dir);
  try {
    for (auto& t : tokens) {
      t.config.firmware = makeFirmware(t);
      std::string id = sim.attach(t.config);
      std::cout << "attached " << id << ' ' << hidsim::Simulator::transportName(t.config.transport) << ' '
                << sim.interfacePath(id) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "hid-token-sim: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "ready " << sim.deviceDir() << std::endl;

  loop->run([&](const std::string& line) {
    return simdev::plugCommand(
        line, [&](const std::string& id) { sim.plug(id); }, [&](const std::string& id) { sim.unplug(id); });
  });
  return 0;
}
