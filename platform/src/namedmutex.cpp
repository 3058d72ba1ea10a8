#include "plat/namedmutex.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "objectlife_internal.h"
#include "plat/objectlife.h"
#include "plat/settings.h"

namespace plat {

using Clock = std::chrono::steady_clock;

struct NamedMutex::Entry {
  std::string file;  // holder file, joined again by a forked child
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;  // thread that owns or is acquiring the mutex
  int depth = 0;          // recursion levels of the owner
  ObjectHold hold;
  pid_t pid = 0;  // process that joined the holders
};

namespace {

// The mutex itself is this byte of the holder file.
constexpr off_t kMutexByte = ObjectHold::kFirstFreeByte;

struct Table {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<NamedMutex::Entry>> entries;  // by holder file
};

Table& table() {
  static Table* t = new Table;  // outlives every static NamedMutex
  return *t;
}

// A forked child shares the parent's open file, and so its lock: it holds the file on its own.
void renewAfterFork(NamedMutex::Entry& e) {
  if (e.pid == ::getpid()) return;
  e.hold.release();  // the parent's description: only closed
  e.hold.create(e.file);
  e.pid = ::getpid();
  e.owner = std::thread::id();
  e.depth = 0;
}

// 0 taken, 1 time-out, 2 failure.
int lockUntil(int fd, bool limited, Clock::time_point deadline) {
  if (fd < 0) return 2;
  if (!limited) return lockByte(fd, kMutexByte, true) ? 0 : 2;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (lockByte(fd, kMutexByte, false)) return 0;
    if (errno != EAGAIN && errno != EACCES) return 2;
    auto now = Clock::now();
    if (now >= deadline) return 1;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string NamedMutex::filePath(const std::string& windowsName) {
  return holderFilePath(windowsName, kMutexSuffix);
}

void NamedMutex::removePrefixFolder() { removeAbandonedObjects(); }

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::open(const std::string& windowsName) {
  close();
  std::string file = filePath(windowsName);
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.entries.begin(); it != t.entries.end();)
    it = it->second.expired() ? t.entries.erase(it) : ++it;
  std::shared_ptr<Entry> e = t.entries[file].lock();
  if (!e) {
    e = std::make_shared<Entry>();
    e->file = file;
    e->pid = ::getpid();
    if (!e->hold.create(file)) {
      t.entries.erase(file);
      return false;
    }
    t.entries[file] = e;
  }
  entry_ = std::move(e);
  name_ = windowsName;
  held_ = 0;
  return true;
}

NamedMutex::Wait NamedMutex::lock(int timeoutMs) {
  if (!entry_) return Wait::Failed;
  Entry& e = *entry_;
  const auto self = std::this_thread::get_id();
  const bool limited = timeoutMs >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  std::unique_lock<std::mutex> lk(e.m);
  renewAfterFork(e);
  if (e.owner == self) {
    ++e.depth;
    ++held_;
    return Wait::Acquired;
  }
  auto free = [&] { return e.owner == std::thread::id(); };
  if (!limited)
    e.cv.wait(lk, free);
  else if (!e.cv.wait_until(lk, deadline, free))
    return Wait::Timeout;
  // Claimed inside the process; the file lock is waited for without holding the entry.
  e.owner = self;
  e.depth = 0;
  const int fd = e.hold.fd();
  lk.unlock();
  int r = lockUntil(fd, limited, deadline);
  lk.lock();
  if (r != 0) {
    e.owner = std::thread::id();
    e.cv.notify_one();
    return r == 1 ? Wait::Timeout : Wait::Failed;
  }
  e.depth = 1;
  ++held_;
  return Wait::Acquired;
}

bool NamedMutex::unlock() {
  if (!entry_) return false;
  Entry& e = *entry_;
  std::lock_guard<std::mutex> lk(e.m);
  if (e.owner != std::this_thread::get_id() || e.depth == 0) return false;
  if (held_ > 0) --held_;
  if (--e.depth == 0) {
    unlockByte(e.hold.fd(), kMutexByte);
    e.owner = std::thread::id();
    e.cv.notify_one();
  }
  return true;
}

void NamedMutex::close() {
  if (!entry_) return;
  {
    Entry& e = *entry_;
    std::lock_guard<std::mutex> lk(e.m);
    for (; held_ > 0 && e.depth > 0; --held_) {
      if (--e.depth == 0) {
        unlockByte(e.hold.fd(), kMutexByte);
        e.owner = std::thread::id();
        e.cv.notify_one();
      }
    }
    held_ = 0;
  }
  entry_.reset();
  name_.clear();
}

}  // namespace plat
