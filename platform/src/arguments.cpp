/*
 * Compares each command-line argument with a table of flag names and sets the bool of every exact
 * match. A result of -1 tells the caller to go on, while 0 after a help request and 2 after an
 * unknown argument tell it to stop.
 */
#include "plat/arguments.h"

#include <errno.h>

#include <string>

#include "plat/eventlog.h"

namespace plat {

int readArguments(int argc, char** argv, const UsageWriter& usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    bool known = false;
    // Flags matched before a stopping argument stay set.
    for (const auto& [name, flag] : flags)
      if (arg == name) *flag = known = true;
    if (!known) {
      // Escaped: the argument may hold bytes that would end the line or drive the terminal.
      std::fprintf(stderr, "%s: unknown argument %s\n", program_invocation_short_name,
                   escapeEventText(arg, false).c_str());
      usage(stderr);
      return 2;
    }
  }
  return -1;
}

int readArguments(int argc, char** argv, const char* usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags) {
  return readArguments(
      argc, argv, [usage](std::FILE* to) { std::fputs(usage, to); }, flags);
}

}  // namespace plat
