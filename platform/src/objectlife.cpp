#include "plat/objectlife.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "objectlife_internal.h"
#include "plat/forkguard.h"
#include "plat/ipc.h"
#include "plat/process.h"
#include "plat/settings.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
constexpr const char* kShmFolder = "/dev/shm";
// Made in a user's folder once its creator found it the user's only one: from then on it is the folder.
constexpr const char* kReadyMark = ".ready";
// Folder names "<stem>.<n>" go up to this many digits.
constexpr unsigned kMaxFolderIndex = 999999;
// O_NONBLOCK: a FIFO planted under a name is opened without waiting for a writer, and then refused.
constexpr int kHolderFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::atomic<long long> waitLimitMs{5000};

// This thread's call budget (see WaitBudget): plain values, so that a library unloaded with a thread
// still alive leaves nothing to destroy.
struct Budget {
  int depth = 0;
  Clock::duration left{};
};
thread_local Budget budget;

// When a wait that starts now must end: after waitLimit(), or sooner when the call's budget ends
// first.
Clock::time_point waitDeadline() {
  const auto now = Clock::now();
  if (budget.depth == 0) return now + waitLimit();
  return now + std::max(Clock::duration::zero(), std::min<Clock::duration>(waitLimit(), budget.left));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

// One open-file-description lock command on one byte, retried when a signal cut it short: 0, or errno.
// fl holds the kernel's answer (for F_OFD_GETLK).
int byteCommand(int fd, int command, short type, off_t byte, struct flock& fl) {
  fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, command, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// 0 when set; otherwise errno of the refusal.
int setLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  return byteCommand(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, type, byte, fl);
}

// Sets the lock, waiting for it until the deadline: 0, ETIMEDOUT, or errno of a failure. The time
// waited counts against the call's budget.
int waitLock(int fd, short type, off_t byte, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(20);
  const auto start = Clock::now();
  for (;;) {
    const int e = setLock(fd, type, byte, false);
    const auto now = Clock::now();
    if (e != EAGAIN && e != EACCES) {
      WaitBudget::charge(now - start);
      return e;
    }
    if (now >= deadline) {
      WaitBudget::charge(now - start);
      return ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

// Whether the file behind fd still has its name: a removed one has no links left, and a file of
// ours is never renamed.
bool stillNamed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// With the gate held: 1 when no other live handle holds the object, 0 when one does, -1 on failure.
int noOtherHolder(int fd) {
  int e = setLock(fd, F_WRLCK, kHolderByte, false);
  if (e == 0) return 1;
  return e == EAGAIN || e == EACCES ? 0 : -1;
}

// Removes path when it still names the file behind fd and that file is this user's: an object goes
// with its last holder, but never takes another user's file with it.
bool removeName(const std::string& path, int fd) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || held.st_uid != ::geteuid() || held.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return false;
  return ::unlink(path.c_str()) == 0;
}

// ---- the folder of a holder file

struct Folder {
  int fd = -1;
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder of path when it is this user's alone: owned by the effective user and closed to
// everyone else, so that nobody else can open, plant or remove what is in it. leaf is the file's name in
// it.
bool openFolder(const std::string& path, Folder& folder, std::string& leaf) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return false;
  }
  leaf = path.substr(slash + 1);
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  folder.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Mode of every holder file.
constexpr mode_t kHolderMode = 0600;

// Whether a holder file may be used: a regular file of this user's (in the user's folder nobody else
// reaches it, whatever its mode). One with more than one link is another name of some file. A file this
// call made gets its exact mode (the umask may have narrowed it).
bool fitHolder(int fd, const struct stat& st, bool created) {
  bool fit = S_ISREG(st.st_mode) && st.st_nlink <= 1 && st.st_uid == ::geteuid();
  if (fit && created && (st.st_mode & 0777) != kHolderMode) fit = ::fchmod(fd, kHolderMode) == 0;
  if (!fit) errno = EACCES;
  return fit;
}

// Opens the holder file, creating it when asked and missing. -1 (errno) on failure.
int openHolder(const Folder& folder, const std::string& leaf, bool create, bool* created) {
  *created = false;
  if (create) {
    const int fd = ::openat(folder.fd, leaf.c_str(), kHolderFlags | O_CREAT | O_EXCL, kHolderMode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return ::openat(folder.fd, leaf.c_str(), kHolderFlags);
}

// Opens the holder file with its gate taken, retrying while a last holder removes the file under us.
// -1 (errno) on failure or once the deadline passed; *created tells whether this call made the file,
// *st is its state under the gate.
int openGated(const Folder& folder, const std::string& leaf, bool create, Clock::time_point deadline,
              bool* created, struct stat* st) {
  for (;;) {
    const int fd = openHolder(folder, leaf, create, created);
    if (fd < 0) {
      // Removed between the two opens: made again. (Not when the folder itself was taken away.)
      struct stat dir {};
      if (create && errno == ENOENT && Clock::now() < deadline && ::fstat(folder.fd, &dir) == 0 &&
          dir.st_nlink > 0)
        continue;
      return -1;
    }
    int e = 0;
    if (::fstat(fd, st) != 0 || !fitHolder(fd, *st, *created))
      e = errno;
    else if ((e = waitLock(fd, F_WRLCK, kGateByte, deadline)) == 0 && ::fstat(fd, st) != 0)
      e = errno;
    if (e != 0) {
      ::close(fd);  // a file made here is left abandoned: another opener may have joined it meanwhile
      errno = e;
      return -1;
    }
    if (st->st_nlink > 0) return fd;
    ::close(fd);  // a last holder removed it meanwhile: the name is free again
    if (!create) {
      errno = ENOENT;
      return -1;
    }
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// Joins the holders of an object with nothing to make (a lock, a mutex) without the gate: a read
// lock on the holder byte keeps every closer from removing the file, and one refused means a closer
// is removing it (or an opener is making it): the gated way then waits for it. -1 when refused.
int joinUngated(const Folder& folder, const std::string& leaf, struct stat* st) {
  bool created = false;
  const int fd = openHolder(folder, leaf, true, &created);
  if (fd < 0) return -1;
  if (setLock(fd, F_RDLCK, kHolderByte, false) == 0 && ::fstat(fd, st) == 0 && st->st_nlink > 0 &&
      fitHolder(fd, *st, created))
    return fd;
  ::close(fd);
  return -1;
}

// ---- a user's own folders

// The folder of users' objects that no other user can make anything in, where the machine gives one:
// the user's runtime folder (owned by it, mode 0700), found by its fixed path so that every process of
// the user finds the same whatever its environment. Empty otherwise.
std::string privateBase(uid_t uid) {
  if (uid == 0) return {};
  const std::string base = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 07777) != 0700)
    return {};
  return base;
}

// The index that stands for the folder in the private base; it comes before all others.
constexpr unsigned kPrivateIndex = static_cast<unsigned>(-1);

// The folders of one effective user for one prefix: in one base folder, and in the private base.
struct FolderNames {
  std::string base, stem;     // stem: "velmorin.<prefix>u<euid>"
  std::string privateFolder;  // "<private base>/<stem>"; empty where the machine has no private base
  FolderNames(std::string b, const std::string& prefix, uid_t uid)
      : base(std::move(b)), stem("velmorin." + objectPrefix(prefix) + "u" + std::to_string(uid)) {
    const std::string p = privateBase(uid);
    if (!p.empty()) privateFolder = p + "/" + stem;
  }
  std::string path(unsigned index) const {
    if (index == kPrivateIndex) return privateFolder;
    return base + "/" + stem + (index == 0 ? "" : "." + std::to_string(index));
  }
};

// Whether the folder of index a is preferred to that of index b.
bool preferred(unsigned a, unsigned b) {
  return a == kPrivateIndex ? b != kPrivateIndex : b != kPrivateIndex && a < b;
}

enum class FolderState { Foreign, Unready, Ready };

struct FolderEntry {
  unsigned index;
  FolderState state;
};

FolderState folderState(const std::string& path) {
  struct stat st {};
  const uid_t me = ::geteuid();
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
      (st.st_mode & 07777) != 0700)
    return FolderState::Foreign;
  struct stat mark {};
  const std::string markPath = path + "/" + kReadyMark;
  if (::lstat(markPath.c_str(), &mark) == 0 && S_ISREG(mark.st_mode) && mark.st_uid == me)
    return FolderState::Ready;
  return FolderState::Unready;
}

// Every entry under one of the names: the private folder when it is there, and in the base folder
// "<stem>" as 0 and "<stem>.<n>" as n. The base folder is read once, however many entries it holds;
// false (errno ETIMEDOUT) when the deadline passed first.
bool scanFolders(const FolderNames& names, Clock::time_point deadline, std::vector<FolderEntry>& out) {
  out.clear();
  struct stat st {};
  if (!names.privateFolder.empty() && ::lstat(names.privateFolder.c_str(), &st) == 0)
    out.push_back({kPrivateIndex, folderState(names.privateFolder)});
  DIR* d = ::opendir(names.base.c_str());
  if (!d) return true;
  const size_t stemSize = names.stem.size();
  size_t seen = 0;
  bool inTime = true;
  while (dirent* e = ::readdir(d)) {
    if ((++seen & 1023) == 0 && Clock::now() >= deadline) {
      inTime = false;
      break;
    }
    const char* n = e->d_name;
    if (std::strncmp(n, names.stem.c_str(), stemSize) != 0) continue;
    unsigned index = 0;
    if (n[stemSize] != 0) {
      const char* digits = n + stemSize + 1;
      const size_t count = std::strlen(digits);
      if (n[stemSize] != '.' || count == 0 || count > 6 || digits[0] == '0' ||
          std::strspn(digits, "0123456789") != count)
        continue;
      index = static_cast<unsigned>(std::strtoul(digits, nullptr, 10));
    }
    // Only a folder can be one (what the kernel says of the entry spares looking at every file).
    const bool maybeFolder = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
    out.push_back({index, maybeFolder ? FolderState::Unready : FolderState::Foreign});
  }
  ::closedir(d);
  for (auto& f : out)
    if (f.index != kPrivateIndex && f.state != FolderState::Foreign)
      f.state = inTime ? folderState(names.path(f.index)) : FolderState::Foreign;
  if (!inTime) errno = ETIMEDOUT;
  return inTime;
}

// An unready folder of this user whose creator is gone (it holds the folder's lock while it decides)
// is taken away; one whose creator still decides is left to it.
void removeIfCreatorGone(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && folderState(path) == FolderState::Unready)
    ::rmdir(path.c_str());  // fails when the creator made it ready meanwhile: it is not empty then
  ::close(fd);
}

// A pause of a random length, so that processes that met do not meet again at once.
void pauseAfterContention(int round, Clock::time_point deadline) {
  const auto t = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
  const unsigned random =
      static_cast<unsigned>((t ^ (t >> 17)) * 2654435761ull) ^ static_cast<unsigned>(::getpid());
  const unsigned most = 200u * static_cast<unsigned>(std::min(round + 1, 10));
  const auto pause = std::chrono::microseconds(50 + random % most);
  std::this_thread::sleep_for(
      std::min<Clock::duration>(pause, std::max(Clock::duration::zero(), deadline - Clock::now())));
}

// The name a new folder takes: the private folder when the machine has one and nothing is under its
// name, else the lowest free number in the base folder (one pass over what was found). ENOSPC when
// none is free.
bool freeIndex(const FolderNames& names, const std::vector<FolderEntry>& found, unsigned* index) {
  std::vector<bool> taken(kMaxFolderIndex + 1, false);
  bool privateTaken = false;
  for (const auto& f : found) {
    if (f.index == kPrivateIndex)
      privateTaken = true;
    else if (f.index <= kMaxFolderIndex)
      taken[f.index] = true;
  }
  if (!names.privateFolder.empty() && !privateTaken) {
    *index = kPrivateIndex;
    return true;
  }
  unsigned i = 0;
  while (i <= kMaxFolderIndex && taken[i]) ++i;
  if (i > kMaxFolderIndex) {
    errno = ENOSPC;
    return false;
  }
  *index = i;
  return true;
}

// The user's folder: its preferred ready one (the private one, else the lowest-numbered). When it has
// none, one is made under the preferred free name, and made ready only when no other folder of the
// user appeared meanwhile (else it goes again, and the others are waited for): two processes never
// settle on two folders, whatever another user plants or takes away under those names. The whole
// choice takes at most waitLimit() (and no more than the call's budget); empty (errno) when there is
// none and create is false, or none could be had in time (ETIMEDOUT) or under a free name (ENOSPC).
std::string resolveFolder(const FolderNames& names, bool create) {
  const auto start = Clock::now();
  const auto deadline = waitDeadline();
  struct Charge {
    Clock::time_point start;
    ~Charge() { WaitBudget::charge(Clock::now() - start); }
  } charge{start};
  std::vector<FolderEntry> found, again;
  for (int round = 0;; ++round) {
    if (!scanFolders(names, deadline, found)) return {};
    const FolderEntry* ready = nullptr;
    bool unready = false;
    for (const auto& f : found) {
      if (f.state == FolderState::Ready && (!ready || preferred(f.index, ready->index))) ready = &f;
      unready = unready || f.state == FolderState::Unready;
    }
    if (ready) return names.path(ready->index);
    if (!create) {
      errno = ENOENT;
      return {};
    }
    // The first round always gets its try: only meeting others (or a long read) takes time.
    if (round > 0 && Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return {};
    }
    if (unready) {
      for (const auto& f : found)
        if (f.state == FolderState::Unready) removeIfCreatorGone(names.path(f.index));
      pauseAfterContention(round, deadline);
      continue;
    }
    unsigned index = 0;
    if (!freeIndex(names, found, &index)) return {};
    const std::string path = names.path(index);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    ::chmod(path.c_str(), 0700);  // the umask may have narrowed it
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made {};
    if (fd < 0) continue;  // taken away as a dead creator's before this one could lock it
    bool settled = false;
    int error = 0;
    if (::fstat(fd, &made) == 0 && made.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      bool alone = scanFolders(names, deadline, again);
      if (!alone) error = ETIMEDOUT;
      for (const auto& f : again) alone = alone && (f.index == index || f.state == FolderState::Foreign);
      if (alone) {
        const int mark = ::openat(fd, kReadyMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark < 0) error = errno;
        struct stat now {};
        settled = mark >= 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
                  now.st_ino == made.st_ino;
        if (mark >= 0) ::close(mark);
      }
      if (!settled) {
        ::unlinkat(fd, kReadyMark, 0);
        ::rmdir(path.c_str());
      }
    }
    ::close(fd);
    if (settled) return path;
    if (error == ETIMEDOUT || error == ENOSPC || error == EDQUOT) {
      errno = error;
      return {};
    }
    pauseAfterContention(round, deadline);
  }
}

// Folders found before, by base, prefix and effective user (a process that changes its user finds its
// new user's); one is used while it is still the user's. The cache is static storage, a few entries
// of fixed size: nothing of it is allocated, so a library that holds this code leaves nothing behind
// when it is unloaded. It is read and changed under a ForkGuard, so that a child forked while another
// thread looks a folder up finds it consistent and unlocked; nothing under the guard waits.
struct CachedFolder {
  bool used = false;
  uid_t uid = 0;
  char key[512] = "";   // base, a zero, prefix
  char path[512] = "";  // the folder
};
constexpr size_t kCachedFolders = 8;
CachedFolder cachedFolders[kCachedFolders];
size_t nextCachedFolder = 0;

bool cacheKey(const std::string& base, const std::string& prefix, char (&key)[512]) {
  if (base.size() + prefix.size() + 2 > sizeof key) return false;
  std::memset(key, 0, sizeof key);
  std::memcpy(key, base.data(), base.size());
  std::memcpy(key + base.size() + 1, prefix.data(), prefix.size());
  return true;
}

std::string ownFolder(const std::string& base, const std::string& prefix, bool create) {
  const uid_t me = ::geteuid();
  char key[512];
  const bool cacheable = cacheKey(base, prefix, key);
  std::string cached;
  if (cacheable) {
    ForkGuard guard;
    for (auto& c : cachedFolders)
      if (c.used && c.uid == me && std::memcmp(c.key, key, sizeof key) == 0) cached = c.path;
  }
  if (!cached.empty() && folderState(cached) == FolderState::Ready) return cached;
  std::string folder = resolveFolder(FolderNames(base, prefix, me), create);
  if (!folder.empty() && cacheable && folder.size() < sizeof(CachedFolder::path)) {
    ForkGuard guard;
    CachedFolder* slot = nullptr;
    for (auto& c : cachedFolders)
      if (c.used && c.uid == me && std::memcmp(c.key, key, sizeof key) == 0) slot = &c;
    if (!slot) slot = &cachedFolders[nextCachedFolder++ % kCachedFolders];
    slot->used = true;
    slot->uid = me;
    std::memcpy(slot->key, key, sizeof key);
    std::memset(slot->path, 0, sizeof slot->path);
    std::memcpy(slot->path, folder.data(), folder.size());
  }
  return folder;
}

// The process's live holds. A process that ends by exit() closes them, as the end of a process
// closes its handles, so that objects of static holders (never destroyed) go with their last process
// too. Whoever takes a hold out of the list leaves it: its own release, or the exit. The list is
// linked through the holds and its lock needs no destructor, so that nothing of it is allocated,
// and it serves static holders destroyed after it.
std::mutex liveLock;
ObjectHold* liveHead = nullptr;
static_assert(std::is_trivially_destructible<std::mutex>::value, "the list lock outlives static holders");

}  // namespace

std::chrono::milliseconds waitLimit() { return std::chrono::milliseconds(waitLimitMs.load()); }

void setWaitLimit(std::chrono::milliseconds limit) { waitLimitMs = limit.count(); }

WaitBudget::WaitBudget() {
  if (budget.depth++ == 0) budget.left = waitLimit();
}

WaitBudget::~WaitBudget() { --budget.depth; }

std::chrono::milliseconds WaitBudget::remaining() {
  if (budget.depth == 0) return waitLimit();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(budget.left),
                  std::chrono::milliseconds(0));
}

bool WaitBudget::spent() { return budget.depth > 0 && budget.left <= Clock::duration::zero(); }

void WaitBudget::charge(Clock::duration waited) {
  if (budget.depth > 0 && waited > Clock::duration::zero()) budget.left -= waited;
}

bool WaitBudget::pause(std::chrono::milliseconds pause) {
  if (spent()) return false;
  const auto start = Clock::now();
  std::this_thread::sleep_for(budget.depth > 0 ? std::min<Clock::duration>(pause, budget.left) : pause);
  charge(Clock::now() - start);
  return true;
}

std::string ownObjectFolder(const std::string& base) { return ownFolder(base, ipcPrefix(), true); }

void ObjectHold::track() {
  next_ = liveHead;
  prev_ = nullptr;
  if (liveHead) liveHead->prev_ = this;
  liveHead = this;
  linked_ = true;
}

bool ObjectHold::untrack() {
  if (!linked_) return false;
  if (prev_)
    prev_->next_ = next_;
  else
    liveHead = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
  return true;
}

void ObjectHold::leaveAllAtExit() {
  std::lock_guard<std::mutex> guard(liveLock);
  while (ObjectHold* h = liveHead) {
    h->untrack();
    h->leave();
  }
}

ObjectHold::ObjectHold(ObjectHold&& o) noexcept { *this = std::move(o); }

ObjectHold& ObjectHold::operator=(ObjectHold&& o) noexcept {
  if (this == &o) return *this;
  release();
  std::lock_guard<std::mutex> guard(liveLock);
  if (o.untrack()) track();
  fd_ = o.fd_;
  pid_ = o.pid_;
  path_ = std::move(o.path_);
  o.fd_ = -1;
  return *this;
}

bool ObjectHold::create(const std::string& holderPath, const Setup& setup) {
  return join(holderPath, true, setup);
}

bool ObjectHold::openExisting(const std::string& holderPath, const Setup& setup) {
  return join(holderPath, false, setup);
}

bool ObjectHold::join(const std::string& path, bool create, const Setup& setup) {
  release();
  Folder folder;
  std::string leaf;
  if (!openFolder(path, folder, leaf)) return false;
  struct stat st {};
  if (create && !setup) {
    if (const int fd = joinUngated(folder, leaf, &st); fd >= 0) {
      keep(fd, path);
      return true;
    }
  }
  bool created = false;
  const int fd = openGated(folder, leaf, create, waitDeadline(), &created, &st);
  if (fd < 0) return false;
  // Asked even of a file this call made: another opener may have had the gate first and made it.
  const int alone = noOtherHolder(fd);
  bool ok = alone >= 0;
  int error = EIO;
  if (ok && alone && !create) {
    removeName(path, fd);  // abandoned: it is not there any more
    ok = false;
    error = ENOENT;
  }
  // Converting a granted write lock to a read lock is atomic; a read lock is refused only when
  // another user holds a write lock on that byte outside the gate.
  ok = ok && setLock(fd, F_RDLCK, kHolderByte, false) == 0;
  if (ok && setup && !setup(alone == 1, fd, st.st_size)) {
    error = errno;
    if (alone == 1) removeName(path, fd);
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    errno = error;
    return false;
  }
  setLock(fd, F_UNLCK, kGateByte, false);
  keep(fd, path);
  return true;
}

void ObjectHold::keep(int fd, const std::string& path) {
  fd_ = fd;
  pid_ = ::getpid();
  path_ = path;
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    std::atexit(leaveAllAtExit);
    // A child forked while another thread changes the set finds it consistent and unlocked.
    pthread_atfork([] { liveLock.lock(); }, [] { liveLock.unlock(); }, [] { liveLock.unlock(); });
  });
  std::lock_guard<std::mutex> guard(liveLock);
  track();
}

