// A token manager over a private copy of the token module, with simulated tokens in a device folder
// of the test's own and a headless window.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "headless_view.h"
#include "manager.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"

namespace tokman_test {

using tokman::FormInput;
using tokman::HeadlessView;
using tokman::TokenManager;

// Runs a token manager without a real window, keeping its module copy, registry folder and device
// folder inside one temporary directory. SetUp prepares the environment and the simulator but
// creates no manager: a test attaches tokens to sim_ first and then calls start(), which builds
// mgr_ over view_. Forms are queued with type() before the command that opens them, and results
// are read back from view_. Since events are handled while a test runs, waitUntil() checks its
// condition through inspect().
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("tokman");
    prefix_ = testsupport::uniqueIpcPrefix();
    std::string devices = dir_->file("devices");
    // This is the same path the simulator is given below, so the module finds the tokens the test
    // attaches.
    setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
    setenv("VELMORIN_REGISTRY_DIR", dir_->makeDir("registry").c_str(), 1);
    modulePath_ = dir_->file("tovelin11.so");
    testsupport::writeFile(modulePath_,
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
    sim_ = std::make_unique<tovsim::Simulator>(devices);
  }

  // The manager goes before the simulator whose tokens it uses. The null check covers a test that
  // did not call start().
  void TearDown() override {
    if (mgr_) mgr_->shutdown();
    mgr_.reset();
    sim_.reset();
    testsupport::removeNamedObjects(prefix_);
  }

  tovsim::TokenConfig token(const std::string& id, const std::string& label = "Tovelin") {
    tovsim::TokenConfig c;
    c.id = id;
    c.label = label;
    // The suffix follows the number of attached tokens: 10 for the first, 11 once one is attached.
    // Attach each token before building the next, or both get the same serial.
    c.serial = "TV000000000000" + std::to_string(10 + sim_->ids().size());
    return c;
  }

  int start(const std::string& commandLine = "") {
    tokman::ManagerSettings s;
    s.modulePath = modulePath_;
    s.corePath = std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so";
    s.tempDir = dir_->path();
    mgr_ = std::make_unique<TokenManager>(view_, s);
    return mgr_->start(commandLine);
  }

  // Queues one go at the next form.
  void type(std::map<int, std::string> text, int button = tokman::kIdOk) {
    FormInput in;
    in.text = std::move(text);
    in.button = button;
    view_.inputs.push_back(in);
  }

  std::string status(int row) { return view_.tokens.at(row).status; }

  // Waits, event by event, until cond holds of the window (checked under the program's lock).
  bool waitUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The count is taken before the check, so an event landing between the check and the wait
      // already satisfies seen + 1 and is not missed. The limit of 200 makes the loop look again
      // even without an event.
      size_t seen = mgr_->eventsHandled();
      bool ok = false;
      mgr_->inspect([&] { ok = cond(); });
      if (ok) return true;
      mgr_->waitEvents(seen + 1, 200);
    }
    return false;
  }
  std::string lastText() { return view_.lastMessage().text; }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::string prefix_, modulePath_;
  std::unique_ptr<tovsim::Simulator> sim_;
  // Declared before mgr_, so it is destroyed after the manager that uses it.
  HeadlessView view_;
  std::unique_ptr<TokenManager> mgr_;
};

}  // namespace tokman_test

namespace tokman {
inline void PrintTo(const Message& m, std::ostream* os) { *os << "{" << m.title << ": " << m.text << "}"; }
}  // namespace tokman
