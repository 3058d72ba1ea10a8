// hid-token-sim: attaches simulated HID tokens to the device folder and serves them until "quit",
// SIGINT or SIGTERM. Standard input, and the control FIFO when one is given, take one command a line:
// "list", "unplug <id>", "plug <id>", "quit".
#include <fstream>
#include <iostream>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hidsim/firmware.h"
#include "hidsim/simulator.h"
#include "simdev/program.h"

namespace {

// Goes to standard output for --help and to standard error after a bad argument. The vid and pid
// values repeat the table of transports in simulator.cpp, so a change there needs one here.
const char kUsage[] =
    "usage: hid-token-sim [--dir <device folder>] [--make-dir] [--control <fifo>] [--log <file>]\n"
    "                     --token <options> [--token <options> ...]\n"
    "       hid-token-sim --help\n"
    "Attaches simulated HID tokens to the device folder (default: VELMORIN_DEVICE_DIR, else\n"
    "$XDG_RUNTIME_DIR/velmorin/devices, or /run/velmorin/devices for root), which must exist unless\n"
    "--make-dir is given, and serves them until \"quit\", Ctrl-C or SIGTERM.\n"
    "  <options> is a comma-separated list of key=value:\n"
    "    id=<name>  transport=hid1093|hid65|feature|cdrom  vid=<hex4>  pid=<hex4>\n"
    "    instance=<text>  drive=<letter>  direct-max=<bytes>\n"
    "    firmware=card|echo  state=<file>  label=<text>  serial=<text>\n"
    "    buffer=<device buffer size>  page=<list piece size>  capacity=<bytes>\n"
    "  --log appends one line per command (secrets withheld)\n"
    "  commands, one a line, on standard input and on the control FIFO (made owner-only; while the\n"
    "  program runs, any number of writers may send commands: echo list > <fifo>), answered on\n"
    "  standard output:\n"
    "    list         one line a token: token <id> <transport> plugged|unplugged serial=<s> label=<l>\n"
    "                 (- for the echo firmware, which has neither)\n"
    "    unplug <id>  plug <id>  quit\n"
    "Transports and their device paths:\n"
    "  hid1093  HID reports of 1093 bytes, vid_055c&pid_db08\n"
    "  hid65    HID reports of 65 bytes, vid_055c&pid_e618 (the default)\n"
    "  feature  65-byte HID feature reports, vid_e854&pid_1250\n"
    "  cdrom    a CD-ROM drive, ven_tovelin&prod_tr5400\n"
    "A new token is blank: label \"HID token \" and the last 6 characters of its serial (16 random hex\n"
    "digits), no application and so no PIN. C_InitToken gives it the SO PIN the host passes and the user "
    "PIN\n"
    "initial_user_pin of the HID settings (kwelt); C_InitPIN then sets the user's own. The device-\n"
    "authentication key is device_auth_key of the settings (ASCII 1234567812345678). state=<file> keeps\n"
    "a token's contents across runs.\n"
    "TovelinHID_Pkcs11 finds only CD-ROM tokens with its default device filter. For the HID transports,\n"
    "point VELMORIN_HID_SETTINGS at an owner-only file (chmod 600) holding:\n"
    "  [hid_token]\n"
    "  device_filter = tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250\n";

// What one --token argument asks for. config goes to the simulator and card to the firmware;
// config.firmware stays unset until main() fills it in just before attaching.
struct TokenOptions {
  hidsim::TokenConfig config;
  hidsim::FirmwareConfig card;
  bool echo = false;
  std::string stateFile;
};

// Base 0 lets the prefix choose the base: 1093 and 0x445 are the same number, while 010 is 8.
// Trailing text such as the k of 12k leaves used short of the size and throws, as does a value
// above max; parseTokenOptions() turns both into its "bad number" message.
unsigned long number(const std::string& value, unsigned long max) {
  size_t used = 0;
  unsigned long v = std::stoul(value, &used, 0);
  if (used != value.size() || v > max) throw std::out_of_range(value);
  return v;
}

// Fills t item by item, so a repeated key keeps its last value, and a failure leaves t partly
// filled; main() then drops it and exits. An empty list is accepted and leaves the defaults.
bool parseTokenOptions(const std::string& options, TokenOptions& t, std::string& error) {
  std::istringstream in(options);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value: " + item;
      return false;
    }
    // Split at the first '=', so a value may hold more of them: label=a=b gives the label a=b. A
    // comma cannot be part of a value, since it ends the item.
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    try {
      if (key == "id") {
        t.config.id = value;
      } else if (key == "transport" && hidsim::Simulator::transportFromName(value)) {
        // An unknown transport name fails the condition above and falls through to "bad option",
        // so the dereference here has a value.
        t.config.transport = *hidsim::Simulator::transportFromName(value);
      } else if (key == "vid") {
        t.config.vid = value;
      } else if (key == "pid") {
        t.config.pid = value;
      } else if (key == "instance") {
        t.config.instanceId = value;
      } else if (key == "drive" && value.size() == 1) {
        // Only the length is checked here; Simulator::attach() raises the letter to upper case and
        // rejects anything outside A to Z.
        t.config.driveLetter = value[0];
      } else if (key == "direct-max") {
        t.card.directMax = static_cast<uint32_t>(number(value, UINT32_MAX));
      } else if (key == "firmware" && (value == "card" || value == "echo")) {
        t.echo = value == "echo";
      } else if (key == "state") {
        t.stateFile = value;
      } else if (key == "label") {
        t.card.label = value;
      } else if (key == "serial") {
        t.card.serial = value;
      } else if (key == "buffer") {
        // The limit matches the 16-bit field: without it 65536 would be cut to 0 by the cast.
        t.card.bufferSize = static_cast<uint16_t>(number(value, 0xFFFF));
      } else if (key == "page") {
        t.card.listPage = number(value, 0xFFFF);
      } else if (key == "capacity") {
        t.card.capacity = static_cast<uint32_t>(number(value, UINT32_MAX));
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
  // The echo firmware takes only directMax; the label, serial, state file and sizes have no effect
  // on it.
  if (t.echo) return std::make_shared<hidsim::EchoFirmware>(t.card.directMax);
  auto card = std::make_shared<hidsim::TokenFirmware>(t.card);
  // When the file exists, its contents replace the state that was built from the options.
  if (!t.stateFile.empty()) card->persistTo(t.stateFile);
  return card;
}

// The tokens as "list" shows them.
std::vector<simdev::ListedToken> listTokens(hidsim::Simulator& sim) {
  std::vector<simdev::ListedToken> out;
  for (const auto& id : sim.ids()) {
    simdev::ListedToken t{id, hidsim::Simulator::transportName(sim.transport(id)), "-", "-",
                          sim.isPlugged(id)};
    // The callback finishes before withFirmware() returns, so it can fill the local t by
    // reference. For the echo firmware the cast gives null and both dashes stay.
    sim.withFirmware(id, [&](hidsim::Firmware& firmware) {
      if (const auto* card = dynamic_cast<hidsim::TokenFirmware*>(&firmware)) {
        // One copy taken under the firmware's lock, so serial and label belong to the same moment.
        const hidsim::TokenState state = card->state();
        t.serial = state.device.serial;
        t.label = state.device.label;
      }
    });
    out.push_back(t);
  }
  return out;
}

}  // namespace

// Exit status: 0 after --help or a normal end, 2 for bad arguments, 1 when the log cannot be
// opened or a token cannot be attached, and the value left in status when the command loop cannot
// start. All arguments are parsed before anything is opened or attached.
int main(int argc, char** argv) {
  // Asked for help, the program does nothing else.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  std::string dir, logPath, control;
  bool makeDir = false;
  std::vector<TokenOptions> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--make-dir") {
      makeDir = true;
    } else if ((arg == "--dir" || arg == "--log" || arg == "--control") && i + 1 < argc) {
      (arg == "--dir" ? dir : arg == "--log" ? logPath : control) = argv[++i];
    } else if (arg == "--token" && i + 1 < argc) {
      TokenOptions t;
      std::string error;
      if (!parseTokenOptions(argv[++i], t, error)) {
        std::cerr << "hid-token-sim: " << error << "\n" << kUsage;
        return 2;
      }
      tokens.push_back(t);
    } else {
      // An option that needs a value but stands last on the command line ends up here too, because
      // the branches above require a following argument.
      std::cerr << "hid-token-sim: bad argument: " << arg << "\n" << kUsage;
      return 2;
    }
  }
  int status = 0;
  // Before the token threads start, which then leave the signals to the loop.
  const auto loop = simdev::startCommandLoop("hid-token-sim", dir, makeDir, control, status);
  if (!loop) return status;

  // This lock and the log are declared before sim and so are destroyed after it: the trace sinks
  // hold a bare pointer to the one and a reference to the other.
  std::mutex logLock;
  std::unique_ptr<std::ofstream> log;
  if (!logPath.empty()) {
    log = std::make_unique<std::ofstream>(logPath, std::ios::app);
    if (!*log) {
      std::cerr << "hid-token-sim: cannot open " << logPath << std::endl;
      return 1;
    }
  }
  hidsim::Simulator sim(dir);
  try {
    for (auto& t : tokens) {
      // Building the firmware may throw, for example when the settings hold no usable
      // configuration; the catch below then ends the program, and sim takes the tokens attached so
      // far down with it.
      t.config.firmware = makeFirmware(t);
      std::string id = sim.attach(t.config);
      // Null for an echo token, which therefore writes no log lines.
      auto card = std::dynamic_pointer_cast<hidsim::TokenFirmware>(t.config.firmware);
      if (card && log) {
        std::ofstream* out = log.get();
        // Set after attach() because each line starts with the id it returned. The sink captures
        // id by value, since the local ends with this pass of the loop.
        card->setTrace([out, &logLock, id](const std::string& line) {
          // Each firmware calls its sink under its own lock only, so this shared one is what keeps
          // lines of different tokens from mixing.
          std::lock_guard<std::mutex> guard(logLock);
          *out << id << ' ' << line << std::endl;
        });
      }
      std::cout << "attached " << id << ' ' << hidsim::Simulator::transportName(t.config.transport) << ' '
                << sim.interfacePath(id) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "hid-token-sim: " << e.what() << std::endl;
    return 1;
  }
  // Printed once every token is attached, so a program that starts this one can wait for it.
  std::cout << "ready " << sim.deviceDir() << std::endl;

  // The first two callbacks have the same signature, so their position alone tells plug from
  // unplug.
  const simdev::Commands commands{[&](const std::string& id) { sim.plug(id); },
                                  [&](const std::string& id) { sim.unplug(id); },
                                  [&] { return listTokens(sim); }};
  loop->run([&](const std::string& line) { return simdev::runCommand(line, commands); });
  return 0;
}