void ObjectHold::release() {
  {
    std::lock_guard<std::mutex> guard(liveLock);
    if (!untrack()) return;  // never held, or left at exit
  }
  leave();
}

void ObjectHold::leave() {
  if (fd_ < 0) return;
  // A gate held past the wait leaves the file to the next opener, which finds it abandoned.
  if (pid_ == ::getpid() && waitLock(fd_, F_WRLCK, kGateByte, waitDeadline()) == 0 && noOtherHolder(fd_) == 1)
    removeName(path_, fd_);
  ::close(fd_);  // drops the gate and the hold at once
  fd_ = -1;
  std::string().swap(path_);  // nothing stays allocated in a hold that a library unload leaves behind
}

std::string holderFilePath(const std::string& windowsName, const char* kindSuffix) {
  const std::string folder = ownObjectFolder(lockFolder());
  return folder.empty() ? folder : folder + objectName(windowsName) + kindSuffix;
}

std::string sharedMemoryPath(const std::string& windowsName) {
  const std::string folder = ownObjectFolder(kShmFolder);
  return folder.empty() ? folder : folder + objectName(windowsName) + kMemorySuffix;
}

std::string existingOwnPath(const std::string& base, const std::string& windowsName, const char* kindSuffix) {
  const std::string folder = ownFolder(base, ipcPrefix(), false);
  return folder.empty() ? folder : folder + objectName(windowsName) + kindSuffix;
}

