// A process of this user that took the gate of a file (a write lock on its first byte, held by the
// kernel as every cross-process lock of the suite) and stopped, as one stopped inside an open or a close
// of the file does; killed when the object goes.
#pragma once
#include <sys/types.h>

#include <string>

namespace testsupport {

class StoppedGateHolder {
 public:
  // openFlags: how the holder opens path (O_CREAT and O_EXCL make the file; then mode 0600).
  explicit StoppedGateHolder(const std::string& path, int openFlags = 0);
  ~StoppedGateHolder();
  StoppedGateHolder(const StoppedGateHolder&) = delete;
  StoppedGateHolder& operator=(const StoppedGateHolder&) = delete;
  // True once the holder took the gate and stopped.
  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace testsupport
