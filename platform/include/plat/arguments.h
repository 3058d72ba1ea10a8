// The one rule of every program's command line.
#pragma once
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <utility>

namespace plat {

// --help (or -h) shows the usage on standard output and ends with 0; an argument named in flags sets
// its flag; any other is refused with a line "<program>: unknown argument <arg>" and the usage on
// standard error, and ends with 2, before the program has done anything. Returns -1 when the program
// goes on, else the status to end with.
using UsageWriter = std::function<void(std::FILE* to)>;
int readArguments(int argc, char** argv, const UsageWriter& usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags = {});
// The same with a fixed usage text.
int readArguments(int argc, char** argv, const char* usage,
                  std::initializer_list<std::pair<const char*, bool*>> flags = {});

}  // namespace plat
