// A simulator program run by a test as a person runs it: standard output read line by line, standard
// input a pipe the test writes commands to, or /dev/null as in the background of a script.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace simdev {

class ProgramUnderTest {
 public:
  enum class Input { Pipe, DevNull };

  ProgramUnderTest(const std::string& program, const std::vector<std::string>& args,
                   Input input = Input::Pipe, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int source = input == Input::Pipe ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(source, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = ::fdopen(in[1], "w");
    fromChild_ = ::fdopen(out[0], "r");
  }
  // A program still running is ended with SIGTERM.
  ~ProgramUnderTest() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (toChild_) std::fclose(toChild_);
    if (fromChild_) std::fclose(fromChild_);
  }
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  // The next line of standard output without its line end; empty at the end.
  std::string line() {
    char buf[1024];
    if (!std::fgets(buf, sizeof(buf), fromChild_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Writes a command line to standard input (Input::Pipe) and returns the next line of output.
  std::string command(const std::string& text) {
    std::fputs((text + "\n").c_str(), toChild_);
    std::fflush(toChild_);
    return line();
  }
  // The exit status; -1 when a signal ended the program.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

// Writes one command line to a control FIFO as a writer of its own, as "echo ... > fifo" does; false
// when the FIFO cannot be opened or written.
inline bool sendToFifo(const std::string& fifo, const std::string& line) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace simdev
