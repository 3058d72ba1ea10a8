// A temporary folder, file helpers and a file-holding child process for platform tests (which build
// before testsupport) and the setup tools' tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace scratch {

class Folder {
 public:
  Folder() {
    std::string t = (std::filesystem::temp_directory_path() / "platXXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string makeDir(const std::string& name) const {
    std::filesystem::create_directories(file(name));
    return file(name);
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A child process that holds a file open until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDONLY);
      (void)!write(ready[1], fd >= 0 ? "1" : "0", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    if (c != '1') throw std::runtime_error("holder could not open the file");
  }
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A named-object prefix of this test alone, set as VELMORIN_IPC_PREFIX; it begins with the build's
// test prefix, which the check after the last test looks for (as testsupport::uniqueIpcPrefix()).
inline std::string uniqueIpcPrefix() {
  static int counter = 0;
  std::string prefix = std::string(VELMORIN_TEST_IPC_PREFIX) + "p" + std::to_string(getpid()) + "_" +
                       std::to_string(counter++) + "_";
  setenv("VELMORIN_IPC_PREFIX", prefix.c_str(), 1);
  return prefix;
}

}  // namespace scratch
