#include "files.h"

#include "plat/filetext.h"
#include "plat/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace junction {
namespace {

std::string errorText(int e) { return std::error_code(e, std::generic_category()).message(); }

// "not a regular file (a FIFO)" and the like, for a file of that mode.
std::string notRegularFile(mode_t mode) { return "not a regular file (" + plat::fileKind(mode) + ")"; }

// The file's text, or why it is not read.
FileText readText(const std::string& path, size_t maxBytes, const plat::FileJudge& judge) {
  plat::FileText file = plat::readFileText(path, maxBytes, judge);
  FileText out;
  using Fault = plat::FileText::Fault;
  switch (file.fault) {
    case Fault::None:
      out.text = std::move(file.text);
      break;
    case Fault::CannotOpen:
      out.missing = file.error == ENOENT;
      out.problem = "cannot be opened: " + errorText(file.error);
      break;
    case Fault::NotRegular:
      out.problem = notRegularFile(file.status.st_mode);
      break;
    case Fault::Refused:
      out.problem = file.refusal;
      break;
    case Fault::TooLarge:
      out.problem = "larger than " + std::to_string(maxBytes) + " bytes";
      break;
    case Fault::CannotRead:
      out.problem = "cannot be read: " + errorText(file.error);
      break;
  }
  return out;
}

}  // namespace

FileText readConfigurationFile(const std::string& path, size_t maxBytes, uid_t ownerOfReader) {
  // What the file says decides which modules the host loads: only who could change the host's modules
  // anyway may write it.
  return readText(path, maxBytes, plat::changedOnlyByTrusted(ownerOfReader));
}

std::string moduleFileProblem(const std::string& path) {
  // The loader opens a FIFO and waits for a writer; a device it would read as a library.
  if (path.find('/') == std::string::npos) return std::string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  return notRegularFile(st.st_mode);
}

int openLogFile(const std::string& path, std::string& why) { return plat::openLogFile(path, why); }

}  // namespace junction
