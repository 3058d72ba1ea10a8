// The command line of a benchmark: the one rule of every program, with the arguments the benchmark
// leaves to others (Google Benchmark's --benchmark_... options, an iteration count) let through.
#pragma once
#include <cctype>
#include <cstring>
#include <vector>

#include "plat/arguments.h"

namespace bench {

inline bool isBenchmarkOption(const char* arg) { return std::strncmp(arg, "--benchmark_", 12) == 0; }

inline bool isCount(const char* arg) {
  if (*arg == '\0') return false;
  for (; *arg; ++arg)
    if (!std::isdigit(static_cast<unsigned char>(*arg))) return false;
  return true;
}

// As plat::readArguments over the arguments that passes does not take: -1 when the program goes on,
// else the status to end with (0 after --help, 2 after an unknown argument, before anything ran).
inline int readArguments(int argc, char** argv, const plat::UsageWriter& usage,
                         bool (*passes)(const char*) = isBenchmarkOption) {
  std::vector<char*> own{argv[0]};
  for (int i = 1; i < argc; ++i)
    if (!passes(argv[i])) own.push_back(argv[i]);
  return plat::readArguments(static_cast<int>(own.size()), own.data(), usage);
}

}  // namespace bench
