// A throw-away local user, for tests of what one user's processes can and cannot do to another's.
//
// When the tests run as root, the constructor makes a system user with useradd (no home folder, no
// login shell) and the destructor removes it; users that a killed test run left are removed by the
// next one. Otherwise available() is false and skipReason() says why, for GTEST_SKIP().
//
// The other user reaches only what it may: a test's TempDir is its owner's alone (mode 0700), so
// open up (chmod) what the other user must reach.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

class OtherUser {
 public:
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool available() const { return uid_ != 0; }
  const std::string& skipReason() const { return skipReason_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs a program as this user (see runCommand).
  CommandResult run(const std::vector<std::string>& argv, const std::string& stdinText = "",
                    const std::map<std::string, std::string>& env = {}) const;
  // Runs fn in a forked child that became this user; returns fn's result as the child's exit status
  // (0-255), 128 + signal when a signal ended it, or 255 when the child could not become the user.
  // Keep fn to what a fresh process may do after fork(): no threads of the parent are there.
  int runInChild(const std::function<int()>& fn) const;

 private:
  std::string name_;
  std::string skipReason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testsupport

// Skips the current test, saying why, when no other user can be had.
#define VELMORIN_REQUIRE_OTHER_USER(user) \
  if (!(user).available()) GTEST_SKIP() << (user).skipReason()
