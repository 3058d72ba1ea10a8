// Runs a setup tool as a real process from an installation folder of its own, with its registry,
// system folder, home folder, event log and dialog script in one temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/scratch.h"
#include "plat/eventlog.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.makeDir("install");
    registry_ = dir_.makeDir("registry");
    system_ = dir_.makeDir("system32");
    home_ = dir_.makeDir("home");
    prefix_ = testsupport::uniqueIpcPrefix();
    // This process reaches the same registry and system folder through the platform layer.
    setenv("VELMORIN_REGISTRY_DIR", registry_.c_str(), 1);
    setenv("VELMORIN_SYSTEM_DIR", system_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORIN_REGISTRY_DIR");
    unsetenv("VELMORIN_SYSTEM_DIR");
  }

  // Copies the built program into the installation folder and runs it there, behind the wrapper's
  // command when one is given (to run it as another user).
  testsupport::CommandResult run(const std::string& program, std::vector<std::string> wrapper = {}) {
    const std::string target = install_ + "/" + program;
    std::filesystem::copy_file(std::string(VELMORIN_BIN_DIR) + "/" + program, target,
                               std::filesystem::copy_options::overwrite_existing);
    std::map<std::string, std::string> env = {
        {"VELMORIN_REGISTRY_DIR", registry_}, {"VELMORIN_SYSTEM_DIR", system_},
        {"VELMORIN_EVENTLOG_FILE", events()}, {"VELMORIN_DIALOG_SCRIPT", dialogScript()},
        {"VELMORIN_IPC_PREFIX", prefix_},     {"HOME", home_},
    };
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    wrapper.push_back(target);
    return testsupport::runCommand(wrapper, "", env);
  }

  std::string events() const { return dir_.file("events.log"); }
  std::string dialogScript() const { return dir_.file("dialogs.txt"); }
  // What the dialogs showed; empty when none was shown.
  std::string transcript() const {
    return testsupport::fileExists(dialogScript() + ".log") ? testsupport::readFile(dialogScript() + ".log")
                                                            : "";
  }

  std::vector<plat::EventRecord> eventRecords() const {
    std::vector<plat::EventRecord> out;
    std::ifstream in(events());
    for (std::string line; std::getline(in, line);) {
      plat::EventRecord r;
      if (plat::parseEventLine(line, r)) out.push_back(r);
    }
    return out;
  }

  // Lines of a file that other processes append to, once it has at least `count` of them (or after
  // a generous limit, so that a failing test reports what arrived).
  static std::vector<std::string> waitForLines(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      lines.clear();
      std::ifstream in(path);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count || std::chrono::steady_clock::now() > end) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::writeFile(path, data);
  }
  static std::string read(const std::string& path) { return testsupport::readFile(path); }
  static bool exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
  }

  testsupport::TempDir dir_{"setuptool"};
  std::string install_, registry_, system_, home_, prefix_;
  std::map<std::string, std::string> extraEnv_;
};
