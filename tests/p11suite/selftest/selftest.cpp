/*
 * Puts a copy of the fake module, its script and two PIN files in a temporary folder, then runs
 * p11suite on them. Tests set the script with faults() and the expectations with expected() before
 * suite(), whose exit code and output they check.
 */
#include "selftest.h"

#include "testsupport/util.h"

namespace p11selftest {

namespace {
const char kUserPin[] = "4321";
const char kSoPin[] = "8765";
}  // namespace

// dir_ is declared before module_, so its path is ready when module_ is built from it; keep that
// order.
FakeModule::FakeModule() : module_(dir_.file("p11suite_fake.so")) {
  testsupport::writeFile(module_, testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/p11suite_fake.so"));
  testsupport::writeFile(dir_.file("pin"), std::string(kUserPin) + "\n");
  testsupport::writeFile(dir_.file("so-pin"), std::string(kSoPin) + "\n");
  faults({});
}

// Replaces the whole script, so an earlier call's faults are gone and an empty list leaves none.
void FakeModule::faults(const std::vector<std::string>& names) {
  std::string script = std::string("user_pin = ") + kUserPin + "\nso_pin = " + kSoPin + "\n";
  for (const auto& n : names) script += "fault = " + n + "\n";
  testsupport::writeFile(dir_.file("p11suite_fake.cfg"), script);
}

// Reuses one file name: a second call overwrites the file behind a path returned earlier.
std::string FakeModule::expected(const std::string& extra) {
  const std::string path = dir_.file("expected.ini");
  testsupport::writeFile(path, testsupport::readFile(P11SUITE_FAKE_EXPECTED) + "\n" + extra);
  return path;
}

testsupport::CommandResult FakeModule::suite(const std::vector<std::string>& args,
                                             const std::string& expectedFile) {
  std::vector<std::string> argv = {std::string(VELMORIN_BIN_DIR) + "/p11suite",
                                   "--module",
                                   module_,
                                   "--token",
                                   "fake",
                                   "--expected",
                                   expectedFile.empty() ? std::string(P11SUITE_FAKE_EXPECTED) : expectedFile,
                                   "--pin-file",
                                   dir_.file("pin"),
                                   "--so-pin-file",
                                   dir_.file("so-pin")};
  // These follow the defaults because tests repeat --pin-file and expect the later value to count.
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runCommand(argv);
}

// With 4 threads here, workerArgs gives both workers max(2, 4 / 2) = 2.
std::vector<std::string> quick(std::vector<std::string> args) {
  args.insert(args.end(), {"--threads", "4", "--processes", "2", "--rounds", "20"});
  return args;
}

}  // namespace p11selftest
