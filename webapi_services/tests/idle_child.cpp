// A program that only waits to be ended: stands in for the watched programs. With
// SVC_IDLE_CHILD_EXIT set it ends at once with that exit status instead, as a program with a broken
// configuration does.
#include <unistd.h>

#include <cstdlib>

int main() {
  if (const char* code = std::getenv("SVC_IDLE_CHILD_EXIT")) return std::atoi(code);
  for (;;) pause();
}
