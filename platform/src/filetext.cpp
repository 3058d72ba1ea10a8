/*
 * Reads a whole regular file under a size limit and reports a fault in the result instead of
 * throwing. readFileText opens first and then examines the descriptor, so the type, the FileJudge
 * verdict and the size concern the same file that is read. The other functions supply a ready-made
 * judge and words for messages.
 */
#include "plat/filetext.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace plat {

FileText readFileText(const std::string& path, size_t maxBytes, const FileJudge& judge, int openFlags) {
  FileText out;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | openFlags);
  if (fd < 0) {
    out.fault = FileText::Fault::CannotOpen;
    out.error = errno;
    return out;
  }
  if (::fstat(fd, &out.status) != 0) {
    out.fault = FileText::Fault::CannotRead;
    out.error = errno;
  } else if (!S_ISREG(out.status.st_mode)) {
    // error stays unset here, as no call failed; status tells the caller what was found.
    out.fault = FileText::Fault::NotRegular;
  } else if (judge && !(out.refusal = judge(out.status)).empty()) {
    out.fault = FileText::Fault::Refused;
  } else if (static_cast<unsigned long long>(out.status.st_size) > maxBytes) {
    out.fault = FileText::Fault::TooLarge;
  } else {
    // The file may grow while it is read: never more than the limit.
    char buf[8192];
    for (;;) {
      // Asks for one byte beyond the limit so that growth is noticed: with a limit of 10 and 8
      // bytes read it asks for 3, and 11 bytes make it TooLarge.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.text.size() + 1));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.fault = FileText::Fault::CannotRead;
        out.error = errno;
        break;
      }
      if (n == 0) break;
      out.text.append(buf, static_cast<size_t>(n));
      if (out.text.size() > maxBytes) {
        out.fault = FileText::Fault::TooLarge;
        break;
      }
    }
  }
  ::close(fd);
  // Text read before a fault is dropped, so callers never see part of a file.
  if (out.fault != FileText::Fault::None) out.text.clear();
  return out;
}

// Accepts a file owned by root, the effective user or the given uid, if neither group nor others
// may write it. Read permission isn't examined.
FileJudge changedOnlyByTrusted(uid_t alsoTrusted) {
  return [alsoTrusted](const struct stat& st) -> std::string {
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != alsoTrusted)
      return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return "others may write it (mode " + modeText(st.st_mode) + ")";
    return std::string();
  };
}

// Worded to follow "not a regular file but"; a regular file has no phrase of its own.
std::string fileKind(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISLNK(mode)  ? "a symbolic link"
                          : "of an unknown kind";
}

// Drops the file type bits and prints four octal digits: 0100664 becomes "0664".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace plat
