// tovelin-sim with its standard input and output on pipes: simulated Tovelin tokens in a device folder,
// plugged and unplugged on command.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class TovelinSimulator {
 public:
  TovelinSimulator(const std::string& deviceDir, const std::string& token) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string bin = std::string(VELMORIN_BIN_DIR) + "/tovelin-sim";
      execl(bin.c_str(), bin.c_str(), "--dir", deviceDir.c_str(), "--make-dir", "--token", token.c_str(),
            nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~TovelinSimulator() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(to_);
    fclose(from_);
  }
  TovelinSimulator(const TovelinSimulator&) = delete;
  TovelinSimulator& operator=(const TovelinSimulator&) = delete;
  // Reads lines until one starts with prefix; false at the end of the output.
  bool await(const std::string& prefix) {
    char buf[1024];
    while (fgets(buf, sizeof buf, from_))
      if (std::string(buf).rfind(prefix, 0) == 0) return true;
    return false;
  }
  void command(const std::string& text) {
    fputs((text + "\n").c_str(), to_);
    fflush(to_);
  }
  static bool built() {
    return access((std::string(VELMORIN_BIN_DIR) + "/tovelin11.so").c_str(), R_OK) == 0 &&
           access((std::string(VELMORIN_BIN_DIR) + "/tovelin-sim").c_str(), X_OK) == 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};
