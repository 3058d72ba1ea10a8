/*
 * Holds a one-byte write lock from a process that cannot run: a forked child locks the file's
 * first byte, reports the outcome over a pipe and stops itself until the destructor kills and
 * reaps it.
 */
#include "testsupport/gateholder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

StoppedGateHolder::StoppedGateHolder(const std::string& path, int openFlags) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(path.c_str(), O_RDWR | openFlags, 0600);
    struct flock gate {};
    gate.l_type = F_WRLCK;
    gate.l_whence = SEEK_SET;
    gate.l_start = 0;
    gate.l_len = 1;
    // F_OFD_SETLK does not wait, so a lock held elsewhere gives 'n' at once.
    const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &gate) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    raise(SIGSTOP);
    _exit(0);
  }
  char ok = 'n';
  if (pid_ > 0 && read(ready[0], &ok, 1) != 1) ok = 'n';
  holds_ = ok == 'y';
  close(ready[0]);
  close(ready[1]);
}

StoppedGateHolder::~StoppedGateHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace testsupport
