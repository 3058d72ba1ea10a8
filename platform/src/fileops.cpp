/*
 * Tells whether another process holds a file, by searching /proc, and replaces a file by a copy
 * unless it is held. copyFileReplace asks isFileInUse about the destination, writes the data to a
 * temporary file beside it and renames that into place, so the old content stays until the copy is
 * complete.
 */
#include "plat/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plat {
namespace {

// Also picks out descriptor entries in an fd folder, which skips "." and "..".
bool isPid(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Compares device and inode, since one file can have several names. A folder that can't be opened,
// for lack of rights or because the process has ended, counts as not holding the file.
bool holdsOpen(const std::string& procDir, const struct stat& target) {
  std::string fdDir = procDir + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    // stat follows the descriptor's link to the open file itself; lstat would describe the link in
    // /proc.
    if (isPid(e->d_name) && ::stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 &&
        st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A running program or loaded library stays mapped after its descriptor is closed, so holdsOpen
// alone would miss it.
bool holdsMapped(const std::string& procDir, const struct stat& target) {
  std::ifstream maps(procDir + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev(major:minor, hex) inode path
    std::istringstream in(line);
    std::string addr, perms, offset, dev;
    unsigned long long inode = 0;
    if (!(in >> addr >> perms >> offset >> dev >> inode) || inode != target.st_ino) continue;
    unsigned maj = 0, min = 0;
    // The inode number is unique only within one device, so the device must match too: "08:01"
    // reads as major 8, minor 1.
    if (std::sscanf(dev.c_str(), "%x:%x", &maj, &min) == 2 && maj == major(target.st_dev) &&
        min == minor(target.st_dev))
      return true;
  }
  return false;
}

}  // namespace

bool isFileInUse(const std::string& path) {
  struct stat target;
  // lstat doesn't follow links: a symbolic link, like a missing file, is reported as not in use.
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool inUse = false;
  while (dirent* e = ::readdir(proc)) {
    // This process is left out, so its own open descriptors don't count.
    if (!isPid(e->d_name) || self == e->d_name) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    if (holdsOpen(dir, target) || holdsMapped(dir, target)) {
      inUse = true;
      break;
    }
  }
  ::closedir(proc);
  return inUse;
}

// Returns 0, an errno value or kFileInUse. A destination that is a symbolic link is itself
// replaced, not the file it points to.
int copyFileReplace(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  struct stat dstSt;
  if (::lstat(dst.c_str(), &dstSt) == 0 && S_ISDIR(dstSt.st_mode)) {
    ::close(in);
    return EISDIR;
  }
  if (isFileInUse(dst)) {
    ::close(in);
    return kFileInUse;
  }
  // Same folder, hence same file system, which rename needs to replace the destination in one
  // step.
  std::string tmp = dst + ".XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    // Saved at once because close may change errno.
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      err = errno;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  // mkostemp creates the file for its owner alone; this gives it the source's permission bits,
  // without set-user-id, set-group-id or sticky.
  if (!err && ::fchmod(out, st.st_mode & 0777) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = errno;
  // After a failure the temporary file is removed and the destination is as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace plat
