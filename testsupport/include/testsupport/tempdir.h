// A fresh temporary folder for one test, removed with everything in it when the object goes.
#pragma once
#include <string>

namespace testsupport {

class TempDir {
 public:
  // Creates a new folder under the system's temporary folder; the prefix helps tell whose it is.
  explicit TempDir(const std::string& prefix = "velmorin");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Path of the folder, without a trailing "/".
  const std::string& path() const { return path_; }
  // Path of a name inside the folder (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Creates a sub-folder (and its parents) and returns its path.
  std::string makeDir(const std::string& name) const;

 private:
  std::string path_;
};

// For programs run by hand (benchmarks, demos): every live TempDir is also removed when the process
// ends through exit() or on SIGINT, SIGTERM or SIGHUP, where no destructor runs. Call once, early in main.
void removeTempDirsOnExit();

// A child program that those signals end first (SIGTERM, SIGKILL when still there 3 s later), reaped
// before the folders go, so that it gives back its named objects and its users' folders can go too.
// Forget it once it was reaped elsewhere. At most 32 at a time; more are not ended.
void endChildOnSignal(int pid);
void forgetChildOnSignal(int pid);

}  // namespace testsupport
