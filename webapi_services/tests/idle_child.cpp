// A program that only waits to be ended: stands in for the watched programs. With
// SVC_IDLE_CHILD_EXIT set it ends at once with that exit status instead, saying so on standard error,
// as a program with a broken configuration does.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (const char* code = std::getenv("SVC_IDLE_CHILD_EXIT")) {
    std::fprintf(stderr, "%s: ends at once with exit status %s, as asked\n", program_invocation_short_name,
                 code);
    return std::atoi(code);
  }
  for (;;) pause();
}
