// One process per scenario: the library's process-wide state (start-up, binding, engine) never resets.
#pragma once
#include <functional>

namespace kmtvxe_test {

// Runs body in a forked child and expects it to finish without a failed assertion; the child prints
// its own failures.
void inFreshProcess(const std::function<void()>& body);

}  // namespace kmtvxe_test
