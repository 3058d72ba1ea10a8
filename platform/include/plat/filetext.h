// Files read whole that decide what a program does (settings, configurations). The open never waits, so
// that a FIFO in a file's place holds nothing up, and the read is bounded, so that a device cannot make
// it read for ever; the caller judges the open file's status before anything is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace plat {

struct FileText {
  enum class Fault {
    None,
    CannotOpen,  // error holds errno (ENOENT: nothing there)
    NotRegular,  // a FIFO, a device, a folder...: status says which
    Refused,     // the caller's judgement of status refused it: refusal says why
    TooLarge,    // more than the limit (status.st_size, or it grew while being read)
    CannotRead,  // error holds errno
  };
  Fault fault = Fault::None;
  int error = 0;
  struct stat status {};
  std::string refusal;
  std::string text;  // the whole file, when fault is None
};

// Why a file the caller may not use is refused ("" when it may), judged on its open status.
using FileJudge = std::function<std::string(const struct stat&)>;

// The judge of a file that decides what a program does: only root, the effective user and
// alsoTrusted (the owner of the program's own file, who could change the program anyway) may own it, and
// nobody but its owner may write it. Refusals read "owned by another user (uid N)" and "others may write
// it (mode 0666)".
FileJudge changedOnlyByTrusted(uid_t alsoTrusted);

// Opens path without waiting and reads it whole when it is a regular file of at most maxBytes that judge
// (when given) accepts. openFlags are added to the open's own: O_NOFOLLOW refuses a link (ELOOP), which
// is otherwise followed.
FileText readFileText(const std::string& path, size_t maxBytes, const FileJudge& judge = {},
                      int openFlags = 0);

// "a FIFO", "a directory" and the like: the kind of a file that is not a regular one.
std::string fileKind(mode_t mode);

// The permission bits as a person writes them for chmod: "0644".
std::string modeText(mode_t mode);

}  // namespace plat
