// How soon the watchdog starts a program again that ended: a program that keeps ending within a few
// seconds of its start (a configuration it refuses, a crash at start) is started less and less often,
// so that its cause can be read and the machine is not kept busy.
#pragma once

namespace svc {

class RestartBackoff {
 public:
  // A run shorter than this is a quick end.
  static constexpr double kQuickEnd = 5;
  // The longest wait, in seconds.
  static constexpr int kLongest = 60;

  // The program ended after running ran seconds: the seconds to wait before it is started again (0: at
  // once). Quick ends in a row wait 1, 2, 4, ... seconds, up to kLongest; a longer run starts over.
  int ended(double ran);

 private:
  int wait_ = 0;
};

}  // namespace svc
