// The command loop of a simulator program: plug and unplug from standard input, end on a signal.
#pragma once

#include <functional>
#include <string>

namespace simdev {

// Takes SIGINT, SIGTERM and SIGPIPE through a descriptor. Construct it before any thread starts: the
// signals are blocked in the calling thread and so in every thread started after it.
class CommandLoop {
 public:
  CommandLoop();  // throws std::runtime_error when the descriptor cannot be made
  ~CommandLoop();
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  // Hands each line of standard input (without its line end) to onLine until it returns false, or
  // until SIGINT or SIGTERM. Once standard input ends, waits for a signal.
  void run(const std::function<bool(const std::string& line)>& onLine);

 private:
  int signalFd_ = -1;
};

// One line of a simulator's standard input: "unplug <id>", "plug <id>" (answered on standard output
// with "unplugged <id>", "plugged <id>" or "error <text>") and "quit", which returns false.
bool plugCommand(const std::string& line, const std::function<void(const std::string& id)>& plug,
                 const std::function<void(const std::string& id)>& unplug);

}  // namespace simdev
