// The one way a log file is opened for writing. A log's path may come from a setting that someone else
// could influence, and the process writing it may be root: a planted link, another user's file, a FIFO
// or a folder that a link of another user leads to must never receive its records.
#pragma once

#include <string>

namespace plat {

// Log files hold what a program did on its user's behalf: nobody else may read them.
constexpr unsigned kLogFileMode = 0600;

// Opens path for appending, without blocking, never through a link at its own place, and through links
// on its way only when they are root's or the effective user's. An existing file is taken only when it
// is a regular file of the effective user, with no other name, that nobody else may write; a new file is
// created with kLogFileMode. Returns the descriptor (close-on-exec), or -1 with why set: "its folder
// <folder> does not exist", "a symbolic link, which is never followed", "owned by another user (uid N)"
// and the like.
int openLogFile(const std::string& path, std::string& why);

}  // namespace plat
