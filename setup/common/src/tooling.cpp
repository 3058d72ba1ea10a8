/*
 * Helpers shared by the setup programs: diagnostics on standard error, a sorted listing of a
 * folder's files, removal of a whole tree, and a guard object that makes folders and takes them
 * back in its destructor.
 */
#include "setup/tooling.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

void debugCause(const std::string& what, int error) {
  debugOut("%s: %s: %s", program_invocation_short_name, what.c_str(), std::strerror(error));
}

bool listFiles(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(folder.c_str());
  // errno is still opendir's at this point, and callers read it right after false.
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    struct stat st;
    if (n.empty() || n[0] == '.') continue;
    if (::lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes runs handle files alike.
  std::sort(names.begin(), names.end());
  return true;
}

bool removeTree(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return !ec && !std::filesystem::exists(std::filesystem::symlink_status(folder));
}

NewFolders::~NewFolders() {
  // Innermost first, because rmdir takes only empty folders.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

int NewFolders::create(const std::string& path) {
  std::vector<std::string> missing;
  for (std::filesystem::path p(path); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p.string());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that appeared meanwhile (EEXIST) is accepted but not recorded, so the destructor
    // leaves it.
    if (::mkdir(it->c_str(), 0755) == 0)
      made_.push_back(*it);
    else if (errno != EEXIST)
      return errno;
  }
  return 0;
}

}  // namespace setup
