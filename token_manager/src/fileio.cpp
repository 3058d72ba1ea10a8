/*
 * Reads and writes whole files through descriptors that close themselves on every return. Paths
 * named by the user are opened first and type-checked on the open descriptor, so the file checked
 * is the file used.
 */
#include "fileio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tokman {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool isRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// write may take only part of the data: of 10 bytes it may accept 6, and the next turn sends the
// other 4.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool readRegularFile(const std::string& path, std::string& data, size_t maxSize) {
  // O_NONBLOCK: opening a FIFO must not hang before the type check.
  Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0 || !isRegular(f.fd)) return false;
  data.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    // Checked before appending, so data never grows past maxSize; a file of exactly maxSize bytes
    // passes.
    if (data.size() + static_cast<size_t>(n) > maxSize) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

bool writeRegularFile(const std::string& path, const std::string& data) {
  // O_TRUNC is left out on purpose of order: the old content goes only after the type check.
  Fd f{open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)};
  return f.fd >= 0 && isRegular(f.fd) && ftruncate(f.fd, 0) == 0 && writeAll(f.fd, data);
}

bool writeFreshFile(const std::string& folder, const std::string& prefix, const std::string& suffix,
                    const std::string& data, std::string& path) {
  std::string name = folder + prefix + "XXXXXX" + suffix;
  // mkstemps replaces the X's inside name itself and needs the suffix length to find them.
  Fd f{mkstemps(name.data(), static_cast<int>(suffix.size()))};
  if (f.fd < 0 || !writeAll(f.fd, data)) return false;
  path = name;
  return true;
}

}  // namespace tokman
