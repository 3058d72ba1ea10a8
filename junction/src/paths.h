// Paths derived from a file's own path: its configuration file and the default log beside a program.
#pragma once
#include <string>

namespace junction {

// The path up to the last "." of its file name; the whole path when the name has none (a dot in a folder
// name is no extension).
inline std::string pathWithoutExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace junction
