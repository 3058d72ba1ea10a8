// What every setup tool shares: debugger output and folder listings.
#pragma once

#include <string>
#include <vector>

namespace setup {

// The stand-in of debugger output: the text as one line on standard error.
void debugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line that names what a terse diagnostic leaves out: "<program>: <what>: <the error's text>".
void debugCause(const std::string& what, int error);

// Names of the regular files in a folder, in text order, leaving out names that start with "." and
// everything that is not a regular file (folders, links). False, with errno set, when the folder cannot
// be listed.
bool listFiles(const std::string& folder, std::vector<std::string>& names);

// Removes a folder with everything in it, without following links. False when something stays.
bool removeTree(const std::string& folder);

// The missing folders of a path, made for a step that may still fail: unless kept, those made are
// removed again (when empty) as the object goes, so a failed run leaves no folder behind.
class NewFolders {
 public:
  NewFolders() = default;
  ~NewFolders();
  NewFolders(const NewFolders&) = delete;
  NewFolders& operator=(const NewFolders&) = delete;

  // 0 or the errno value of the folder that could not be made.
  int create(const std::string& path);
  void keep() { made_.clear(); }

 private:
  std::vector<std::string> made_;  // outermost first
};

}  // namespace setup
