// What every setup tool shares: debugger output and folder listings.
#pragma once

#include <string>
#include <vector>

namespace setup {

// The stand-in of debugger output: the text as one line on standard error.
void debugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names of the regular files in a folder, in text order, leaving out names that start with "." and
// everything that is not a regular file (folders, links). False when the folder cannot be listed.
bool listFiles(const std::string& folder, std::vector<std::string>& names);

// Removes a folder with everything in it, without following links. False when something stays.
bool removeTree(const std::string& folder);

}  // namespace setup
