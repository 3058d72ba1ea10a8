// tovelin-sim: attaches simulated Tovelin tokens to the device folder and serves them until "quit",
// SIGINT or SIGTERM. Standard input, and the control FIFO when one is given, take one command a line:
// "list", "unplug <id>", "plug <id>", "quit".
#include "tovsim/simulator.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "simdev/program.h"

namespace {

// Turns the command line into token configurations, attaches a simulated token for each, and then
// answers commands until the loop ends. All arguments are parsed before anything starts, so a bad
// one exits with status 2 and no token attached. The map of transport names is filled as tokens
// attach and read again when they are listed. The loop's callbacks refer to that map and to the
// simulator, so both must outlive the run.
const char kUsage[] =
    "usage: tovelin-sim [--dir <device folder>] [--make-dir] [--control <fifo>] --token <options>\n"
    "                   [--token <options> ...]\n"
    "  <options> is a comma-separated list of key=value:\n"
    "    id=<name>  transport=hid|msd  fw=<major>.<minor>  hw=<major>.<minor>\n"
    "    serial=<text>  label=<text>  so-pin=<pin>  user-pin=<pin>  vendor2-pin=<pin>\n"
    "    vendor3-pin=<pin>  min-pin=<n>  max-pin=<n>  max-failed=<n>  fresh-key=0|1\n"
    "    total-memory=<n>  free-memory=<n>  curves=components|named  hmac-wide=0|1\n"
    "    instance=<text>  device-number=<n>  drive=<letter>\n"
    "  --dir defaults to VELMORIN_DEVICE_DIR, else the system's device folder; it must exist unless\n"
    "  --make-dir is given\n"
    "  commands, one a line, on standard input and on the control FIFO (made owner-only; while the\n"
    "  program runs, any number of writers may send commands: echo list > <fifo>), answered on\n"
    "  standard output:\n"
    "    list         one line a token: token <id> hid|msd plugged|unplugged serial=<s> label=<l>\n"
    "    unplug <id>  plug <id>  quit\n";

// The usage with what a token has when its options do not say otherwise.
std::string usageWithDefaults() {
  // A default-constructed configuration supplies the numbers, so the help text follows any change
  // to the defaults.
  const tovsim::TokenConfig c;
  std::ostringstream out;
  // The version parts are bytes, which a stream would print as characters; int() makes them print
  // as numbers.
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
  // Read as unsigned because extracting into a byte would take a single character. The parts are
  // separate whole numbers, not a decimal fraction: "2.54" gives 2 and 54, and "3.7" gives minor
  // 7, not 70.
  unsigned a = 0, b = 0;
  char dot = 0;
  std::istringstream in(text);
  // The range is tested before narrowing, since 256 would otherwise become 0. The outputs stay
  // untouched on failure.
  if (!(in >> a >> dot >> b) || dot != '.' || a > 255 || b > 255) return false;
  major = static_cast<uint8_t>(a);
  minor = static_cast<uint8_t>(b);
  return true;
}

// Options are applied in order, so the last value of a repeated key wins. On failure the
// configuration may already hold the earlier options, and the caller must drop it.
bool parseTokenOptions(const std::string& options, tovsim::TokenConfig& c, std::string& error) {
  std::istringstream in(options);
  std::string item;
  // Commas always separate items, so no value can contain one. An empty option text yields no
  // items and leaves every default in place.
  while (std::getline(in, item, ',')) {
    // Only the first equals sign splits the item, so "label=a=b" sets the label to "a=b".
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value: " + item;
      return false;
    }
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    try {
      // Some conditions test the value as well as the key, so "transport=usb" or a malformed
      // version falls through to the final branch and is reported as a bad option. The fw and hw
      // branches have empty bodies because parseVersion has already stored the numbers inside the
      // condition. The PIN length and failure limits go to both the user and the security officer
      // policy.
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
      // std::stoul throws when the text has no leading number or the number is too large, as with
      // "min-pin=abc".
      error = "bad number: " + item;
      return false;
    }
  }
  return true;
}

// The tokens as "list" shows them.
std::vector<simdev::ListedToken> listTokens(tovsim::Simulator& sim,
                                            const std::map<std::string, std::string>& kinds) {
  std::vector<simdev::ListedToken> out;
  for (const auto& id : sim.ids()) {
    simdev::ListedToken t;
    t.id = id;
    // at() throws for an unknown id, so every attached token must have its entry in the map.
    t.transport = kinds.at(id);
    t.plugged = sim.isPlugged(id);
    sim.withToken(id, [&](tovsim::TokenState& s) {
      // Padded with blanks (or zeros) to their fields' widths.
      const auto text = [](const auto& field) {
        std::string v(field.begin(), field.end());
        // Cuts at the first zero byte, and the next step drops trailing blanks, so "Mine" followed
        // by padding becomes "Mine". In an all-blank field find_last_not_of returns npos, which
        // wraps to 0 when 1 is added, and the whole text is erased.
        v.erase(std::find(v.begin(), v.end(), '\0'), v.end());
        v.erase(v.find_last_not_of(' ') + 1);
        return v;
      };
      t.serial = text(s.serial);
      t.label = text(s.label);
    });
    out.push_back(t);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in a pass of its own, so it wins even when other arguments are wrong.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << usageWithDefaults();
      return 0;
    }
  std::string dir, control;
  bool makeDir = false;
  std::vector<tovsim::TokenConfig> configs;
  // A repeated --dir or --control replaces the earlier value, while each --token adds a token. An
  // option that is last and lacks its value fails the i + 1 test and ends up as a bad argument.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--make-dir") {
      makeDir = true;
    } else if ((arg == "--dir" || arg == "--control") && i + 1 < argc) {
      (arg == "--dir" ? dir : control) = argv[++i];
    } else if (arg == "--token" && i + 1 < argc) {
      // Made anew for each --token, so options given for one token do not carry over to the next.
      tovsim::TokenConfig config;
      std::string error;
      if (!parseTokenOptions(argv[++i], config, error)) {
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
  int status = 0;
  // Before the token threads start, which then leave the signals to the loop.
  const auto loop = simdev::startCommandLoop("tovelin-sim", dir, makeDir, control, status);
  // Without a loop, the exit status is the one startCommandLoop left in status.
  if (!loop) return status;

  tovsim::Simulator sim(dir);
  std::map<std::string, std::string> kinds;
  // A failure while attaching ends the program with 1, apart from the 2 used for bad arguments;
  // tokens attached before it go with the simulator when main returns.
  try {
    for (const auto& config : configs) {
      std::string id = sim.attach(config);
      kinds[id] = config.transport == tovsim::Transport::Hid ? "hid" : "msd";
      std::cout << "attached " << id << ' ' << kinds[id] << ' ' << sim.interfacePath(id) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "tovelin-sim: " << e.what() << std::endl;
    return 1;
  }
  // Printed once all tokens are attached, and flushed by std::endl, so a script reading through a
  // pipe can wait for this line before it uses the devices.
  std::cout << "ready " << sim.deviceDir() << std::endl;

  const simdev::Commands commands{[&](const std::string& id) { sim.plug(id); },
                                  [&](const std::string& id) { sim.unplug(id); },
                                  [&] { return listTokens(sim, kinds); }};
  // Blocks until the loop ends; the result of runCommand for each line is handed back to the loop.
  loop->run([&](const std::string& line) { return simdev::runCommand(line, commands); });
  return 0;
}
