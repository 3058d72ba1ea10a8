#include "plat/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace plat {

int currentProcessId() { return static_cast<int>(::getpid()); }

bool isProcessRunning(int pid) {
  if (pid <= 0) return false;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The state letter follows the last ')' (the command name may itself hold parentheses).
  const char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') return true;
  char state = close[2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace plat
