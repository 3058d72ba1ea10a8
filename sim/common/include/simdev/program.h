// The command loop of a simulator program: commands from standard input and from a control FIFO, the
// command set ("list", "plug", "unplug", "quit"), and the device folder the program serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simdev {

// Takes SIGINT, SIGTERM and SIGPIPE through a descriptor. Construct it before any thread starts: the
// signals are blocked in the calling thread and so in every thread started after it.
class CommandLoop {
 public:
  CommandLoop();   // throws std::runtime_error when the descriptor cannot be made
  ~CommandLoop();  // removes the control FIFO
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  // Also takes commands from the FIFO at path, for a program whose standard input is not a terminal:
  // every writer's lines are read, and the FIFO never ends while the loop runs. The FIFO is made
  // owner-only; an existing path is taken only when it is a FIFO of this user, closed to everyone
  // else, that no running program serves (one a killed program left). Throws std::runtime_error
  // naming the path and the cause.
  void addControl(const std::string& path);

  // Hands each line of standard input and of the control FIFO (without its line end) to onLine until
  // it returns false, or until SIGINT or SIGTERM. Once standard input ends, the FIFO and the signals
  // are still served.
  void run(const std::function<bool(const std::string& line)>& onLine);

 private:
  int signalFd_ = -1;
  int controlFd_ = -1;
  std::string controlPath_;
};

// A token as "list" shows it.
struct ListedToken {
  std::string id, transport, serial, label;
  bool plugged = false;
};

struct Commands {
  std::function<void(const std::string&id)> plug, unplug;  // throw for an unknown id
  std::function<std::vector<ListedToken>()> list;
};

// Runs one command line and answers on standard output:
//   "list"        one line a token, "token <id> <transport> plugged|unplugged serial=<serial>
//                 label=<label>" (the label last, as it may hold blanks), then "listed <n>";
//   "unplug <id>" "unplugged <id>";  "plug <id>"  "plugged <id>";
//   anything else, or a failure, "error <text>". "quit" returns false; every other line true.
bool runCommand(const std::string& line, const Commands& commands);

// The device folder a program serves: one that does not exist is refused (a mistyped path would
// serve tokens no host looks for) unless make is set, which makes it with its parents. Returns the
// problem, naming the folder and the fix; empty when the folder is there.
std::string checkDeviceFolder(const std::string& dir, bool make);

// What a simulator program does before its tokens start: settles the device folder (dir empty: the
// system's) with checkDeviceFolder, then takes the signals and the control FIFO when one is given.
// On a problem prints "<program>: <problem>" on standard error and returns null with the exit status
// in status: 2 for the device folder, 1 for the rest.
std::unique_ptr<CommandLoop> startCommandLoop(const std::string& program, std::string& dir, bool makeDir,
                                              const std::string& control, int& status);

}  // namespace simdev
