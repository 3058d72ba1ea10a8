// Other host processes on the test's simulated token: hid_p11_peer driven step by step, and a token
// that stops at one command until the test lets it go on, so that a host can be killed at that step.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "module_fixture.h"

extern char** environ;

namespace hidtest {

// The peer process: commands on its standard input, one answer line each ("no answer" once it is gone).
class Peer {
 public:
  // expectReady: the peer must come up (a test that may kill it meanwhile asks ready() instead).
  explicit Peer(bool expectReady = true) {
    // A peer killed meanwhile makes a write to it fail, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = HID_P11_PEER, module = VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(module.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = line() == "ready";
    if (expectReady) {
      EXPECT_TRUE(ready_) << "the peer did not start";
    }
  }
  ~Peer() {
    // A peer that crashed, or that a sanitizer stopped, fails the test; one the test killed does not.
    const bool running = pid_ > 0;
    const int status = endInput();
    if (running && !killed_) {
      EXPECT_EQ(status, 0) << "the peer ended with status " << status;
    }
    if (from_ >= 0) close(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ready() const { return ready_; }

  // Sends a command without waiting for its answer.
  bool send(const std::string& command) {
    const std::string text = command + "\n";
    return to_ >= 0 && write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The command's answer line.
  std::string ask(const std::string& command) { return send(command) ? line() : "no answer"; }
  CK_RV rv(const std::string& command) {
    const std::string a = ask(command);
    return a.rfind("0x", 0) == 0 ? std::stoul(a, nullptr, 16) : CKR_GENERAL_ERROR;
  }
  // The value after the result, or -1 when the command failed.
  long value(const std::string& command) {
    const std::string a = ask(command);
    return a.rfind("0x", 0) == 0 && std::stoul(a, nullptr, 16) == CKR_OK
               ? std::stol(a.substr(a.find(' ') + 1))
               : -1;
  }
  // Ends it at once, as a crash would: its holds go with it. Any thread may call it.
  void kill() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return;
    killed_ = true;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool killed() const { return killed_; }
  // Ends its input, so that it returns from main without C_Finalize; its exit status (-1 when killed).
  int endInput() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    const pid_t pid = pid_.exchange(-1);
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) != pid) status = -1;
    return status;
  }

 private:
  std::string line() {
    std::string s;
    char c;
    while (s.size() < 4096) {
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1 || read(from_, &c, 1) != 1) return "no answer";
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> killed_{false};
  bool ready_ = false;
  int to_ = -1, from_ = -1;
};

// A token that stops at one command, before the token runs it or after (the host's request is in, its
// answer not yet out), until the test resumes it; every other command passes straight through.
class PausingFirmware : public hidsim::Firmware {
 public:
  explicit PausingFirmware(std::shared_ptr<hidsim::TokenFirmware> inner) : inner_(std::move(inner)) {}

  // Arms one stop at the next command of that class and instruction.
  void pauseAt(uint8_t cla, uint8_t ins, bool afterRunning) {
    std::lock_guard<std::mutex> g(m_);
    armed_ = true, paused_ = false, cla_ = cla, ins_ = ins, after_ = afterRunning;
  }
  // True once a command stopped there (within a minute).
  bool waitPaused() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::minutes(1), [this] { return paused_; });
  }
  void resume() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = false, paused_ = false;
    cv_.notify_all();
  }

  hidsim::Bytes command(const hidsim::Bytes& apdu) override {
    bool stop = false, after = false;
    {
      std::lock_guard<std::mutex> g(m_);
      stop = armed_ && !paused_ && apdu.size() > 1 && (apdu[0] & 0xEF) == cla_ && apdu[1] == ins_;
      after = after_;
    }
    if (stop && !after) wait();
    hidsim::Bytes reply = inner_->command(apdu);
    if (stop && after) wait();
    return reply;
  }
  uint32_t directMaxSize() override { return inner_->directMaxSize(); }
  void directControl(uint8_t control) override { inner_->directControl(control); }
  std::optional<hidsim::Bytes> directCrypt(uint32_t algorithm, uint8_t mode,
                                           const hidsim::Bytes& data) override {
    return inner_->directCrypt(algorithm, mode, data);
  }
  void unplugged() override { inner_->unplugged(); }
  bool confidential(const hidsim::Bytes& apdu) const override { return inner_->confidential(apdu); }

 private:
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return !armed_; });
  }
  std::shared_ptr<hidsim::TokenFirmware> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false, paused_ = false, after_ = false;
  uint8_t cla_ = 0, ins_ = 0;
};

}  // namespace hidtest
