#include <pki/regularfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

PKI_RegularFile::~PKI_RegularFile() { close(); }

int PKI_RegularFile::open(const char* path) {
  close();
  if (!path || !*path) return 1;
  // O_NONBLOCK: opening a pipe without a writer, or a device, must not wait.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 2;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return 3;
  }
  // Blocking reads from here on; they never block on a regular file.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  return 0;
}

void PKI_RegularFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

long PKI_RegularFile::read(void* buffer, size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}
