// A /dev/shm of a test's own: a small tmpfs mounted over /dev/shm in a private mount namespace, seen
// only by one forked child and its children, and gone with them. For tests of what a full /dev/shm, or
// one with every entry used, does to named objects; nothing the child makes reaches the real /dev/shm.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

struct PrivateShmResult {
  bool available = false;  // false: no private mount namespace here (skipReason says why)
  std::string skipReason;
  int exitCode = -1;  // fn's result; 128 + signal when a signal ended the child; -1 when it
                      // was still running after `seconds` (it is killed then)
};

// Forks a child that mounts a tmpfs of tmpfsOptions ("size=256k,nr_inodes=64") over /dev/shm in a
// mount namespace of its own (and, when runTmpfs, a tmpfs over /run too, for the users' runtime
// folders), then runs fn (a fresh process after fork: no threads of the parent) and exits with its
// result; its children still running then are ended. Root only.
PrivateShmResult runWithPrivateShm(const std::string& tmpfsOptions, const std::function<int()>& fn,
                                   int seconds = 60, bool runTmpfs = false);

// Fills /dev/shm (the caller's private one): one file written until there is no room, or with
// `entries`, empty files until there are no entries left. 0 once it is full, 1 on another failure.
int fillDevShm(bool entries);

}  // namespace testsupport

// Runs fn with a private /dev/shm, skipping the test where that cannot be had; yields the exit code.
#define VELMORIN_PRIVATE_SHM(result, ...)                          \
  const auto result = testsupport::runWithPrivateShm(__VA_ARGS__); \
  if (!result.available) GTEST_SKIP() << result.skipReason
