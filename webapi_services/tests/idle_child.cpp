// A program that only waits to be ended: stands in for the watched programs.
#include <unistd.h>

int main() {
  for (;;) pause();
}
