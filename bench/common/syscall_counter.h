// System calls entered by the calling thread, through the kernel's raw_syscalls:sys_enter tracepoint; not
// available (-1) when tracefs is not mounted or the kernel keeps the tracepoint from this user
// (perf_event_paranoid); why() says which.
#pragma once
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace bench {

class SyscallCounter {
 public:
  SyscallCounter() {
    why_ =
        "tracefs is not mounted (neither /sys/kernel/tracing nor /sys/kernel/debug/tracing has the "
        "raw_syscalls events)";
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
      long id = -1;
      if (!(in >> id)) continue;
      perf_event_attr attr{};
      attr.size = sizeof attr;
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.config = static_cast<uint64_t>(id);
      attr.disabled = 1;
      fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
      if (fd_ >= 0) {
        why_.clear();
        return;
      }
      std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
      std::string level = "unknown";
      paranoid >> level;
      why_ = "the kernel refuses the raw_syscalls tracepoint to this user (perf_event_paranoid is " + level +
             ")";
    }
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool available() const { return fd_ >= 0; }
  // Why the count is not available; empty when it is.
  const std::string& why() const { return why_; }
  void start() {
    if (fd_ < 0) return;
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  // The count since start(), less the call that stops it.
  long long stop() {
    if (fd_ < 0) return -1;
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long v = 0;
    return ::read(fd_, &v, sizeof v) == sizeof v ? v - 1 : -1;
  }
  template <class Fn>
  long long during(Fn&& fn) {
    start();
    fn();
    return stop();
  }

 private:
  int fd_ = -1;
  std::string why_;
};

}  // namespace bench
