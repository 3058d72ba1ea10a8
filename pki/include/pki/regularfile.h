// A path handed over by a caller, opened for reading only when it names a regular file. The check is
// made on the open descriptor, never on the name before opening, and the opening itself cannot block:
// a named pipe or a device such as /dev/zero is refused instead of waited on or read for ever.
#pragma once
#include <cstddef>
#include <cstdint>

class PKI_RegularFile {
 public:
  PKI_RegularFile() = default;
  PKI_RegularFile(const PKI_RegularFile&) = delete;
  PKI_RegularFile& operator=(const PKI_RegularFile&) = delete;
  ~PKI_RegularFile();

  // 0 opened; 1 no path; 2 the path cannot be opened (errno says why); 3 not a regular file.
  int open(const char* path);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The file's size when it was opened.
  int64_t size() const { return size_; }
  // Up to n bytes from the current position: the count, 0 at the end, -1 on a read error.
  long read(void* buffer, size_t n);

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};
