// The files the junction reads and writes on the host's behalf: its configuration, the modules it loads
// and its call log. None of them may block the host (a FIFO), make it read without bound (a device) or
// write where someone else chose (a planted link, another user's file).
#pragma once
#include <sys/types.h>

#include <string>

namespace junction {

// A configuration file is read only up to this size.
constexpr size_t kMaxConfigurationBytes = 1024 * 1024;

struct FileText {
  bool missing = false;  // the file does not exist
  std::string problem;   // why it was not read, when it was not
  std::string text;
};

// Reads a configuration file, a regular file of at most maxBytes, without blocking in the open (links are
// followed), and only when nobody but its owner may write it and
// its owner is root, the effective user or the user who owns the reader's own file (ownerOfReader), who
// could change the reader itself anyway.
FileText readConfigurationFile(const std::string& path, size_t maxBytes, uid_t ownerOfReader);

// Why the file at a module path may not be loaded ("" when it may): only regular files are. A bare name
// is left to the loader's search.
std::string moduleFileProblem(const std::string& path);

// Opens a log file for appending without blocking and never through a link. An existing file is taken
// only when it is a regular file of the effective user, with no other name, that nobody else may write;
// a new file is created readable by its owner only. -1 and why otherwise.
int openLogFile(const std::string& path, std::string& why);

}  // namespace junction
