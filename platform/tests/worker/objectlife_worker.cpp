// Opens and closes one named object over and over, on several threads, checking what must hold
// while a handle is open; counts what it saw go wrong in a ledger of shared memory that the test
// holds open meanwhile.
//
//   objectlife_worker shm|lock|mutex <name> <rounds> <threads> <ledger name>
//
// Ledger words: 0 handles inside the lock or mutex now, 1 violations.
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/ipc.h"
#include "plat/namedmutex.h"
#include "plat/settings.h"

namespace {

std::atomic<uint32_t>* ledger;

void violation(const char* what) {
  ledger[1].fetch_add(1);
  std::fprintf(stderr, "objectlife_worker: %s\n", what);
}

// The mapping at p is of the file now named path: not removed, not another file of the same name.
bool mappingIsCurrent(const void* p, const std::string& path) {
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.compare(0, std::strlen(start), start) != 0) continue;
    if (line.find("(deleted)") != std::string::npos) return false;
    // address perms offset device inode path
    char addr[64], perms[8], offset[32], dev[16];
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%63s %7s %31s %15s %lu", addr, perms, offset, dev, &inode) != 5)
      return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == inode;
  }
  return false;
}

void churnMemory(const std::string& name, int rounds) {
  const std::string path = plat::sharedMemoryPath(name);
  for (int i = 0; i < rounds; ++i) {
    plat::SharedMemory m;
    if (!m.openOrCreate(name, 4096)) {
      violation("shared memory not opened");
      continue;
    }
    if (!mappingIsCurrent(m.data(), path)) violation("shared memory removed or replaced while held");
    sched_yield();
    if (!mappingIsCurrent(m.data(), path)) violation("shared memory removed or replaced while held");
  }
}

template <class Enter, class Leave>
void inside(Enter enter, Leave leave) {
  if (!enter()) {
    violation("not acquired");
    return;
  }
  if (ledger[0].fetch_add(1) != 0) violation("two holders at once");
  sched_yield();
  ledger[0].fetch_sub(1);
  leave();
}

void churnLock(const std::string& name, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    plat::NamedLock l(name);
    inside([&] { return l.lockFor(-1); }, [&] { l.unlock(); });
  }
}

void churnMutex(const std::string& name, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    plat::NamedMutex m;
    if (!m.open(name)) {
      violation("mutex not opened");
      continue;
    }
    inside([&] { return m.lock(-1) == plat::NamedMutex::Wait::Acquired; }, [&] { m.unlock(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: objectlife_worker shm|lock|mutex <name> <rounds> <threads> <ledger>\n");
    return 2;
  }
  const std::string kind = argv[1], name = argv[2];
  const int rounds = std::atoi(argv[3]), threads = std::atoi(argv[4]);
  plat::SharedMemory book;
  if (!book.openExisting(argv[5], 64)) return 3;
  ledger = static_cast<std::atomic<uint32_t>*>(book.data());
  void (*churn)(const std::string&, int) = kind == "shm"     ? churnMemory
                                           : kind == "lock"  ? churnLock
                                           : kind == "mutex" ? churnMutex
                                                             : nullptr;
  if (!churn) return 2;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(churn, name, rounds);
  for (auto& t : ts) t.join();
  return 0;
}