bool removeIfAbandoned(const std::string& holderPath) {
  if (holderPath.empty()) return true;
  Folder folder;
  std::string leaf;
  if (!openFolder(holderPath, folder, leaf)) return errno == ENOENT;
  const int fd = ::openat(folder.fd, leaf.c_str(), kHolderFlags);
  if (fd < 0) return errno == ENOENT;
  bool gone = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && fitHolder(fd, st, false) &&
      waitLock(fd, F_WRLCK, kGateByte, waitDeadline()) == 0) {
    if (!stillNamed(fd))
      gone = true;  // its last holder removed it meanwhile
    else if (noOtherHolder(fd) == 1)
      gone = removeName(holderPath, fd);
  }
  ::close(fd);
  return gone;
}

std::vector<std::string> ownObjectFolders(const std::string& prefix) {
  std::vector<std::string> folders;
  for (const std::string& base : {lockFolder(), std::string(kShmFolder)}) {
    const std::string own = ownFolder(base, prefix, false);
    if (!own.empty() && (folders.empty() || folders.front() != own)) folders.push_back(own);
  }
  return folders;
}

std::vector<std::string> removeAbandonedObjects(const std::string& prefix) {
  std::vector<std::string> removed;
  const std::string base = "velmorin." + objectPrefix(prefix);
  const std::string stems[] = {base + "g.", base + "l."};
  auto ours = [&](const std::string& n) {
    for (const auto& s : stems)
      if (startsWith(n, s)) return true;
    return false;
  };
  for (const auto& folder : ownObjectFolders(prefix)) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (ours(e->d_name)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    for (const auto& n : names) {
      const std::string path = folder + "/" + n;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (S_ISSOCK(st.st_mode) && endsWith(n, ".msg")) {
        // A message socket named after its process ("..._<pid>.msg").
        const size_t underscore = n.rfind('_');
        const std::string digits =
            underscore == std::string::npos ? "" : n.substr(underscore + 1, n.size() - underscore - 5);
        if (!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos &&
            !isProcessRunning(std::stoi(digits)) && ::unlink(path.c_str()) == 0)
          removed.push_back(path);
      } else if (S_ISREG(st.st_mode) && removeIfAbandoned(path)) {
        removed.push_back(path);
      }
    }
  }
  return removed;
}

bool lockByte(int fd, off_t byte, bool wait) { return fd >= 0 && setLock(fd, F_WRLCK, byte, wait) == 0; }

void unlockByte(int fd, off_t byte) {
  if (fd >= 0) setLock(fd, F_UNLCK, byte, false);
}

bool shareByte(int fd, off_t byte) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  const int e = setLock(fd, F_RDLCK, byte, false);
  errno = e;
  return e == 0;
}

bool othersHoldByte(int fd, off_t byte) {
  struct flock fl {};
  return fd >= 0 && byteCommand(fd, F_OFD_GETLK, F_WRLCK, byte, fl) == 0 && fl.l_type != F_UNLCK;
}

}  // namespace plat
