#include "plat/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "plat/filetext.h"

namespace plat {
namespace {

std::string errorText(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string notRegularFile(mode_t mode) { return "not a regular file (" + fileKind(mode) + ")"; }

// Closes a descriptor when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void swap(Descriptor& other) { std::swap(fd_, other.fd_); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The links a log path may pass through: the user's own and the system's. A link of another user would
// let that user choose where the records go.
bool trustedLinkOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Opens the folder that holds path (O_PATH) one component at a time, following only trusted links on the
// way; leaf receives the file name. -1 and why otherwise.
int openLogFolder(const std::string& path, std::string& leaf, std::string& why) {
  const size_t slash = path.rfind('/');
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::deque<std::string> left;
  const auto pushFront = [&left](const std::string& p) {
    std::vector<std::string> parts;
    for (size_t b = 0; b <= p.size();) {
      const size_t e = std::min(p.find('/', b), p.size());
      if (e > b) parts.emplace_back(p.substr(b, e - b));
      b = e + 1;
    }
    left.insert(left.begin(), parts.begin(), parts.end());
  };
  const bool absolute = !path.empty() && path[0] == '/';
  if (slash != std::string::npos) pushFront(path.substr(0, slash));
  Descriptor dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = absolute ? "" : ".";
  int links = 0;
  while (dir.get() >= 0 && !left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name == ".") continue;
    const std::string here = walked + "/" + name;
    // The entry is judged and read through one descriptor: a name looked up twice may name another
    // link the second time (renamed in between by someone who may write the folder).
    Descriptor next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
      why = errno == ENOENT ? "its folder " + here + " does not exist"
                            : "cannot be opened: " + errorText(errno);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trustedLinkOwner(st.st_uid)) {
        why = "the symbolic link " + here + " on its way belongs to another user (uid " +
              std::to_string(st.st_uid) + ")";
        return -1;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", &target[0], target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size() || ++links > 40) {
        why = "cannot be opened: " + errorText(n < 0 ? errno : ELOOP);
        return -1;
      }
      target.resize(static_cast<size_t>(n));
      pushFront(target);
      if (target[0] == '/') {
        Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        dir.swap(root);
        walked.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      why = "cannot be opened: " + errorText(ENOTDIR);
      return -1;
    }
    dir.swap(next);
    walked = here;
  }
  if (dir.get() < 0) why = "cannot be opened: " + errorText(errno);
  return dir.release();
}

}  // namespace

int openLogFile(const std::string& path, std::string& why) {
  std::string leaf;
  Descriptor folder(openLogFolder(path, leaf, why));
  if (folder.get() < 0) return -1;
  // O_NONBLOCK: the open of a FIFO must not wait for a reader.
  Descriptor fd(::openat(folder.get(), leaf.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogFileMode));
  struct stat st {};
  if (fd.get() < 0) {
    const int e = errno;
    const bool known = ::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && S_ISLNK(st.st_mode))
      why = "a symbolic link, which is never followed";
    else if (known && !S_ISREG(st.st_mode))
      why = notRegularFile(st.st_mode);
    else
      why = "cannot be opened: " + errorText(e);
    return -1;
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = "cannot be checked: " + errorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = notRegularFile(st.st_mode);
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "others may write it (mode " + modeText(st.st_mode) + ")";
  } else if (st.st_nlink > 1) {
    why = "it has other names (" + std::to_string(st.st_nlink) + " hard links)";
  } else {
    // Only the open had to be non-blocking: appends to a regular file go as usual.
    ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
    return fd.release();
  }
  return -1;
}

}  // namespace plat
