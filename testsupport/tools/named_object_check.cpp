// After the last test: lists and removes the named objects that tests of this build left behind
// (shared memory, holder files, message sockets, pipes), found by their IPC prefix; fails when there
// were any. With --clear (before the first test) it removes them without failing.
//
// The users' own folders of a prefix ("velmorin.<prefix>u<uid>", plat/objectlife.h) are where users'
// objects lie: what is in them (but their ready mark) is left behind; the folders themselves, which
// the platform never removes, are taken away silently once empty, whoever's they are, so that a run
// leaves /dev/shm and the lock folder as it found them.
//
//   velmorin_named_object_check [--clear] <prefix>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/ipc.h"
#include "plat/settings.h"

namespace {

// Entries of folder whose names begin with one of the stems.
std::vector<std::string> entries(const std::string& folder, const std::vector<std::string>& stems) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      for (const auto& s : stems)
        if (n.compare(0, s.size(), s) == 0) {
          found.push_back(folder + "/" + n);
          break;
        }
    }
    ::closedir(d);
  }
  return found;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "gone";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file";
}

}  // namespace

int main(int argc, char** argv) {
  bool clear = argc == 3 && std::strcmp(argv[1], "--clear") == 0;
  if (argc != (clear ? 3 : 2) || argv[argc - 1][0] == '\0') {
    std::fprintf(stderr, "usage: velmorin_named_object_check [--clear] <prefix>\n");
    return 2;
  }
  const std::string prefix = argv[argc - 1];
  const std::vector<std::string> named = {"velmorin." + prefix, "sem.velmorin." + prefix};
  std::vector<std::string> found = entries("/dev/shm", named);
  if (plat::lockFolder() != "/dev/shm")
    for (auto& p : entries(plat::lockFolder(), named)) found.push_back(p);
  for (auto& p : entries(plat::pipeDir(), {prefix})) found.push_back(p);

  std::vector<std::string> left, folders;
  for (const auto& path : found) {
    if (!isFolder(path)) {
      left.push_back(path);
      continue;
    }
    folders.push_back(path);
    for (const auto& inside : entries(path, {""}))
      if (inside != path + "/." && inside != path + "/.." && inside != path + "/.ready")
        left.push_back(inside);
  }
  for (const auto& path : left) {
    if (!clear) std::printf("left behind: %s (%s)\n", path.c_str(), kindOf(path));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  for (const auto& path : folders) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  if (clear || left.empty()) return 0;
  std::printf("%zu named object(s) with the prefix %s remained after the tests; removed now\n", left.size(),
              prefix.c_str());
  return 1;
}
