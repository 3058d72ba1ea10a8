// The suite's own tests: p11suite run, as a user runs it, on the deliberately broken module.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace p11selftest {

class FakeModule : public ::testing::Test {
 protected:
  FakeModule();

  // Writes the fake's script: its PINs and these faults.
  void faults(const std::vector<std::string>& names);
  // An expected file: the fake's own with these lines added at its end (a section and its lines).
  std::string expected(const std::string& extra = "");
  // Runs p11suite on the fake with the fake's expected file (or another) and these arguments.
  testsupport::CommandResult suite(const std::vector<std::string>& args,
                                   const std::string& expectedFile = "");

  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  testsupport::TempDir dir_{"p11selftest"};
  std::string module_;
};

// Arguments that keep the concurrency part short.
std::vector<std::string> quick(std::vector<std::string> args);

}  // namespace p11selftest
