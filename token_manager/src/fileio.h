// Files that the user names: opened as given, but only when they are (or become) regular files, so
// that a device or a pipe chosen by mistake is never read or written.
#pragma once

#include <string>

namespace tokman {

// Reads the whole file; false when it is not a regular file, cannot be read or is above maxSize.
bool readRegularFile(const std::string& path, std::string& data, size_t maxSize = 16u << 20);
// Creates or replaces the file with data; false when the path is something other than a regular file
// or the write fails.
bool writeRegularFile(const std::string& path, const std::string& data);

// Creates a new file "<folder><prefix><random><suffix>" that did not exist before (so that nothing
// planted in a shared folder is followed) and writes data into it; path receives its name.
bool writeFreshFile(const std::string& folder, const std::string& prefix, const std::string& suffix,
                    const std::string& data, std::string& path);

}  // namespace tokman
