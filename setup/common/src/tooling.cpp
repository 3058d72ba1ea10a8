#include "setup/tooling.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace setup {

void debugOut(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool listFiles(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    struct stat st;
    if (n.empty() || n[0] == '.') continue;
    if (::lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

bool removeTree(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return !ec && !std::filesystem::exists(std::filesystem::symlink_status(folder));
}

}  // namespace setup
